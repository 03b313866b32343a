import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, type StoreApi } from '../appStore';
import { emptyDerived } from './derived';
import { localEditJournal, type EditJournal, type JournalContent, type TypedText } from './editJournal';
import { fakeStoreApi, testBlock } from '../testApis';
import type { Block, BlockOp, StateSnapshot } from '../../api/types';

const T0 = Date.UTC(2026, 11, 16, 9, 0, 0);

const block = (id: string, fields: Partial<Block> = {}): Block => testBlock(id, T0, fields);

/**
 * A journal as the page's storage keeps it: what was written last for each space, as text, so nothing is shared by
 * reference.
 */
function memoryJournal() {
  const ops = new Map<string | null, string>();
  const typing = new Map<string | null, string>();
  const journal: EditJournal = {
    read: (space) => ({ ops: JSON.parse(ops.get(space) ?? '[]'), typing: JSON.parse(typing.get(space) ?? '{}') }),
    writeOps: (space, next) => void ops.set(space, JSON.stringify(next)),
    writeTyping: (space, next) => void typing.set(space, JSON.stringify(next)),
    typedOn: (space, next) => void typing.set(space, JSON.stringify(next())),
  };
  return { journal, content: (space: string | null = null): JournalContent => journal.read(space) };
}

/** A notes server that applies ops by id, as the stand-in does: a known create, an unchanged text, a move to
 * the same place and a delete of a deleted block change nothing. `down` refuses every request. */
function server(initial: Block[]) {
  const blocks = new Map(initial.map((b) => [b.id, { ...b }]));
  const state = { down: false, hang: false, seq: 5, batches: [] as BlockOp[][] };
  const refuse = () => Promise.reject(new TypeError('Failed to fetch'));
  const apply = (op: BlockOp) => {
    const held = blocks.get(op.id);
    if (op.type === 'create') {
      if (held) return;
      blocks.set(op.id, block(op.id, { text: op.text, parent_id: op.parent_id, order_key: op.order_key, entry_id: op.entry_id }));
    } else if (!held) {
      throw new Error(`no block ${op.id}`);
    } else if (op.type === 'update') {
      if (held.text === op.text) return;
      held.text = op.text;
    } else if (op.type === 'move') {
      if (held.parent_id === op.parent_id && held.order_key === op.order_key) return;
      held.parent_id = op.parent_id;
      held.order_key = op.order_key;
    } else {
      if (!blocks.has(op.id)) return;
      blocks.delete(op.id);
    }
    state.seq++;
  };
  const api = (journal: EditJournal): StoreApi =>
    fakeStoreApi({
      getState: vi.fn(async (): Promise<StateSnapshot> =>
        state.down ? refuse() : { seq: state.seq, blocks: [...blocks.values()].map((b) => ({ ...b })), files: [], attachments: [] },
      ),
      getBlocksSince: vi.fn(async () => (state.down ? refuse() : { seq: state.seq, blocks: [], gone: [] })),
      postOps: vi.fn(async (ops: BlockOp[]) => {
        if (state.down) return refuse();
        if (state.hang) return new Promise<never>(() => undefined);
        state.batches.push(ops.map((op) => ({ ...op })));
        ops.forEach(apply);
        return { created: [] };
      }),
      getDerived: vi.fn(async () => (state.down ? refuse() : emptyDerived())),
      journal,
    });
  return { blocks, state, api };
}

async function settle(ms = 5000) {
  await vi.advanceTimersByTimeAsync(ms);
}

/** A page: a store on the server's API with the journal, loaded. */
async function page(srv: ReturnType<typeof server>, journal: EditJournal) {
  const store = new AppStore(srv.api(journal));
  const loading = store.load();
  await settle(0);
  return { store, loading };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('edits the server has not taken outlive the page', () => {
  it.each<[string, (store: AppStore, srv: ReturnType<typeof server>) => void]>([
    ['the server is down while the person types', (_s, srv) => void (srv.state.down = true)],
    ['the batch in flight never gets its answer', (_s, srv) => void (srv.state.hang = true)],
    ['the page is hidden and its keep-alive request is lost', () => undefined],
  ])('%s: the next load shows them and sends them once, in order', async (_name, trouble) => {
    const srv = server([block('n1', { text: 'Groceries' }), block('c1', { parent_id: 'n1', text: 'milk' })]);
    const { journal, content } = memoryJournal();
    const first = await page(srv, journal);
    await first.loading;
    trouble(first.store, srv);
    const added = first.store.createAfter('c1', 'eggs')!;
    await settle(0);
    first.store.setText('c1', 'oat milk');
    first.store.setText(added, 'eggs, a dozen');
    await settle(100); // still typing: the timers have not fired
    first.store.saveOnExit();
    expect(content().ops.length + Object.keys(content().typing).length).toBeGreaterThan(0);

    // The window closes; the server comes back; the page loads again.
    srv.state.down = false;
    srv.state.hang = false;
    const sentBefore = srv.state.batches.length;
    const second = await page(srv, journal);
    await second.loading;
    expect(second.store.blocks.get('c1')?.text).toBe('oat milk');
    expect(second.store.blocks.get(added)?.text).toBe('eggs, a dozen');
    await settle();
    expect(srv.blocks.get('c1')?.text).toBe('oat milk');
    expect(srv.blocks.get(added)?.text).toBe('eggs, a dozen');
    expect(srv.blocks.get(added)?.parent_id).toBe('n1');
    // In order: the block is made before its text changes; and nothing is left to send again.
    expect(srv.state.batches.length).toBeGreaterThan(sentBefore);
    const sent = srv.state.batches.flat();
    const made = sent.findIndex((op) => op.type === 'create' && op.id === added);
    const typed = sent.findLastIndex((op) => op.type === 'update' && op.id === added);
    expect(made).toBeGreaterThanOrEqual(0);
    expect(typed).toBeGreaterThan(made);
    expect(content()).toEqual({ ops: [], typing: {} });
    const sentByNow = srv.state.batches.length;
    const third = await page(srv, journal);
    await third.loading;
    await settle();
    expect(srv.state.batches.length).toBe(sentByNow);
  });

  it('keeps a move and a delete the server did not take, over the state it answers with', async () => {
    const srv = server([
      block('n1'),
      block('n2', { order_key: 'a1' }),
      block('c1', { parent_id: 'n1' }),
      block('c2', { parent_id: 'n1', order_key: 'a1' }),
      block('g1', { parent_id: 'c2' }),
    ]);
    const { journal } = memoryJournal();
    const first = await page(srv, journal);
    await first.loading;
    srv.state.down = true;
    first.store.move('c1', 'n2', 'a0');
    first.store.remove('c2');
    await settle(100);

    srv.state.down = false;
    const second = await page(srv, journal);
    await second.loading;
    expect(second.store.blocks.get('c1')?.parent_id).toBe('n2');
    expect(second.store.blocks.has('c2')).toBe(false);
    expect(second.store.blocks.has('g1')).toBe(false);
    await settle();
    expect(srv.blocks.get('c1')?.parent_id).toBe('n2');
    expect(srv.blocks.has('c2')).toBe(false);
  });

  it('sends what an earlier page left before what this page writes while the server is still away', async () => {
    const srv = server([block('n1')]);
    const { journal } = memoryJournal();
    const first = await page(srv, journal);
    await first.loading;
    srv.state.down = true;
    first.store.setText('n1', 'first words');
    await settle(500);

    const second = await page(srv, journal);
    expect(second.store.saving).toBe(true);
    const early = second.store.newNote('written while away');
    srv.state.down = false;
    await settle(2000);
    await second.loading;
    await settle();
    const sent = srv.state.batches.flat();
    const carried = sent.findIndex((op) => op.type === 'update' && op.text === 'first words');
    const fresh = sent.findIndex((op) => op.type === 'create' && op.id === early);
    expect(carried).toBeGreaterThanOrEqual(0);
    expect(fresh).toBeGreaterThan(carried);
    expect(srv.blocks.get('n1')?.text).toBe('first words');
  });
});

describe('edits of a space and edits the server refuses', () => {
  /** A server of two spaces that refuses, as the notes server does, a batch naming another space, and an op on a
   * block it does not hold, naming that op. */
  function spacedServer() {
    const spaces: Record<string, Map<string, Block>> = { A: new Map([['n1', block('n1', { text: 'Trip' })]]), B: new Map() };
    const state = { open: 'A', batches: [] as { space?: string; ops: BlockOp[] }[] };
    const api = (journal: EditJournal): StoreApi =>
      fakeStoreApi({
        getState: vi.fn(async (): Promise<StateSnapshot> => ({
          space: state.open,
          seq: 1,
          blocks: [...spaces[state.open].values()].map((b) => ({ ...b })),
          files: [],
          attachments: [],
        })),
        getBlocksSince: vi.fn(async () => ({ seq: 1, blocks: [], gone: [] })),
        postOps: vi.fn(async (ops: BlockOp[], space?: string) => {
          state.batches.push({ space, ops: ops.map((op) => ({ ...op })) });
          if (space !== undefined && space !== state.open) {
            throw Object.assign(new Error('another space is open'), { status: 409, body: { space: state.open } });
          }
          const blocks = spaces[state.open];
          const index = ops.findIndex((op) => (op.type === 'create' ? op.parent_id !== null && !blocks.has(op.parent_id) : !blocks.has(op.id) && !ops.some((o) => o.type === 'create' && o.id === op.id)));
          if (index >= 0) throw Object.assign(new Error(`op ${index}: no such block`), { status: 404, body: { op: index } });
          for (const op of ops) {
            if (op.type === 'create') blocks.set(op.id, block(op.id, { text: op.text, parent_id: op.parent_id, order_key: op.order_key }));
            else if (op.type === 'update') blocks.get(op.id)!.text = op.text;
            else if (op.type === 'delete') blocks.delete(op.id);
          }
          return { created: [] };
        }),
        getDerived: vi.fn(async () => emptyDerived()),
        journal,
      });
    return { spaces, state, api };
  }

  it('sends what was kept in a space only to that space, when it is open again', async () => {
    const srv = spacedServer();
    const { journal, content } = memoryJournal();
    const inA = new AppStore(srv.api(journal));
    await inA.load();
    inA.setText('n1', 'Trip to Oslo');
    // The switch: the last save goes out as the other space opens, and the page reloads there.
    srv.state.open = 'B';
    inA.saveOnExit();
    expect(content('A').ops).toEqual([{ type: 'update', id: 'n1', text: 'Trip to Oslo' }]);

    const inB = new AppStore(srv.api(journal));
    await inB.load();
    inB.newNote('birds seen');
    await settle();
    expect([...srv.spaces.B.values()].map((b) => b.text)).toEqual(['birds seen']);
    expect(srv.state.batches.filter((b) => b.space === 'B').flatMap((b) => b.ops.map((op) => op.id))).not.toContain('n1');

    srv.state.open = 'A';
    const backInA = new AppStore(srv.api(journal));
    await backInA.load();
    await settle();
    expect(srv.spaces.A.get('n1')?.text).toBe('Trip to Oslo');
    expect(content('A')).toEqual({ ops: [], typing: {} });
  });

  it('keeps words sent on leaving built on the change their line got from a batch answered after they went', async () => {
    // The server answers slowly: words typed while an earlier save of the line is on its way leave with the switch,
    // and that save's answer comes after them.
    type Reply = { created: []; seqs: Record<string, number> };
    let answer: (reply: Reply) => void = () => undefined;
    const { journal, content } = memoryJournal();
    const api = fakeStoreApi({
      getState: vi.fn(async (): Promise<StateSnapshot> => ({
        space: 'A',
        seq: 3,
        blocks: [block('n1', { text: 'Trip', seq: 3 })],
        files: [],
        attachments: [],
      })),
      getBlocksSince: vi.fn(async () => ({ seq: 3, blocks: [], gone: [] })),
      postOps: vi.fn(() => new Promise<Reply>((resolve) => (answer = resolve))),
      getDerived: vi.fn(async () => emptyDerived()),
      journal,
    });
    const store = new AppStore(api);
    await store.load();
    store.setText('n1', 'Trip to');
    await settle(450);
    expect(api.postOps).toHaveBeenCalledTimes(1);
    store.setText('n1', 'Trip to Oslo');
    store.saveOnExit();
    expect(api.sendOpsOnExit).toHaveBeenCalledWith([{ type: 'update', id: 'n1', text: 'Trip to Oslo', base: 3 }], 'A');
    // The earlier save made change 4: the words kept for the next load of the space build on it, not on change 3,
    // which the server would take for another writer's newer change and set the words aside.
    answer({ created: [], seqs: { n1: 4 } });
    await settle(0);
    expect(content('A').ops).toEqual([{ type: 'update', id: 'n1', text: 'Trip to Oslo', base: 4 }]);
  });

  it('drops only the refused op, sends the rest, and puts its last words at the end of its note', async () => {
    const srv = spacedServer();
    const { journal } = memoryJournal();
    const store = new AppStore(srv.api(journal));
    await store.load();
    // A line the server no longer holds (deleted elsewhere), typed into twice.
    store.blocks.set('gone', block('gone', { parent_id: 'n1', text: '' }));
    store.setText('gone', 'tent');
    store.setText('gone', 'tent pegs');
    const later = store.appendChild('n1', 'stove');
    await settle();
    const lines = [...srv.spaces.A.values()].filter((b) => b.parent_id === 'n1').map((b) => b.text);
    expect(lines).toContain('stove');
    expect(lines).toContain('tent pegs');
    expect(lines).not.toContain('tent');
    expect(srv.spaces.A.has(later)).toBe(true);
    expect(store.toasts.map((t) => t.text)).toContainEqual(expect.stringMatching(/Its words are kept at the end of its note/));
    expect(store.queue).toEqual([]);
  });
});

describe('the journal in local storage', () => {
  const stored = new Map<string, string>();
  /** Every write, in order. */
  const writes: [string, string][] = [];
  beforeEach(() => {
    stored.clear();
    writes.length = 0;
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => stored.get(k) ?? null,
      setItem: (k: string, v: string) => {
        writes.push([k, v]);
        stored.set(k, v);
      },
      removeItem: (k: string) => void stored.delete(k),
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('reads back what it wrote, and leaves nothing once everything is confirmed', () => {
    const ops: BlockOp[] = [
      { type: 'create', id: 'b1', parent_id: null, order_key: 'a0', text: '', entry_id: null },
      { type: 'move', id: 'b1', parent_id: 'n1', order_key: 'a1' },
      { type: 'update', id: 'b1', text: 'x' },
      { type: 'delete', id: 'b2' },
    ];
    localEditJournal.writeOps('s1', ops);
    localEditJournal.writeTyping('s1', { b1: { text: 'xy', base: 4 } });
    localEditJournal.writeTyping(null, { b2: { text: 'early' } });
    expect(localEditJournal.read('s1')).toEqual({ ops, typing: { b1: { text: 'xy', base: 4 } } });
    expect(localEditJournal.read('s2')).toEqual({ ops: [], typing: {} });
    expect(localEditJournal.read(null)).toEqual({ ops: [], typing: { b2: { text: 'early' } } });
    localEditJournal.writeOps('s1', []);
    localEditJournal.writeTyping('s1', {});
    localEditJournal.writeTyping(null, {});
    expect([...stored.keys()]).toEqual([]);
  });

  it('reads a first start (nothing stored) as empty without an exception, and unreadable text as empty', () => {
    // An exception at the start is not free: with devtools attached each error object has its stack's scripts
    // re-parsed for source positions.
    const parse = vi.spyOn(JSON, 'parse');
    try {
      expect(localEditJournal.read('s1')).toEqual({ ops: [], typing: {} });
      expect(parse.mock.results.filter((r) => r.type === 'throw')).toEqual([]);
      stored.set('tovrin.edits.ops.s1', '{not json');
      stored.set('tovrin.edits.typing.s1', '[');
      expect(localEditJournal.read('s1')).toEqual({ ops: [], typing: {} });
    } finally {
      parse.mockRestore();
    }
  });

  it('writes text typed on into a typing block after the frame, and at once before an op, a read or the page going', async () => {
    vi.useRealTimers();
    const frames: (() => void)[] = [];
    const listeners = new Map<string, () => void>();
    const page = { visibilityState: 'visible', addEventListener: (name: string, fn: () => void) => void listeners.set(name, fn) };
    vi.stubGlobal('document', page);
    vi.stubGlobal('window', page);
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
    const kept = () => JSON.parse(stored.get('tovrin.edits.typing.s9') ?? 'null');
    let typing: Record<string, TypedText> = {};
    let reads = 0;
    const current = () => {
      reads++;
      return typing;
    };
    const start = (id: string, text: string) => localEditJournal.writeTyping('s9', (typing = { [id]: { text } }));
    const type = (id: string, text: string) => {
      typing = { [id]: { text } };
      localEditJournal.typedOn('s9', current);
    };

    start('b1', 'a');
    expect(kept()).toEqual({ b1: { text: 'a' } });
    type('b1', 'ab');
    type('b1', 'abc');
    expect(kept()).toEqual({ b1: { text: 'a' } });
    expect(frames).toHaveLength(1);
    frames.shift()!();
    await new Promise((done) => setTimeout(done, 20));
    // The keys of the frame are read once, after it.
    expect(kept()).toEqual({ b1: { text: 'abc' } });
    expect(reads).toBe(1);

    // The typing timer makes its op: the text waiting is kept before the op, and the typing goes with the op.
    type('b1', 'abcd');
    localEditJournal.writeOps('s9', [{ type: 'update', id: 'b1', text: 'abcd' }]);
    expect(kept()).toEqual({ b1: { text: 'abcd' } });
    localEditJournal.writeTyping('s9', {});
    expect(kept()).toBeNull();

    start('b2', 'x');
    type('b2', 'xy');
    expect(localEditJournal.read('s9').typing).toEqual({ b2: { text: 'xy' } });
    type('b2', 'xyz');
    listeners.get('pagehide')!();
    expect(kept()).toEqual({ b2: { text: 'xyz' } });
    type('b2', 'xyz!');
    page.visibilityState = 'hidden';
    listeners.get('visibilitychange')!();
    expect(kept()).toEqual({ b2: { text: 'xyz!' } });
    // A hidden page paints no frames: it writes at once.
    type('b2', 'xyz!?');
    expect(kept()).toEqual({ b2: { text: 'xyz!?' } });
    // A block stopping typing while its text still waits: what waits is not written over it afterwards.
    page.visibilityState = 'visible';
    type('b2', 'xyz!?.');
    localEditJournal.writeTyping('s9', {});
    frames.shift()?.();
    await new Promise((done) => setTimeout(done, 20));
    expect(kept()).toBeNull();
  });

  it('a typed key makes no text of the typing until the frame, and the frame keeps every typing line as it is then', async () => {
    const frames: (() => void)[] = [];
    const shown = { visibilityState: 'visible', addEventListener: () => undefined };
    vi.stubGlobal('document', shown);
    vi.stubGlobal('window', shown);
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
    const srv = server([block('n1', { text: 'Trip' }), block('c1', { parent_id: 'n1', text: 'tent', seq: 3 }), block('c2', { parent_id: 'n1', text: 'map' })]);
    const { store, loading } = await page(srv, localEditJournal);
    await loading;
    const kept = () => JSON.parse(stored.get('tovrin.edits.typing') ?? 'null');
    const made = vi.spyOn(JSON, 'stringify');

    store.setText('c1', 'tents');
    expect(kept()).toEqual({ c1: { text: 'tents', base: 3 } });
    made.mockClear();
    store.setText('c1', 'tents,');
    store.setText('c1', 'tents, s');
    expect(made).not.toHaveBeenCalled();
    // Another line starts typing: kept at once, with what the first holds by now.
    store.setText('c2', 'maps');
    expect(kept()).toEqual({ c1: { text: 'tents, s', base: 3 }, c2: { text: 'maps' } });
    store.setText('c1', 'tents, st');
    store.setText('c2', 'maps!');
    expect(kept()).toEqual({ c1: { text: 'tents, s', base: 3 }, c2: { text: 'maps' } });
    // Not in the frame itself (it would come before the paint), but in a task after it.
    frames.splice(0).forEach((frame) => frame());
    expect(kept()).toEqual({ c1: { text: 'tents, s', base: 3 }, c2: { text: 'maps' } });
    await settle(0);
    expect(kept()).toEqual({ c1: { text: 'tents, st', base: 3 }, c2: { text: 'maps!' } });
    made.mockRestore();

    // Their timers run out: the ops carry the text and the typing is gone.
    await settle(450);
    expect(kept()).toBeNull();
    // Words typed on into a line and not yet written are kept as typing before the op that carries them is.
    store.setText('c2', 'maps!!');
    store.setText('c2', 'maps!!!');
    writes.length = 0;
    await settle(450);
    expect(kept()).toBeNull();
    expect(writes.find(([, v]) => v.includes('maps!!!'))?.[0]).toBe('tovrin.edits.typing');
    expect(srv.blocks.get('c1')?.text).toBe('tents, st');
    expect(srv.blocks.get('c2')?.text).toBe('maps!!!');
  });

  it.each<[string, string | undefined, string | undefined, JournalContent]>([
    ['nothing stored', undefined, undefined, { ops: [], typing: {} }],
    ['text that is not JSON', '[{', 'nope', { ops: [], typing: {} }],
    ['not a list, not an object', '{"type":"delete","id":"b1"}', '["b1"]', { ops: [], typing: {} }],
    [
      'ops of an unknown type, without an id or with a field of the wrong kind, and typing that is not text',
      '[{"type":"rename","id":"b1"},{"type":"update","text":"x"},{"type":"update","id":"b1","text":3},{"type":"delete","id":"b2"}]',
      '{"b1":"kept","b2":7,"b3":{"text":"typed","base":9},"b4":{"base":2}}',
      { ops: [{ type: 'delete', id: 'b2' }], typing: { b1: { text: 'kept' }, b3: { text: 'typed', base: 9 } } },
    ],
  ])('reads %s as what it can use', (_name, ops, typing, expected) => {
    if (ops !== undefined) stored.set('tovrin.edits.ops', ops);
    if (typing !== undefined) stored.set('tovrin.edits.typing', typing);
    expect(localEditJournal.read(null)).toEqual(expected);
  });
});
