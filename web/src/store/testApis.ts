// Fakes of what the store needs of the server, for unit tests: every call answers at once with an empty answer
// unless the test gives its own, so that no test reaches for a real server.
import { vi } from 'vitest';
import type { DetailsApi, InterfaceApi, StoreApi } from './api';
import { emptyDerived } from './derived';
import type { Block } from './types';

/** A block made by the person at `at`, its text its id unless `fields` say otherwise. */
export function testBlock(id: string, at: number, fields: Partial<Block> = {}): Block {
  return {
    id,
    text: id,
    parent_id: null,
    order_key: 'a0',
    session_id: null,
    entry_id: null,
    created_at: at,
    updated_at: at,
    ...fields,
  };
}

/** A server with no notes that takes every batch of ops. */
export function fakeStoreApi(overrides: Partial<StoreApi> = {}): StoreApi {
  return {
    getState: vi.fn(async () => ({ seq: 5, blocks: [], files: [], attachments: [] })),
    getBlocksSince: vi.fn(async () => ({ seq: 6, blocks: [], gone: [] })),
    postOps: vi.fn(async () => ({ created: [] })),
    getDerived: vi.fn(async () => emptyDerived()),
    uploadFile: vi.fn(),
    attachFileToBlock: vi.fn(),
    detachFileFromBlock: vi.fn(),
    saveFileContent: vi.fn(),
    makeBlockMine: vi.fn(),
    restoreBlock: vi.fn(async () => ({})),
    undeleteBlock: vi.fn(async () => ({ blocks: [] })),
    decideSpan: vi.fn(),
    sendOpsOnExit: vi.fn(),
    ...overrides,
  };
}

export function fakeInterfaceApi(overrides: Partial<InterfaceApi> = {}): InterfaceApi {
  return {
    runView: vi.fn(async () => ({ model: null })),
    viewOp: vi.fn(async () => ({ ok: true })),
    getViews: vi.fn(async () => ({ views: [] })),
    getPlugins: vi.fn(async () => ({ plugins: [], states: {} })),
    putPlugin: vi.fn(async () => ({})),
    rerunPlugin: vi.fn(async () => ({})),
    reloadPlugins: vi.fn(async () => ({ added: [], failed: [] })),
    clearPluginStore: vi.fn(async () => ({ cleared: 0 })),
    getStoreListing: vi.fn(async () => ({ state: 'ok', error: null, serial: null, plugins: [] })),
    getConversations: vi.fn(async () => ({ notices: [], muted: [], assistant: null })),
    notify: vi.fn(async () => {}),
    ...overrides,
  };
}

export function fakeDetailsApi(overrides: Partial<DetailsApi> = {}): DetailsApi {
  return {
    getBlockFacts: vi.fn(async () => ({ facts: [], types: [], replaced: [], incoming: [], writers: {} })),
    postFact: vi.fn(async () => ({ fact: null })),
    getTypes: vi.fn(async () => []),
    getEntity: vi.fn(async (id: string) => ({ id, kind: 'thing', label: null, incoming: [], mergedInto: null, deleted: false })),
    listEntities: vi.fn(async () => []),
    mergeEntity: vi.fn(async (_id: string, into: string) => ({ into, moved: 0 })),
    askComputationAgain: vi.fn(async () => ({ ok: true })),
    getBlockHistory: vi.fn(async () => []),
    getChanges: vi.fn(async () => ({ changes: [], trash: [] })),
    runPluginAction: vi.fn(async () => ({ ok: true })),
    ...overrides,
  };
}
