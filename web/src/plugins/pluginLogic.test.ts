import { describe, expect, test } from 'vitest';
import {
  canSubmit,
  grantBody,
  halfWarning,
  pageState,
  runsFact,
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

  test('row captions, store states, runs facts and sizes', () => {
    expect(spaceRowCaption(listing({ approval: 'more' }), null)).toBe('Asks for more');
    expect(spaceRowCaption(listing({ problem: 'Stopped: fuel' }), null)).toBe('Stopped: fuel');
    expect(spaceRowCaption(listing(), { id: 'x', name: 'X', revoked: 'Unsafe' })).toBe('Off: Unsafe');
    expect(spaceRowCaption(listing(), null)).toBe('Runs on this computer');
    expect(storeRowState({ id: 'x', name: 'X', revoked: 'r', update: '2' }, true)).toBe('Off');
    expect(storeRowState({ id: 'x', name: 'X', listed: true, available: false }, true)).toBe('Unavailable');
    expect([runsFact('Runs on this computer'), runsFact('Waiting for a computer'), runsFact('Stopped: fuel')]).toEqual([
      'This computer',
      'Waiting',
      'Stopped: fuel',
    ]);
    expect([storeSize(900), storeSize(2048), storeSize(3 * 1024 * 1024 + 100_000)]).toEqual(['900 B', '2 KB', '3.1 MB']);
  });
});
