// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { AppStore, type StoreApi } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi } from '../store/testApis';
import { emptyDerived } from '../store/model/derived';
import { keyBetween } from '../store/model/order';
import type { Block, BlockOp } from '../api/types';
import { applyKey, type Caret, type EditorMode, type KeyPress } from './keys';
import { fakeClockEachTest, T0 } from './testStore';


/** Blocks from an indented outline: two spaces per level; each line's text is also its id. */
function outline(text: string): Block[] {
  const out: Block[] = [];
  const stack: Block[] = [];
  const lastKey = new Map<string | null, string | null>();
  for (const raw of text.split('\n')) {
    if (raw.trim() === '') continue;
    const depth = (raw.length - raw.trimStart().length) / 2;
    const name = raw.trim();
    stack.length = depth;
    const parent = depth > 0 ? stack[depth - 1].id : null;
    const key = keyBetween(lastKey.get(parent) ?? null, null);
    lastKey.set(parent, key);
    const label = name === '_' ? '' : name;
    const b: Block = {
      id: name === '_' ? 'blank' : name,
      text: label,
      parent_id: parent,
      order_key: key,
      session_id: null,
      entry_id: null,
      created_at: T0,
      updated_at: T0,
    };
    out.push(b);
    stack.push(b);
  }
  return out;
}

/** The store's outline as indented text, with new blocks shown by their text. */
function render(store: AppStore): string {
  const lines: string[] = [];
  const walk = (parent: string | null, depth: number) => {
    for (const b of store.children(parent)) {
      lines.push(`${'  '.repeat(depth)}${b.text === '' ? '_' : b.text}`);
      walk(b.id, depth + 1);
    }
  };
  walk(null, 0);
  return lines.join('\n');
}

async function setup(text: string, route: 'stream' | string = 'stream') {
  const batches: BlockOp[][] = [];
  const api: StoreApi = {
    getState: async () => ({ seq: 1, blocks: outline(text), files: [], attachments: [] }),
    getBlocksSince: async () => ({ seq: 1, blocks: [], gone: [] }),
    postOps: async (ops) => {
      batches.push([...ops]);
      return { created: [] };
    },
    getDerived: async () => emptyDerived(),
    uploadFile: vi.fn(),
    attachFileToBlock: vi.fn(),
    detachFileFromBlock: vi.fn(),
    saveFileContent: vi.fn(),
    makeBlockMine: vi.fn(),
    restoreBlock: vi.fn(),
    undeleteBlock: vi.fn(),
    decideSpan: vi.fn(),
    sendOpsOnExit: vi.fn(),
  };
  const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
  await store.load();
  if (route !== 'stream') store.applyRoute({ name: 'block', id: route });
  await vi.advanceTimersByTimeAsync(1000);
  batches.length = 0;
  return { store, ops: () => batches.flat() };
}

fakeClockEachTest(T0);

const NOTE = `
Note
  first
  second
    deep
  third`;

interface Case {
  name: string;
  tree?: string;
  /** A note page on this block; the notes page when absent. */
  page?: string;
  mode?: EditorMode;
  id: string;
  key: KeyPress;
  /** The text with the selection marked: "|" for a caret, "[" and "]" around a selection. */
  at: string;
  before?: (s: AppStore) => void;
  want: string;
  ops: string[];
  /** The block edited next and its caret, or null when no focus request is made. */
  edit: [string, number | 'end'] | null;
  outcome?: { prevent: boolean; blur: boolean };
}

function caret(at: string): Caret {
  if (at.includes('|')) {
    const start = at.indexOf('|');
    return { text: at.replace('|', ''), start, end: start };
  }
  const start = at.indexOf('[');
  const end = at.indexOf(']') - 1;
  return { text: at.replace('[', '').replace(']', ''), start, end };
}

const SWALLOW = { prevent: true, blur: false };
const PASS = { prevent: false, blur: false };
const LEAVE = { prevent: true, blur: true };
const NEW = '<new>';

const cases: Case[] = [
  {
    name: 'Enter in the middle splits the paragraph; the new one follows with the rest',
    id: 'second',
    key: { key: 'Enter' },
    at: 'sec|ond',
    want: 'Note\n  first\n  sec\n    deep\n  ond\n  third',
    ops: ['update', 'create'],
    edit: [NEW, 0],
  },
  {
    name: 'Enter over a selection drops the selected text',
    id: 'first',
    key: { key: 'Enter' },
    at: 'f[irs]t',
    want: 'Note\n  f\n  t\n  second\n    deep\n  third',
    ops: ['update', 'create'],
    edit: [NEW, 0],
  },
  {
    name: 'Enter at 0 of a non-empty paragraph inserts an empty one above and keeps the caret',
    id: 'third',
    key: { key: 'Enter' },
    at: '|third',
    want: 'Note\n  first\n  second\n    deep\n  _\n  third',
    ops: ['create'],
    edit: ['third', 0],
  },
  {
    name: 'Enter in an empty paragraph creates an empty one after it',
    tree: 'Note\n  _\n  last',
    id: 'blank',
    key: { key: 'Enter' },
    at: '|',
    want: 'Note\n  _\n  _\n  last',
    ops: ['create'],
    edit: [NEW, 0],
  },
  {
    name: "Enter in the note's title creates the first child with the text after the caret",
    page: 'Note',
    id: 'Note',
    key: { key: 'Enter' },
    at: 'No|te',
    want: 'No\n  te\n  first\n  second\n    deep\n  third',
    ops: ['update', 'create'],
    edit: [NEW, 0],
  },
  {
    name: 'Enter in page mode leaves the text area',
    mode: 'page',
    id: 'first',
    key: { key: 'Enter' },
    at: 'fi|rst',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: LEAVE,
  },
  {
    name: 'Shift+Enter is a line break inside the paragraph',
    id: 'first',
    key: { key: 'Enter', shift: true },
    at: 'fi|rst',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'Tab indents under the previous sibling, after its last child, keeping the caret',
    id: 'third',
    key: { key: 'Tab' },
    at: 'th|ird',
    want: 'Note\n  first\n  second\n    deep\n    third',
    ops: ['move'],
    edit: ['third', 2],
  },
  {
    name: 'Tab on the first sibling changes nothing and sends nothing',
    id: 'first',
    key: { key: 'Tab' },
    at: '|first',
    want: NOTE,
    ops: [],
    edit: ['first', 0],
  },
  {
    name: 'Shift+Tab outdents right after the former parent',
    id: 'deep',
    key: { key: 'Tab', shift: true },
    at: 'deep|',
    want: 'Note\n  first\n  second\n  deep\n  third',
    ops: ['move'],
    edit: ['deep', 4],
  },
  {
    name: 'Shift+Tab at the top level changes nothing and sends nothing',
    id: 'Note',
    key: { key: 'Tab', shift: true },
    at: 'Note|',
    want: NOTE,
    ops: [],
    edit: ['Note', 4],
  },
  {
    name: 'Tab in page mode does nothing but is swallowed',
    mode: 'page',
    id: 'third',
    key: { key: 'Tab' },
    at: '|third',
    want: NOTE,
    ops: [],
    edit: null,
  },
  {
    name: 'Backspace at the start of a paragraph with children does nothing',
    id: 'second',
    key: { key: 'Backspace' },
    at: '|second',
    want: NOTE,
    ops: [],
    edit: null,
  },
  {
    name: 'Backspace in an empty paragraph removes it and edits the previous line at its end',
    tree: 'Note\n  first\n  _',
    id: 'blank',
    key: { key: 'Backspace' },
    at: '|',
    want: 'Note\n  first',
    ops: ['delete'],
    edit: ['first', 'end'],
  },
  {
    name: 'Backspace at the start merges into the previous visible line (its last descendant)',
    id: 'third',
    key: { key: 'Backspace' },
    at: '|third',
    want: 'Note\n  first\n  second\n    deepthird',
    ops: ['update', 'delete'],
    edit: ['deep', 4],
  },
  {
    name: 'Backspace at the start of the first child merges into the parent line',
    id: 'first',
    key: { key: 'Backspace' },
    at: '|first',
    want: 'Notefirst\n  second\n    deep\n  third',
    ops: ['update', 'delete'],
    edit: ['Note', 4],
  },
  {
    name: "Backspace in a note page's empty head does not remove the note",
    tree: '_',
    page: 'blank',
    id: 'blank',
    key: { key: 'Backspace' },
    at: '|',
    want: '_',
    ops: [],
    edit: null,
  },
  {
    name: 'Backspace inside the text is ordinary',
    id: 'third',
    key: { key: 'Backspace' },
    at: 'th|ird',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'Backspace merging is off in page mode',
    mode: 'page',
    id: 'third',
    key: { key: 'Backspace' },
    at: '|third',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'ArrowUp on the first line of the text edits the previous visible line at its end',
    id: 'third',
    key: { key: 'ArrowUp' },
    at: 'thi|rd',
    want: NOTE,
    ops: [],
    edit: ['deep', 'end'],
  },
  {
    name: 'ArrowUp below a line break moves within the text',
    id: 'third',
    key: { key: 'ArrowUp' },
    at: 'one\ntw|o',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'ArrowDown skips the children of a collapsed line',
    id: 'second',
    key: { key: 'ArrowDown' },
    at: 'sec|ond',
    before: (s) => s.setCollapsed('second', true),
    want: NOTE,
    ops: [],
    edit: ['third', 0],
  },
  {
    name: 'ArrowDown above a line break moves within the text',
    id: 'first',
    key: { key: 'ArrowDown' },
    at: 'o|ne\ntwo',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'ArrowDown on the last line has nowhere to go',
    id: 'third',
    key: { key: 'ArrowDown' },
    at: 'third|',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'line travel is off in page mode',
    mode: 'page',
    id: 'third',
    key: { key: 'ArrowUp' },
    at: 'thi|rd',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'Ctrl+ArrowUp on a paragraph without children does nothing but swallows the key',
    id: 'first',
    key: { key: 'ArrowUp', ctrl: true },
    at: 'fi|rst',
    want: NOTE,
    ops: [],
    edit: null,
  },
  {
    name: 'Escape stops editing, sends the typed text and leaves the text area',
    id: 'first',
    key: { key: 'Escape' },
    at: 'first!|',
    before: (s) => s.setText('first', 'first!'),
    want: 'Note\n  first!\n  second\n    deep\n  third',
    ops: ['update'],
    edit: null,
    outcome: LEAVE,
  },
  {
    name: 'keys during input-method composition are never acted on',
    id: 'second',
    key: { key: 'Enter', composing: true },
    at: 'sec|ond',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
  {
    name: 'key code 229 counts as composition',
    id: 'third',
    key: { key: 'Backspace', keyCode: 229 },
    at: '|third',
    want: NOTE,
    ops: [],
    edit: null,
    outcome: PASS,
  },
];

describe('the keyboard model', () => {
  it.each(cases)('$name', async (c) => {
    const { store, ops } = await setup(c.tree ?? NOTE, c.page);
    const before = new Set(store.blocks.keys());
    c.before?.(store);
    store.edit(c.id, 0);
    store.focusRequest = null;
    const outcome = applyKey(store, c.id, c.mode ?? 'stream', c.key, caret(c.at));
    await vi.advanceTimersByTimeAsync(1000);
    expect(render(store)).toBe((c.want.startsWith('\n') ? c.want.slice(1) : c.want).trim());
    expect(ops().map((op) => op.type)).toEqual(c.ops);
    if (c.edit === null) {
      expect(store.focusRequest).toBeNull();
    } else {
      const [id, at] = c.edit;
      const created = [...store.blocks.keys()].filter((k) => !before.has(k));
      const request = store.focusRequest as { id: string } | null;
      expect(request).toMatchObject({ id: id === NEW ? created[0] : id, caret: at });
      expect(store.editingId).toBe(request?.id);
    }
    expect(outcome).toEqual(c.outcome ?? SWALLOW);
  });

  it('Ctrl+ArrowUp collapses a paragraph with children and Ctrl+ArrowDown expands it', async () => {
    const { store, ops } = await setup(NOTE);
    expect(applyKey(store, 'second', 'stream', { key: 'ArrowUp', meta: true }, caret('|second'))).toEqual(SWALLOW);
    expect(store.isCollapsed('second')).toBe(true);
    applyKey(store, 'second', 'stream', { key: 'ArrowDown', ctrl: true }, caret('|second'));
    expect(store.isCollapsed('second')).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ops()).toEqual([]);
  });

  it('a merge sends the previous text before the removal, as separate operations', async () => {
    const { store, ops } = await setup(NOTE);
    applyKey(store, 'first', 'stream', { key: 'Backspace' }, caret('|first'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(ops()).toEqual([
      { type: 'update', id: 'Note', text: 'Notefirst' },
      { type: 'delete', id: 'first' },
    ]);
  });

  it('a split creates the new block under the same parent with the same entry', async () => {
    const { store, ops } = await setup(NOTE);
    store.blocks.set('first', { ...store.blocks.get('first')!, entry_id: 'E1' });
    applyKey(store, 'first', 'stream', { key: 'Enter' }, caret('fi|rst'));
    await vi.advanceTimersByTimeAsync(1000);
    const create = ops().find((op) => op.type === 'create');
    expect(create).toMatchObject({ parent_id: 'Note', text: 'rst', entry_id: 'E1' });
  });
});
