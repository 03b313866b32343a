// Test fixtures for the editor's tests: blocks with defaults and a store loaded from them.
import { AppStore, type StoreApi } from '../store/appStore';
import { emptyDerived } from '../store/derived';
import type { Block } from '../store/types';

export const T0 = Date.UTC(2026, 11, 14, 9, 0, 0);

export function block(id: string, fields: Partial<Block> = {}): Block {
  return {
    id,
    text: id,
    parent_id: null,
    order_key: `a${id}`,
    session_id: null,
    entry_id: null,
    created_at: T0,
    updated_at: T0,
    ...fields,
  };
}

export async function storeWith(blocks: Block[]): Promise<AppStore> {
  const api = {
    getState: async () => ({ seq: 1, blocks, files: [], attachments: [] }),
    getDerived: async () => emptyDerived(),
    postOps: async () => ({ created: [] }),
  } as unknown as StoreApi;
  const store = new AppStore(api);
  await store.load();
  return store;
}
