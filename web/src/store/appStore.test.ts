import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, DRAIN_FAILED, type StoreApi } from './appStore';
import { fakeInterfaceApi, fakeStoreApi, testBlock } from './testApis';
import { firstPaintDone, holdUntilFirstPaint } from '../lib/firstPaint';
import type { Block, BlockOp, StateSnapshot } from '../api/types';

const T0 = Date.UTC(2026, 11, 14, 9, 0, 0);

const block = (id: string, fields: Partial<Block> = {}): Block => testBlock(id, T0, fields);

function fakeApi(blocks: Block[] = [], overrides: Partial<StoreApi> = {}) {
  const batches: BlockOp[][] = [];
  const api = fakeStoreApi({
    getState: vi.fn(async (): Promise<StateSnapshot> => ({ seq: 5, blocks, files: [], attachments: [] })),
    postOps: vi.fn(async (ops: BlockOp[]) => {
      batches.push([...ops]);
      return { created: [] };
    }),
    ...overrides,
  });
  return { api, batches };
}

async function loaded(blocks: Block[], overrides: Partial<StoreApi> = {}) {
  const fake = fakeApi(blocks, overrides);
  const store = new AppStore(fake.api);
  await store.load();
  return { store, ...fake };
}

/** Settles the send loop: lets every pending promise and timer run. */
async function settle(ms = 5000) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('first load', () => {
  it('retries every 1.5 s while the server does not answer, showing offline meanwhile', async () => {
    let calls = 0;
    const { api } = fakeApi([block('n1')], {});
    const getState = api.getState;
    api.getState = vi.fn(async () => {
      calls++;
      if (calls < 3) throw new TypeError('Failed to fetch');
      return getState();
    });
    const store = new AppStore(api);
    const done = store.load();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.offline).toBe(true);
    expect(store.loaded).toBe(false);
    await vi.advanceTimersByTimeAsync(1499);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(1500);
    await done;
    expect(store.loaded).toBe(true);
    expect(store.offline).toBe(false);
    expect(store.blocksSeq).toBe(5);
    expect([...store.blocks.keys()]).toEqual(['n1']);
  });

  it("asks for the views, the plugins and the inbox once the notes' first screen is painted, not before", async () => {
    const ui = fakeInterfaceApi();
    const store = new AppStore(fakeApi([block('n1')]).api, ui);
    const asked = () => [ui.getViews, ui.getPlugins, ui.getConversations].map((f) => vi.mocked(f).mock.calls.length);
    holdUntilFirstPaint();
    try {
      await store.load();
      await settle(0);
      expect(store.loaded).toBe(true);
      expect(asked()).toEqual([0, 0, 0]);
    } finally {
      firstPaintDone();
    }
    expect(asked()).toEqual([1, 1, 1]);
    // Unheld (a later load), they are asked for at once.
    await store.load();
    expect(asked()).toEqual([2, 2, 2]);
  });

  /** A store whose first load waits for `answer`. */
  function heldLoad() {
    let answer: (s: StateSnapshot) => void = () => undefined;
    const { api, batches } = fakeApi();
    api.getState = vi.fn(() => new Promise<StateSnapshot>((resolve) => (answer = resolve)));
    const store = new AppStore(api);
    const done = store.load();
    return { store, batches, done, answer: (s: StateSnapshot) => answer(s) };
  }

  it('keeps notes written before the first answer, with their typing, after the server\'s notes', async () => {
    const { store, batches, done, answer } = heldLoad();
    const id = store.newNote();
    store.setText(id, 'Groceries');
    const second = store.newNote('Later');
    answer({ seq: 5, blocks: [block('n1'), block('n2', { order_key: 'a1' })], files: [], attachments: [] });
    await done;
    expect(store.blocks.get(id)?.text).toBe('Groceries');
    expect(store.blocks.has('n1')).toBe(true);
    expect(store.route).toEqual({ name: 'block', id: second });
    // Their keys came from an empty list; they go after the server's notes, in the order they were written.
    expect(store.children(null).map((b) => b.id)).toEqual(['n1', 'n2', id, second]);
    await settle();
    const sent = batches.flat();
    const moves = sent.filter((op) => op.type === 'move');
    expect(moves.map((op) => [op.id, op.type === 'move' && op.order_key])).toEqual([
      [id, store.blocks.get(id)!.order_key],
      [second, store.blocks.get(second)!.order_key],
    ]);
    for (const note of [id, second]) {
      const created = sent.findIndex((op) => op.type === 'create' && op.id === note);
      const moved = sent.findIndex((op) => op.type === 'move' && op.id === note);
      expect(created).toBeGreaterThanOrEqual(0);
      expect(moved).toBeGreaterThan(created);
    }
  });

  it('moves a note written before the first answer after the server\'s notes also when the answer already holds it', async () => {
    // Its creation reached the server before the server read the state it answers with.
    const { store, batches, done, answer } = heldLoad();
    const id = store.newNote('Groceries');
    const made = store.blocks.get(id)!;
    await settle(0);
    answer({ seq: 5, blocks: [block('n1'), block('n2', { order_key: 'a1' }), { ...made }], files: [], attachments: [] });
    await done;
    expect(store.children(null).map((b) => b.id)).toEqual(['n1', 'n2', id]);
    await settle();
    const moves = batches.flat().filter((op) => op.type === 'move');
    expect(moves.map((op) => op.id)).toEqual([id]);
  });
});

describe('merging announced changes never overwrites a protected block', () => {
  const incoming = (id: string) => block(id, { text: 'from server' });
  it.each<[string, (s: AppStore) => void, boolean]>([
    ['a block with pending typing', (s) => s.setText('b1', 'typed'), true],
    ['the block being edited', (s) => (s.editingId = 'b1'), true],
    ['a block with a queued op', (s) => s.queue.push({ type: 'update', id: 'b1', text: 'b1' }), true],
    ['a block in the batch in flight', (s) => (s.inflight = [{ type: 'delete', id: 'b1' }]), true],
    ['an untouched block', () => undefined, false],
  ])('%s', async (_name, protect, kept) => {
    const { store, api } = await loaded([block('b1'), block('b2', { order_key: 'a1' })]);
    protect(store);
    const local = store.blocks.get('b1')!.text;
    api.getBlocksSince = vi.fn(async () => ({ seq: 9, blocks: [incoming('b1')], gone: [] }));
    await store.applyBlockChanges();
    expect(store.blocks.get('b1')!.text).toBe(kept ? local : 'from server');
    expect(store.blocksSeq).toBe(9);

    api.getBlocksSince = vi.fn(async () => ({ seq: 10, blocks: [], gone: ['b1', 'b2'] }));
    await store.applyBlockChanges();
    expect(store.blocks.has('b1')).toBe(kept);
    expect(store.blocks.has('b2')).toBe(false);
  });

  it.each<[string, (s: AppStore) => void, { blocks?: Block[]; gone?: string[] }, boolean, string[]]>([
    ['the echo of the block being edited', (s) => (s.editingId = 'b1'), { blocks: [block('b1', { text: 'x' })] }, false, ['b1', 'b2']],
    ['a copy of a block as it is held', () => undefined, { blocks: [block('b1')] }, false, ['b1', 'b2']],
    ['a block already gone', () => undefined, { gone: ['b9'] }, false, ['b1', 'b2']],
    ['a changed block', () => undefined, { blocks: [block('b1', { text: 'x' })] }, true, ['b1', 'b2']],
    ['a new field on a block', () => undefined, { blocks: [block('b1', { made_by: 'p' })] }, true, ['b1', 'b2']],
    ['a new block', () => undefined, { blocks: [block('b3', { order_key: 'a2' })] }, true, ['b1', 'b2', 'b3']],
    ['a block removed', () => undefined, { gone: ['b2'] }, true, ['b1']],
  ])('tells the page of an announced change only when it changed something: %s', async (_name, before, answer, told, notes) => {
    const { store, api } = await loaded([block('b1'), block('b2', { order_key: 'a1' })]);
    before(store);
    const held = store.blocks.get('b1');
    const listener = vi.fn();
    store.subscribe(listener);
    api.getBlocksSince = vi.fn(async () => ({ seq: 9, blocks: answer.blocks ?? [], gone: answer.gone ?? [] }));
    await store.applyBlockChanges();
    expect(listener).toHaveBeenCalledTimes(told ? 1 : 0);
    expect(store.blocksSeq).toBe(9);
    if (!told) expect(store.blocks.get('b1')).toBe(held);
    expect(store.children(null).map((b) => b.id)).toEqual(notes);
  });

  it('re-reads the whole state when the server cannot answer from the sequence, still sparing protected blocks', async () => {
    const { store, api } = await loaded([block('b1'), block('b2', { order_key: 'a1' })]);
    store.setText('b1', 'typed');
    api.getBlocksSince = vi.fn(async () => ({ seq: 0, blocks: null }));
    api.getState = vi.fn(async () => ({ seq: 40, blocks: [block('b1', { text: 'old' }), block('b3')], files: [], attachments: [] }));
    await store.applyBlockChanges();
    expect(api.getState).toHaveBeenCalledTimes(1);
    expect(store.blocksSeq).toBe(40);
    expect(store.blocks.get('b1')!.text).toBe('typed');
    expect([...store.blocks.keys()].sort()).toEqual(['b1', 'b3']);
  });

  it('makes one fetch for a burst of events', async () => {
    const { store, api } = await loaded([block('b1')]);
    for (let i = 0; i < 5; i++) {
      store.scheduleBlockChanges();
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(120);
    expect(api.getBlocksSince).toHaveBeenCalledTimes(1);
  });
});

describe('the derived refresh', () => {
  // Times in ms from the moment the typed text's op is sent: the save's answer, `derived` events, and when the
  // derived data is asked for.
  const cases: { name: string; steps: [number, 'answer' | 'event'][]; refreshes: number[] }[] = [
    { name: 'an event that comes before the save is answered', steps: [[10, 'event'], [20, 'answer']], refreshes: [260] },
    { name: 'an event that comes after the save is answered', steps: [[20, 'answer'], [30, 'event']], refreshes: [280] },
    { name: 'a save answered with no event', steps: [[20, 'answer']], refreshes: [620] },
    { name: 'a burst of events', steps: [[20, 'answer'], [30, 'event'], [130, 'event'], [230, 'event']], refreshes: [480] },
  ];
  for (const { name, steps, refreshes } of cases) {
    it(`after ${name}`, async () => {
      let answer = () => {};
      const asked: number[] = [];
      const { store, api } = await loaded([block('n1')], {
        postOps: vi.fn(() => new Promise<{ created: [] }>((resolve) => (answer = () => resolve({ created: [] })))),
      });
      const getDerived = api.getDerived;
      api.getDerived = vi.fn(async () => {
        asked.push(Date.now() - sent);
        return getDerived();
      });
      store.setText('n1', 'Hello');
      await vi.advanceTimersByTimeAsync(400);
      expect(api.postOps).toHaveBeenCalledTimes(1);
      const sent = Date.now();
      for (const [at, what] of steps) {
        await vi.advanceTimersByTimeAsync(at - (Date.now() - sent));
        if (what === 'answer') answer();
        else store.scheduleRefresh();
      }
      await vi.advanceTimersByTimeAsync(2000);
      expect(asked).toEqual(refreshes);
    });
  }
});

describe('sending', () => {
  it('sends typing 400 ms after the last keystroke, before any structure edit made later', async () => {
    const { store, batches } = await loaded([block('n1')]);
    store.setText('n1', 'Hel');
    await vi.advanceTimersByTimeAsync(300);
    store.setText('n1', 'Hello');
    await vi.advanceTimersByTimeAsync(399);
    expect(batches).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches).toEqual([[{ type: 'update', id: 'n1', text: 'Hello' }]]);

    store.setText('n1', 'Hello!');
    const child = store.appendChild('n1', 'next', 'e1');
    await settle();
    expect(batches.flat().slice(1)).toEqual([
      { type: 'update', id: 'n1', text: 'Hello!' },
      { type: 'create', id: child, parent_id: 'n1', order_key: expect.any(String), text: 'next', entry_id: 'e1' },
    ]);
  });

  it('puts a failed batch back at the head and retries after 2 s, then after longer waits, ops made meanwhile behind it', async () => {
    let fail = 2;
    const batches: BlockOp[][] = [];
    const { store } = await loaded([block('n1')], {
      postOps: vi.fn(async (ops: BlockOp[]) => {
        batches.push([...ops]);
        if (fail-- > 0) throw new TypeError('Failed to fetch');
        return { created: ops.filter((o) => o.type === 'create').map((o) => ({ id: o.id, session_id: 's1', created_at: T0 + 1 })) };
      }),
    });
    const a = store.appendChild('n1', 'a', 'e');
    await vi.advanceTimersByTimeAsync(0);
    expect(store.offline).toBe(true);
    const b = store.appendChild('n1', 'b', 'e');
    store.remove(a);
    await vi.advanceTimersByTimeAsync(1999);
    expect(batches.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches.length).toBe(2);
    await vi.advanceTimersByTimeAsync(3999);
    expect(batches.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches.map((ops) => ops.map((o) => `${o.type}:${o.id === a ? 'a' : 'b'}`))).toEqual([
      ['create:a'],
      ['create:a', 'create:b', 'delete:a'],
      ['create:a', 'create:b', 'delete:a'],
    ]);
    expect(store.queue).toEqual([]);
    expect(store.offline).toBe(false);
    expect(store.blocks.get(b)).toMatchObject({ session_id: 's1', created_at: T0 + 1 });
    expect(store.saving).toBe(false);
  });

  it('drain fails after 15 s while edits cannot reach the server', async () => {
    const { store } = await loaded([block('n1')], {
      postOps: vi.fn(async () => {
        throw new TypeError('Failed to fetch');
      }),
    });
    store.setText('n1', 'offline text');
    const outcome = store.restoreVersion('n1', 'h1').catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(15_100);
    expect(await outcome).toBe(DRAIN_FAILED);
  });

  it('on exit sends the queue and pending typing once, not the batch in flight', async () => {
    let release: () => void = () => undefined;
    const { store, api } = await loaded([block('n1'), block('n2', { order_key: 'a1' })], {
      postOps: vi.fn(() => new Promise<{ created: [] }>((resolve) => (release = () => resolve({ created: [] })))),
    });
    store.send({ type: 'update', id: 'n1', text: 'in flight' });
    store.send({ type: 'update', id: 'n2', text: 'queued' });
    store.setText('n1', 'typing');
    store.saveOnExit();
    expect(api.sendOpsOnExit).toHaveBeenCalledWith([
      { type: 'update', id: 'n2', text: 'queued' },
      { type: 'update', id: 'n1', text: 'typing' },
    ]);
    expect(store.queue).toEqual([]);
    expect(store.textTimers.size).toBe(0);
    release();
  });
});

describe('structure', () => {
  it.each<[string, (s: AppStore) => void, string[]]>([
    ['indent moves under the previous sibling, after its last child', (s) => s.indent('c'), ['a', 'a/a1', 'b', 'b/c']],
    ['indent of a first child does nothing', (s) => s.indent('a'), ['a', 'a/a1', 'b', 'c']],
    ['outdent moves right after the former parent', (s) => s.outdent('a1'), ['a', 'a1', 'b', 'c']],
    ['outdent at the top level does nothing', (s) => s.outdent('b'), ['a', 'a/a1', 'b', 'c']],
    ['shift up', (s) => s.shift('c', -1), ['a', 'a/a1', 'c', 'b']],
    ['shift down', (s) => s.shift('a', 1), ['b', 'a', 'a/a1', 'c']],
    ['shift past the end does nothing', (s) => s.shift('c', 1), ['a', 'a/a1', 'b', 'c']],
    ['remove takes the whole subtree', (s) => s.remove('a'), ['b', 'c']],
  ])('%s', async (_name, act, want) => {
    const { store } = await loaded([
      block('a', { order_key: 'a0' }),
      block('a1', { parent_id: 'a', order_key: 'a0' }),
      block('b', { order_key: 'a1' }),
      block('c', { order_key: 'a2' }),
    ]);
    act(store);
    const lines: string[] = [];
    const walk = (parent: string | null, prefix: string) => {
      for (const child of store.children(parent)) {
        lines.push(prefix + child.id);
        walk(child.id, `${prefix}${child.id}/`);
      }
    };
    walk(null, '');
    expect(lines).toEqual(want);
  });
});

describe('notes, entries and activity', () => {
  it('a new note pasted as two list lines is the first line with one child', async () => {
    const { store } = await loaded([]);
    const id = store.newNote('- first\n  - second');
    expect(store.blocks.get(id)!.text).toBe('first');
    const kids = store.children(id);
    expect(kids.map((k) => k.text)).toEqual(['second']);
    expect(kids[0].entry_id).toBe(store.blocks.get(id)!.entry_id);
    expect(store.route).toEqual({ name: 'block', id });
    expect(store.editingId).toBe(kids[0].id);
  });

  it.each([
    ['within 30 minutes reuses the last paragraph’s entry', 29 * 60_000, true],
    ['after 30 minutes starts a new entry', 30 * 60_000, false],
  ])('continuing a note %s', async (_name, later, reused) => {
    const { store } = await loaded([block('n'), block('p', { parent_id: 'n', entry_id: 'E1' })]);
    vi.setSystemTime(T0 + later);
    const id = store.continueNote('n', 'more')!;
    expect(store.blocks.get(id)!.text).toBe('more');
    expect(store.blocks.get(id)!.entry_id === 'E1').toBe(reused);
  });

  it('leaving a fresh note without typing removes it; a blank last paragraph of this visit goes too', async () => {
    const { store } = await loaded([block('old', { text: 'kept' })]);
    const fresh = store.newNote();
    store.go({ name: 'stream' });
    expect(store.blocks.has(fresh)).toBe(false);

    store.go({ name: 'block', id: 'old' });
    const blank = store.continueNote('old')!;
    expect(store.blocks.get(blank)!.text).toBe('');
    store.go({ name: 'stream' });
    expect(store.blocks.has(blank)).toBe(false);
    expect(store.blocks.has('old')).toBe(true);
  });

  it.each<[string, Block[], { kind: string; block: string }]>([
    ['a note updated within 5 minutes of its creation is new', [block('n', { updated_at: T0 + 300_000 })], { kind: 'new', block: 'n' }],
    ['a note updated later is edited', [block('n', { updated_at: T0 + 300_001 })], { kind: 'edited', block: 'n' }],
    [
      'added paragraphs report the earliest of the same entry',
      [
        block('n'),
        block('p1', { parent_id: 'n', entry_id: 'E', created_at: T0 + 1000, updated_at: T0 + 1000, order_key: 'a0' }),
        block('p2', { parent_id: 'n', entry_id: 'E', created_at: T0 + 2000, updated_at: T0 + 2000, order_key: 'a1' }),
        block('x', { parent_id: 'n', entry_id: 'E', created_at: T0 + 9000, updated_at: T0 + 9000, author: 'core.tasks', order_key: 'a2' }),
      ],
      { kind: 'added', block: 'p1' },
    ],
  ])('activity: %s', async (_name, blocks, want) => {
    const { store } = await loaded(blocks);
    expect(store.activity('n')).toMatchObject(want);
  });

  it('groups a note’s paragraphs into runs of one entry', async () => {
    const B = 1_800_000;
    const { store } = await loaded([
      block('n', { session_id: 'S', created_at: 0, updated_at: 0 }),
      block('a', { parent_id: 'n', session_id: 'S', order_key: 'a0', created_at: 10 }),
      block('b', { parent_id: 'n', entry_id: 'E', order_key: 'a1', created_at: 20 }),
      block('c', { parent_id: 'n', entry_id: 'E', order_key: 'a2', created_at: 30 }),
      block('d', { parent_id: 'n', order_key: 'a3', created_at: B + 5 }),
      block('e', { parent_id: 'n', order_key: 'a4', created_at: B + 6 }),
    ]);
    expect(store.entriesOf('n')).toEqual([
      { key: 'S', created_at: 0, ids: ['a'] },
      { key: 'E', created_at: 20, ids: ['b', 'c'] },
      { key: 't1', created_at: B + 5, ids: ['d', 'e'] },
    ]);
  });
});

describe('tree reads', () => {
  const tree = () => [
    block('n1', { order_key: 'a0' }),
    block('p1', { parent_id: 'n1', order_key: 'a0' }),
    block('q1', { parent_id: 'p1', order_key: 'a0' }),
    block('t1', { parent_id: 'n1', order_key: 'a1', made_by: 'core.tasks', made_by_label: 'Tasks', author: 'core.tasks' }),
    block('t2', { parent_id: 'n1', order_key: 'a2', made_by: 'core.tasks', author: 'core.tasks' }),
    block('bh_tasks', { order_key: 'a1', made_by: 'core.tasks', author: 'core.tasks' }),
    block('h1', { parent_id: 'bh_tasks', made_by: 'core.tasks', author: 'core.tasks' }),
    block('n2', { order_key: 'a2' }),
  ];

  it.each<[string, (s: AppStore) => void, string[]]>([
    ['plugin blocks shown by default; a closed home hides its preview', () => undefined, ['n1', 'p1', 'q1', 't1', 't2', 'bh_tasks', 'n2']],
    ['a collapsed block hides its children', (s) => s.setCollapsed('p1', true), ['n1', 'p1', 't1', 't2', 'bh_tasks', 'n2']],
    ['hidden plugin blocks are left out', (s) => s.setPluginBlocksMode('core.tasks', 'hide'), ['n1', 'p1', 'q1', 'bh_tasks', 'n2']],
    ['folded plugin blocks are left out until the fold opens', (s) => s.setPluginBlocksMode('core.tasks', 'fold'), ['n1', 'p1', 'q1', 'bh_tasks', 'n2']],
    ['an open fold shows them', (s) => (s.setPluginBlocksMode('core.tasks', 'fold'), s.toggleFold('n1', 'core.tasks')), ['n1', 'p1', 'q1', 't1', 't2', 'bh_tasks', 'n2']],
    ['an open home is followed by its preview', (s) => s.setHomeOpen('bh_tasks', true), ['n1', 'p1', 'q1', 't1', 't2', 'bh_tasks', 'h1', 'n2']],
    ['a note page starts from the note', (s) => s.go({ name: 'block', id: 'n1' }), ['n1', 'p1', 'q1', 't1', 't2']],
    ['a home opened as a page shows everything in it', (s) => s.go({ name: 'block', id: 'bh_tasks' }), ['bh_tasks', 'h1']],
    ['a note moved under another is walked there', (s) => s.move('n2', 'n1', 'a3'), ['n1', 'p1', 'q1', 't1', 't2', 'n2', 'bh_tasks']],
    ['a removed line leaves it', (s) => s.remove('p1'), ['n1', 't1', 't2', 'bh_tasks', 'n2']],
    [
      'a hidden plugin block the person wrote in is shown again',
      (s) => (s.setPluginBlocksMode('core.tasks', 'hide'), s.neighbor('n1', 1), s.setText('t1', 'mine')),
      ['n1', 'p1', 'q1', 't1', 'bh_tasks', 'n2'],
    ],
  ])('visibleOrder: %s', async (_name, act, want) => {
    const { store } = await loaded(tree());
    // Read before the change too: the order kept for the arrow keys must follow it.
    expect(store.neighbor('n1', 1)).toBe('p1');
    act(store);
    expect(store.visibleOrder()).toEqual(want);
    expect(store.neighbor(want[0], 1)).toBe(want[1]);
    expect(store.neighbor(want[0], -1)).toBeNull();
  });

  it('counts folded plugin blocks into one group per plugin', async () => {
    const { store } = await loaded(tree());
    store.setPluginBlocksMode('core.tasks', 'fold');
    expect(store.shownChildren('n1')).toEqual({
      shown: [expect.objectContaining({ id: 'p1' })],
      folded: [{ plugin: 'core.tasks', label: 'Tasks', count: 2 }],
    });
  });
});

describe('files', () => {
  it('a failed upload shows a toast for that file and the next file still goes', async () => {
    const uploaded: string[] = [];
    const { store, api } = await loaded([block('n1')], {
      uploadFile: vi.fn(async (f: File | Blob) => {
        const name = (f as File).name;
        if (name === 'bad.png') throw new Error('Too large');
        uploaded.push(name);
        return { id: `f_${name}`, name, mime: 'image/png', size: 1, created_at: T0 };
      }),
      attachFileToBlock: vi.fn(async () => ({})),
    });
    const done = store.attachFiles('n1', [new File(['x'], 'bad.png'), new File(['y'], 'good.png')]);
    expect(store.uploads.get('n1')).toEqual(['bad.png', 'good.png']);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(uploaded).toEqual(['good.png']);
    expect(api.attachFileToBlock).toHaveBeenCalledWith('n1', 'f_good.png');
    expect(store.filesOf('n1').map((f) => f.name)).toEqual(['good.png']);
    expect(store.uploadError).toBe('bad.png: Too large');
    expect(store.toasts.map((t) => [t.text, t.kind])).toEqual([["Couldn't attach bad.png: Too large", 'error']]);
    expect(store.uploads.has('n1')).toBe(false);
  });

  it('a whole-state answer asked for before an attach or a detach does not undo it', async () => {
    const file = (id: string) => ({ id, name: `${id}.png`, mime: 'image/png', size: 1, created_at: T0 });
    const { store, api } = await loaded([block('n1'), block('n2'), block('n3')], {
      uploadFile: vi.fn(async () => file('new')),
      attachFileToBlock: vi.fn(async () => ({})),
      detachFileFromBlock: vi.fn(async () => ({})),
    });
    const serverState = (attachments: { block_id: string; asset_id: string }[]): StateSnapshot => ({
      seq: 7,
      blocks: [block('n1'), block('n2'), block('n3')],
      files: [file('old'), file('gone')],
      attachments,
    });
    api.getState = vi.fn(async () => serverState([
      { block_id: 'n2', asset_id: 'old' },
      { block_id: 'n3', asset_id: 'gone' },
    ]));
    await store.reloadBlocks();
    expect(store.filesOf('n2').map((f) => f.id)).toEqual(['old']);

    let answer: (s: StateSnapshot) => void = () => undefined;
    api.getState = vi.fn(() => new Promise<StateSnapshot>((resolve) => (answer = resolve)));
    const reload = store.reloadBlocks();
    await store.attachFiles('n1', [new File(['x'], 'new.png')]);
    await store.detachFile('n2', 'old');
    // Read by the server before both: n1 without the new file, n2 still with the old one; n3 lost its file
    // elsewhere, which this answer brings.
    answer(serverState([{ block_id: 'n2', asset_id: 'old' }]));
    await reload;
    expect(store.filesOf('n1').map((f) => f.id)).toEqual(['new']);
    expect(store.filesOf('n2')).toEqual([]);
    expect(store.filesOf('n3')).toEqual([]);

    // A later answer is taken as it is.
    api.getState = vi.fn(async () => serverState([{ block_id: 'n3', asset_id: 'gone' }]));
    await store.reloadBlocks();
    expect(store.filesOf('n1')).toEqual([]);
    expect(store.filesOf('n3').map((f) => f.id)).toEqual(['gone']);
  });
});
