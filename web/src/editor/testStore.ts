// Test fixtures for the editor's and the notes pages' tests: blocks with defaults, a store loaded from them and
// a fake clock for each test.
import { afterEach, beforeEach, vi } from 'vitest';
import { AppStore, type DetailsApi, type InterfaceApi, type StoreApi } from '../store/appStore';
import { emptyDerived } from '../store/model/derived';
import { fakeDetailsApi, fakeInterfaceApi } from '../store/testApis';
import type { Block, DerivedData, FileRecord } from '../api/types';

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

export interface StoreExtras {
  files?: FileRecord[];
  attachments?: { block_id: string; asset_id: string }[];
  derived?: Partial<DerivedData>;
  /** The plugin listing's plugins. */
  plugins?: unknown[];
  ui?: Partial<InterfaceApi>;
  details?: Partial<DetailsApi>;
}

/** A store loaded from `blocks`; every other call to the server gets an empty answer unless given. */
export async function storeWith(blocks: Block[], extra: StoreExtras = {}): Promise<AppStore> {
  const derived = { ...emptyDerived(), ...extra.derived };
  const api = {
    getState: async () => ({ seq: 1, blocks, files: extra.files ?? [], attachments: extra.attachments ?? [], derived }),
    getDerived: async () => derived,
    postOps: async () => ({ created: [] }),
  } as unknown as StoreApi;
  const ui = fakeInterfaceApi({ getPlugins: async () => ({ plugins: extra.plugins ?? [], states: {} }), ...extra.ui });
  const store = new AppStore(api, ui, fakeDetailsApi(extra.details));
  await store.load();
  // The first load asks for views, replies and plugins without waiting: their answers land before the test goes on.
  await store.loadPlugins();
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
