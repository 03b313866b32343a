import { describe, expect, test } from 'vitest';
import {
  addsRows,
  addsSentences,
  canSubmit,
  grantBody,
  halfWarning,
  pageState,
  readsFact,
  rerunToast,
  runsFact,
  sendsFact,
  sheetDefaults,
  spaceRowCaption,
  storeRowState,
  storeSize,
  type InstallSheet,
  type PluginListing,
} from './pluginLogic';

const sheet = (over: Partial<InstallSheet> = {}): InstallSheet => ({
  name: 'Covers',
  id: 'you.covers',
  version: '1.0.0',
  author: null,
  level: 'sends-to-hosts',
  trust: 'sandbox',
  granted: false,
  pending: null,
  problems: [],
  warnings: [],
  sentence: '',
  pick: { question: 'Which?', choices: [{ id: 'n1', label: 'Books', detail: '', blocks: 5 }, { id: 'n2', label: 'Food', detail: '', blocks: 6 }] },
  sends: true,
  spaceBlocks: 10,
  secrets: [],
  items: [],
  adds: [],
  origin: '',
  computations: [],
  sendsFrom: null,
  agent: false,
  later: [],
  ...over,
});

const secret = (over = {}) => ({ name: 'token', host: 'h.example', set: false, key: null, keys: [{ id: 'k1', name: 'Work', here: true }], ...over });

describe('install sheet', () => {
  test('what may be sent', () => {
    const cases: [string, InstallSheet, (c: ReturnType<typeof sheetDefaults>) => void, boolean][] = [
      ['a sheet with problems, all filled', sheet({ problems: ['No'] }), () => {}, false],
      ['a secret kept already needs nothing', sheet({ secrets: [secret({ set: true, keys: [] })] }), () => {}, true],
      ['a secret without keys needs a typed value', sheet({ secrets: [secret({ keys: [] })] }), () => {}, false],
      ['the first key is chosen by default', sheet({ secrets: [secret()] }), () => {}, true],
      ['"A new key" with nothing typed', sheet({ secrets: [secret()] }), (c) => (c.keys.token = null), false],
      ['no pick chosen', sheet(), (c) => (c.pick = null), false],
    ];
    for (const [what, s, edit, ok] of cases) {
      const c = sheetDefaults(s);
      edit(c);
      expect(canSubmit(s, c), what).toBe(ok);
    }
  });

  test('a chosen key goes under keys, a typed value under secrets and no key for that name', () => {
    const s = sheet({ secrets: [secret(), secret({ name: 'other' })] });
    const c = sheetDefaults(s);
    c.keys.other = null;
    c.typed.other = ' v-1 ';
    c.typed.token = 'ignored while a key is chosen';
    expect(grantBody(s, c)).toEqual({ scope: 'n1', keys: { token: 'k1' }, secrets: { other: 'v-1' }, agent: false });
  });

  test('exactly half the space gives no warning; one paragraph more does', () => {
    expect(halfWarning(sheet(), 'n1')).toBeNull();
    expect(halfWarning(sheet(), 'n2')).toBe('6 of 10 paragraphs, and it can send things out');
    expect(halfWarning(sheet({ sends: false }), 'n2')).toBeNull();
  });
});

const listing = (over: Partial<PluginListing> = {}): PluginListing => ({
  id: 'you.reading',
  name: 'Reading list',
  source: 'local',
  enabled: true,
  loaded: true,
  approval: null,
  work: { kinds: ['shared'] },
  runner: { line: 'Runs on this computer' },
  activity: { runs: 0 },
  ...over,
});

describe('plugin page', () => {
  test('sections, switch and rerun by state', () => {
    const on = pageState(null, listing(), true);
    expect([on.control, on.rerun, on.sections]).toEqual(['switch', 'Run now', ['about', 'status', 'did', 'adds', 'can', 'approved', 'runs', 'developers']]);
    expect(pageState(null, listing({ activity: { runs: 3 } }), true).rerun).toBe('Run again');
    // Without computations there is nothing to run.
    const idle = pageState(null, listing({ work: { kinds: [] } }), true);
    expect([idle.nothingToRun, idle.rerun, idle.did]).toEqual([true, null, false]);
    const off = pageState(null, listing({ enabled: false, approval: 'needed' }), true);
    expect([off.on, off.control, off.sections.includes('approved')]).toEqual([false, 'switch', false]);
    // Revoked by the store: no switch.
    const revoked = pageState({ id: 'x', name: 'X', revoked: 'Broken', space: { on: false } }, listing({ enabled: false }), true);
    expect([revoked.control, revoked.problem]).toEqual([null, 'Broken']);
  });

  test('a store plugin not installed here installs when switched on; installed, it can be removed; an in-app plugin is its own switch', () => {
    const store = { id: 'x', name: 'X', available: true, installed: null, space: { on: false, here: true, synced: false } };
    const fresh = pageState(store, null, true);
    expect([fresh.control, fresh.install, fresh.sections.includes('remove')]).toEqual(['switch', true, false]);
    // On the phone host, which runs no plugins, the same store page offers nothing to install.
    expect(pageState(store, null, false).install).toBe(false);
    const installed = pageState({ ...store, installed: '1.0.0' }, listing({ source: 'store', enabled: false, approval: 'needed' }), true);
    expect([installed.install, installed.sections.includes('remove')]).toEqual([false, true]);
    const gather = pageState(null, null, true, { enabled: true });
    expect([gather.on, gather.control, gather.nothingToRun, gather.sections]).toEqual([true, 'switch', false, ['about', 'adds', 'can']]);
    expect(pageState(null, null, true, { enabled: false }).sections).toEqual(['about', 'can']);
  });

  test.each([
    ['no contribution points', null, []],
    [
      'buttons that all show on some paragraphs, and one for a view\'s requests',
      { blockActions: [{ label: 'Keep', icon: 'bookmark', when: { has: 'x/y' } }, { label: 'Skip', when: { type: 'todo' } }, { label: 'Fits', set: { value: '$request' } }] },
      [
        ['Adds 2 buttons to some paragraphs', ['Keep', 'Skip']],
        ['Adds a button to what its view shows', ['Fits']],
      ],
    ],
    ['a button on every paragraph', { blockActions: [{ label: 'Keep', when: { has: 'x/y' } }, { label: 'Star' }] }, [['Adds 2 buttons to each paragraph', ['Keep', 'Star']]]],
    [
      'views, tags shown as tags only, and a mention entry',
      { views: [{ label: 'Open questions' }], blockTags: [{ fact: 'q/open', label: 'Question' }, { fact: 'q/seen', show: 'quiet' }, { fact: 'q/x' }], mention: { run: 'q.ask' } },
      [
        ['Adds a view', ['Open questions']],
        ['Shows a tag under paragraphs it marks', ['Question', 'Tag']],
        ['Appears in the @ menu', []],
      ],
    ],
  ])('what a plugin adds: %s', (_, ui, want) => {
    expect(addsSentences(ui).map((a) => [a.sentence, a.previews.map((p) => p.label)])).toEqual(want);
  });

  test('row captions, store states, runs facts and sizes', () => {
    expect(spaceRowCaption(listing({ approval: 'more' }), null)).toBe('Asks for more');
    expect(spaceRowCaption(listing({ problem: 'Stopped: fuel' }), null)).toBe('Stopped: fuel');
    expect(spaceRowCaption(listing(), { id: 'x', name: 'X', revoked: 'Unsafe' })).toBe('Off: Unsafe');
    expect(spaceRowCaption(listing(), null)).toBe('Runs on this computer');
    expect(storeRowState({ id: 'x', name: 'X', revoked: 'r', update: '2' }, true)).toBe('Off');
    expect(storeRowState({ id: 'x', name: 'X', listed: true, available: false }, true)).toBe('Unavailable');
    // A loaded plugin without computations reads what it adds first, else its fallback caption.
    const idle = { work: { kinds: [] }, runner: null };
    expect(spaceRowCaption(listing({ ...idle, ui: { blockActions: [{ label: 'Keep' }] } as PluginListing['ui'] }), null)).toBe('Adds a button to each paragraph');
    expect(spaceRowCaption(listing({ ...idle, ui: { views: [{ id: 'v', label: 'Shelf' }] } }), null)).toBe('Adds a view');
    expect(spaceRowCaption(listing({ ...idle, contributes: [{ kind: 'attribute', name: 'a' }] }), null)).toBe('1 fact');
    expect(spaceRowCaption(listing(idle), null)).toBe('Built in');
    // On in this space by the listing (a plugin of the plugins folder) reads "On" in its store row too.
    const listed = { id: 'you.reading', name: 'Reading list', listed: true, available: true, installed: null, space: { on: false } };
    expect([storeRowState(listed, true), storeRowState(listed, true, true)]).toEqual([null, 'On']);
    expect([runsFact('Runs on this computer'), runsFact('Waiting for a computer'), runsFact('Stopped: fuel')]).toEqual([
      'This computer',
      'Waiting',
      'Stopped: fuel',
    ]);
    // This computer's runner gives its state: the fact follows it, not the wording of the sentence shown beside it.
    const fact = (state: string, line: string) => {
      const page = pageState(null, listing({ runner: { here: true, state, line } }), true);
      return runsFact(page.runsLine, page.runner);
    };
    expect([
      fact('running', 'Runs on this computer, sandboxed'),
      fact('restarting', 'Waiting to start again on this computer: the runner was ended by SIGKILL'),
      fact('stopped', 'Stopped: it ran longer than 2000 ms'),
    ]).toEqual(['This computer', 'Waiting', 'Stopped: it ran longer than 2000 ms']);
    // A store's sentence is read as it stands, even beside this computer's runner.
    const store = pageState({ id: 'x', name: 'X', space: { on: true, runs: 'Runs in Tovrin Compute' } }, listing({ runner: { here: true, state: 'running', line: 'Runs on this computer, sandboxed' } }), true);
    expect(runsFact(store.runsLine, store.runner)).toBe('Tovrin Compute');
    // A runner elsewhere says where in its sentence.
    const cloud = pageState(null, listing({ runner: { here: false, state: 'cloud', line: 'Runs in Tovrin Compute' } }), true);
    expect(runsFact(cloud.runsLine, cloud.runner)).toBe('Tovrin Compute');
    expect([storeSize(900), storeSize(2048), storeSize(3 * 1024 * 1024 + 100_000)]).toEqual(['900 B', '2 KB', '3.1 MB']);
  });

  test.each([
    [false, false, 'Echo is running'],
    [true, false, 'Echo is running again'],
    [false, true, 'Asked to run Echo'],
    [true, true, 'Asked to run Echo again'],
  ])('a rerun not followed (again %s, elsewhere %s) toasts %o', (again, elsewhere, want) => {
    expect(rerunToast('Echo', again, elsewhere)).toBe(want);
  });

  test('reads and sends facts from what it may do', () => {
    const read = (title: string, detail = '') => ({ kind: 'read', title, detail });
    const net = (host: string) => ({ kind: 'net', title: `Sends to ${host}` });
    expect([
      readsFact([read('Reads every note')]),
      readsFact([read('Reads no note', 'Its buttons act on the paragraph you tap')]),
      readsFact([read('Reads only a note you pick', 'Which note is your reading list?')]),
      readsFact([read('Reads', 'All your notes')]),
      readsFact([]),
    ]).toEqual(['Your notes', 'Nothing', 'Notes you pick', 'Your notes', null]);
    expect([
      sendsFact([read('Reads every note')]),
      sendsFact([net('a.example')]),
      sendsFact([net('a.example'), net('b.example'), { kind: 'net', title: 'Sends nothing' }]),
    ]).toEqual(['Nothing', '1 host', '2 hosts']);
  });

  test('what it adds: views, facts, its paragraphs, files, or nothing', () => {
    expect(addsRows(listing())).toEqual([]);
    const full = listing({
      ui: { views: [{ id: 'v', label: 'Shelf' }], viewers: [{ title: 'Covers' }] },
      contributes: [
        { kind: 'attribute', name: 'reading/title', details: 'Title' },
        { kind: 'attribute', name: 'reading/author', details: '' },
      ],
      data: { blocks: 4, edited: 1 },
      extractors: [{ id: 'e', title: 'EPUB' }],
    });
    expect(addsRows(full)).toEqual([
      { label: 'Views', meta: 'Shelf', count: 1 },
      { label: 'Facts', meta: 'Title, reading/author', count: 2 },
      { label: 'Its paragraphs', meta: '', count: 4 },
      { label: 'Reads files', meta: 'EPUB', count: 1 },
      { label: 'Shows files', meta: 'Covers', count: 1 },
    ]);
    // A plugin that says it writes paragraphs lists them before it has made any.
    expect(addsRows(listing({ contributes: [{ kind: 'writes', name: 'echo', details: '' }] }))).toEqual([{ label: 'Its paragraphs', meta: '', count: 0 }]);
  });
});
