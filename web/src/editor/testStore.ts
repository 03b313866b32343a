// Test fixtures for the editor's and the notes pages' tests: blocks with defaults, a store loaded from them and
// a fake clock for each test.
import { afterEach, beforeEach, vi } from 'vitest';
import { AppStore, type StoreApi } from '../store/appStore';
import { emptyDerived } from '../store/derived';
import type { Block, FileRecord } from '../store/types';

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

export async function storeWith(
  blocks: Block[],
  extra: { files?: FileRecord[]; attachments?: { block_id: string; asset_id: string }[] } = {},
): Promise<AppStore> {
  const api = {
    getState: async () => ({ seq: 1, blocks, files: extra.files ?? [], attachments: extra.attachments ?? [] }),
    getDerived: async () => emptyDerived(),
    postOps: async () => ({ created: [] }),
  } as unknown as StoreApi;
  const store = new AppStore(api);
  await store.load();
  return store;
}

// Every test starts at `now` with fake timers and an empty localStorage; `after` (e.g. unmounting what was
// rendered) runs before the real timers come back.
export function fakeClockEachTest(now = T0, after?: () => void): void {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
    localStorage.clear();
  });
  afterEach(() => {
    after?.();
    vi.useRealTimers();
  });
}
