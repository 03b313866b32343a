// @vitest-environment happy-dom
// The first screen's rows against the rows the app's note page draws from the same blocks: the painted lines must be
// the app's first lines, in its order, at its depths, with its entry headings and gaps.
import { describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { outlineRows, type OutlineSection } from '../editor/outlineRows';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import { firstScreenOf, keepInputForApp, startFirstScreen } from './firstScreen';

fakeClockEachTest();

const HOUR = 3_600_000;
const kid = (id: string, parent: string, key: string, fields: Partial<Block> = {}) =>
  block(id, { parent_id: parent, order_key: key, ...fields });

/** The note page's rows, as it builds its sections from the note's entries. */
function appRows(store: AppStore, id: string) {
  const { shown } = store.shownChildren(id);
  const shownIds = new Set(shown.map((b) => b.id));
  const sections: OutlineSection[] = store
    .entriesOf(id)
    .map((g) => ({ key: g.key, ids: g.ids.filter((c) => shownIds.has(c)) }))
    .filter((g) => g.ids.length > 0)
    .map((g, i) => ({ key: `${g.key}-${i}`, head: i > 0, ids: g.ids }));
  return outlineRows(store, sections).map((r) =>
    r.kind === 'head' ? `head${r.gap ? ' gap' : ''}` : r.kind === 'line' ? `${r.id}@${r.depth}${r.gap ? ' gap' : ''}` : r.kind,
  );
}

function paintedRows(blocks: Block[], id: string, collapsed: string[], limit = 100, extra = {}) {
  const screen = firstScreenOf({ blocks, ...extra }, id, new Set(collapsed), limit);
  return screen?.rows.map((r) => (r.kind === 'head' ? `head${r.gap ? ' gap' : ''}` : `${r.block.id}@${r.depth}${r.gap ? ' gap' : ''}`));
}

const note = block('n', { text: 'A note' });
const CASES: { name: string; blocks: Block[]; collapsed?: string[] }[] = [
  {
    name: 'children in order key order, then by id, nested ones after their parent',
    blocks: [note, kid('c', 'n', 'a2'), kid('a', 'n', 'a0'), kid('b2', 'n', 'a1'), kid('b1', 'n', 'a1'), kid('x', 'b1', 'a0'), kid('y', 'x', 'a0')],
  },
  {
    name: 'a collapsed line hides its children',
    blocks: [note, kid('a', 'n', 'a0'), kid('a1', 'a', 'a0'), kid('b', 'n', 'a1'), kid('b1', 'b', 'a0')],
    collapsed: ['a'],
  },
  {
    name: 'entries by entry id, by session and by half hour, each after the first headed',
    blocks: [
      note,
      kid('a', 'n', 'a0', { entry_id: 'e1' }),
      kid('b', 'n', 'a1', { entry_id: 'e1' }),
      kid('b1', 'b', 'a0', { entry_id: 'e2' }),
      kid('c', 'n', 'a2', { session_id: 's1', created_at: T0 + HOUR }),
      kid('d', 'n', 'a3', { created_at: T0 + 2 * HOUR }),
      kid('e', 'n', 'a4', { created_at: T0 + 2 * HOUR + 60_000 }),
    ],
  },
  {
    name: "a child of the note's own session and entry joins the note's entry",
    blocks: [block('n', { text: 'A note', session_id: 's0' }), kid('a', 'n', 'a0', { session_id: 's0' }), kid('b', 'n', 'a1', { entry_id: 'e1' })],
  },
];

describe('the first screen of a note', () => {
  it.each(CASES)('draws the rows the note page draws: $name', async ({ blocks, collapsed = [] }) => {
    const store = await storeWith(blocks);
    for (const id of collapsed) store.setCollapsed(id, true);
    expect(paintedRows(blocks, 'n', collapsed)).toEqual(appRows(store, 'n'));
  });

  it('stops at the row limit', () => {
    const blocks = [note, ...Array.from({ length: 10 }, (_, i) => kid(`k${i}`, 'n', `a${i}`))];
    expect(paintedRows(blocks, 'n', [], 4)).toEqual(['k0@0', 'k1@0', 'k2@0', 'k3@0']);
  });

  it.each([
    { name: 'made by a plugin', fields: { made_by: 'net.example.p', made_by_label: 'Example' } },
    { name: 'written by another author', fields: { author: 'a1', author_label: 'Sam' } },
  ])('stops before a line $name, and before its parent', ({ fields }) => {
    const blocks = [note, kid('a', 'n', 'a0'), kid('b', 'n', 'a1'), kid('b1', 'b', 'a0', fields), kid('c', 'n', 'a2')];
    expect(paintedRows(blocks, 'n', [])).toEqual(['a@0']);
  });

  it.each([
    { name: 'files', extra: { attachments: [{ block_id: 'b', asset_id: 'f1' }] } },
    { name: 'link spans', extra: { derived: { spans: [{ block_id: 'b', start: 0 }] } } },
    { name: 'facts', extra: { derived: { facts: [{ entity: 'b' }] } } },
    { name: 'a wait for the AI', extra: { derived: { pending: ['b'] } } },
  ])('stops before a line with $name', ({ extra }) => {
    const blocks = [note, kid('a', 'n', 'a0'), kid('b', 'n', 'a1'), kid('c', 'n', 'a2')];
    expect(paintedRows(blocks, 'n', [], 100, extra)).toEqual(['a@0']);
  });

  it('paints nothing for a note that is not in the state or that a plugin made', () => {
    expect(firstScreenOf({ blocks: [note] }, 'missing', new Set(), 10)).toBeNull();
    expect(firstScreenOf({ blocks: [{ ...note, made_by: 'p' }] }, 'n', new Set(), 10)).toBeNull();
  });
});

/** Counts the date formatters built until `restore` is called. */
function countFormatters() {
  const Real = Intl.DateTimeFormat;
  const counter = { built: 0, restore: () => void (Intl.DateTimeFormat = Real) };
  Intl.DateTimeFormat = new Proxy(Real, {
    construct(target, args) {
      counter.built++;
      return Reflect.construct(target, args);
    },
  });
  return counter;
}

describe("the painted screen's date formatters", () => {
  const DAY = 24 * HOUR;
  /**
   * How many date formatters painting a note builds in a fresh page (no formatter built yet), and the dates it paints:
   * with no preparation, after prepareDateFormats, or with a record of the locale's formats as the app makes it.
   */
  async function paintedDates(how: 'fresh' | 'prepared' | 'recorded'): Promise<{ built: number; dates: string[] }> {
    vi.resetModules();
    const fresh = await import('./firstScreen');
    if (how === 'recorded') {
      const { recordDatePatterns, FIRST_SCREEN_DATE_FORMATS } = await import('../lib/datePatterns');
      const { spellDatesFromRecord } = await import('../lib/format');
      spellDatesFromRecord(recordDatePatterns(navigator, FIRST_SCREEN_DATE_FORMATS).formats);
    }
    const formatters = countFormatters();
    try {
      if (how === 'prepared') fresh.prepareDateFormats();
      const before = formatters.built;
      // Lines written today, earlier this year, in another year and edited later, in two entries (a heading).
      const blocks = [
        note,
        kid('a', 'n', 'a0', { entry_id: 'e1' }),
        kid('b', 'n', 'a1', { entry_id: 'e1', created_at: T0 - 40 * DAY }),
        kid('c', 'n', 'a2', { entry_id: 'e2', created_at: T0 - 400 * DAY }),
        kid('d', 'n', 'a3', { entry_id: 'e2', updated_at: T0 + HOUR }),
      ];
      const screen = fresh.firstScreenOf({ blocks }, 'n', new Set(), 100);
      if (!screen) throw new Error('nothing to paint');
      const painted = fresh.paintFirstScreen(document, screen, { layout: 'wide', sidebarOpen: true, stampsAlways: false, factMargin: true });
      expect(painted.querySelectorAll('.line-stamp')).toHaveLength(5);
      const heading = painted.querySelector<HTMLElement>('.thread-entry-date');
      const dates = [...painted.querySelectorAll('.line-stamp, .thread-meta, .thread-entry-date')].map((e) => e.textContent ?? '');
      return { built: formatters.built - before, dates: [...dates, heading?.title ?? ''] };
    } finally {
      formatters.restore();
    }
  }

  it('are all built by prepareDateFormats, so that painting builds none', async () => {
    expect((await paintedDates('fresh')).built).toBeGreaterThan(0);
    expect((await paintedDates('prepared')).built).toBe(0);
  });

  it("are not needed with a record of the locale's formats, which paints the same dates", async () => {
    const recorded = await paintedDates('recorded');
    expect(recorded.built).toBe(0);
    expect(recorded.dates).toEqual((await paintedDates('fresh')).dates);
    expect(recorded.dates.filter((d) => d !== '')).toHaveLength(8);
  });
});

describe('the painter tells the app whether the answer was painted', () => {
  /** Starts the painter on `#/b/n` at the given width with the early answer `state`. */
  function started(state: Promise<unknown>, width = 1280) {
    (window as unknown as { happyDOM: { setViewport(v: { width: number; height: number }): void } }).happyDOM.setViewport({ width, height: 820 });
    window.location.hash = '#/b/n';
    document.body.innerHTML = '<div id="root"></div>';
    const early: NonNullable<Window['__TOVRIN_FIRST_STATE__']> = { base: 'b', token: 't', state };
    window.__TOVRIN_FIRST_STATE__ = early;
    startFirstScreen(window);
    early.state.catch(() => {});
    return early;
  }

  it.each([
    { name: 'a note it can draw', state: () => Promise.resolve({ blocks: [note, kid('a', 'n', 'a0')] }), painted: true },
    { name: 'a note that is not in the answer', state: () => Promise.resolve({ blocks: [] }), painted: false },
    { name: 'a failed answer', state: () => Promise.reject(new Error('502 Bad Gateway')), painted: false },
  ])('$name', async ({ state, painted }) => {
    const early = started(state());
    expect(await early.painting).toBe(painted);
    expect(early.painted !== undefined).toBe(painted);
    expect(document.querySelector('[data-first-screen] .line[data-block="a"]') !== null).toBe(painted);
  });

  it.each([
    ['with no record, it builds the formatters while the answer is on its way', false, 1],
    ["with the app's record of the locale's formats, it builds none", true, 0],
  ])('%s', async (_name, stored, wanted) => {
    vi.resetModules();
    const fresh = await import('./firstScreen');
    const patterns = await import('../lib/datePatterns');
    if (stored) patterns.storeDatePatterns(localStorage, patterns.recordDatePatterns(navigator, patterns.FIRST_SCREEN_DATE_FORMATS));
    else localStorage.removeItem(patterns.DATE_PATTERNS_KEY);
    const formatters = countFormatters();
    try {
      window.location.hash = '#/b/n';
      document.body.innerHTML = '<div id="root"></div>';
      const early: NonNullable<Window['__TOVRIN_FIRST_STATE__']> = { base: 'b', token: 't', state: Promise.resolve({ blocks: [note, kid('a', 'n', 'a0')] }) };
      window.__TOVRIN_FIRST_STATE__ = early;
      fresh.startFirstScreen(window);
      expect(Math.min(formatters.built, 1)).toBe(wanted);
      // The app takes what the painter read rather than reading the record again.
      expect(early.datePatterns === null).toBe(!stored);
      expect(await early.painting).toBe(true);
      expect(document.querySelector('[data-first-screen] .line[data-block="a"] .line-stamp')?.textContent).toMatch(/\d/);
      expect(Math.min(formatters.built, 1)).toBe(wanted);
    } finally {
      formatters.restore();
      localStorage.removeItem('k3lto.datePatterns');
    }
  });

  it("with a worker to set up the locale's data, paints the lines at once and their dates once the worker is done", async () => {
    vi.resetModules();
    const fresh = await import('./firstScreen');
    const { FIRST_SCREEN_DATE_FORMATS } = await import('../lib/datePatterns');
    localStorage.removeItem('k3lto.datePatterns');
    const sources: string[] = [];
    const workers: { onmessage: (() => void) | null; terminate: () => void }[] = [];
    class FakeWorker {
      onmessage: (() => void) | null = null;
      onerror: (() => void) | null = null;
      terminate = vi.fn();
      constructor(url: string) {
        sources.push(url);
        workers.push(this);
      }
    }
    const blobs = new Map<string, Blob>();
    vi.stubGlobal('Worker', FakeWorker);
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => (blobs.set(`blob:${blobs.size}`, b as Blob), `blob:${blobs.size - 1}`));
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const formatters = countFormatters();
    try {
      window.location.hash = '#/b/n';
      document.body.innerHTML = '<div id="root"></div>';
      const blocks = [note, kid('a', 'n', 'a0', { entry_id: 'e1' }), kid('b', 'n', 'a1', { entry_id: 'e2', created_at: T0 - 400 * 24 * HOUR })];
      const early: NonNullable<Window['__TOVRIN_FIRST_STATE__']> = { base: 'b', token: 't', state: Promise.resolve({ blocks }) };
      window.__TOVRIN_FIRST_STATE__ = early;
      fresh.startFirstScreen(window);
      expect(await early.painting).toBe(true);
      // Painted with no formatter built on the page's thread: the dates hold a space, which keeps their lines' height.
      expect(formatters.built).toBe(0);
      const dates = () => [...document.querySelectorAll('[data-first-screen] .line-stamp, .thread-meta, .thread-entry-date')].map((e) => e.textContent);
      expect(dates()).toHaveLength(5);
      expect(new Set(dates())).toEqual(new Set(['\u00a0']));
      expect(document.querySelector('[data-first-screen] .line[data-block="a"] .line-text')?.textContent).toBe('a');

      // The worker builds each of the painted dates' formats.
      const built: Intl.DateTimeFormatOptions[] = [];
      const Real = Intl.DateTimeFormat;
      const source = await blobs.get(sources[0])!.text();
      new Function('Intl', 'postMessage', source)({ DateTimeFormat: function (l: unknown, o: Intl.DateTimeFormatOptions) { built.push(o); return new Real(l as string, o); } }, () => {});
      expect(built).toEqual(FIRST_SCREEN_DATE_FORMATS);

      workers[0].onmessage!();
      await early.dates;
      await Promise.resolve();
      expect(workers[0].terminate).toHaveBeenCalled();
      const fromWorker = dates();
      const painted = fresh.paintFirstScreen(document, fresh.firstScreenOf({ blocks }, 'n', new Set(), 100)!, { layout: 'wide', sidebarOpen: true, stampsAlways: false, factMargin: true });
      expect(fromWorker).toEqual([...painted.querySelectorAll('.line-stamp, .thread-meta, .thread-entry-date')].map((e) => e.textContent));
      expect(document.querySelector<HTMLElement>('[data-first-screen] .thread-entry-date')?.title).toMatch(/^Written .*\d/);
    } finally {
      formatters.restore();
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });

  it.each([
    ['elsewhere, as soon as the thread is free', '#/settings', true, 'soon'],
    ["on a note's page with no early answer, when the thread is idle", '#/b/n', false, 'idle'],
  ])("where nothing is painted, the locale's data is set up for the app %s", (_name, hash, withEarly, when) => {
    const soon = vi.fn();
    const idle = vi.fn();
    const early = { base: 'b', token: 't', state: new Promise(() => {}) };
    const win = { location: { hash }, setTimeout: soon, requestIdleCallback: idle, __TOVRIN_FIRST_STATE__: withEarly ? early : undefined };
    startFirstScreen(win as unknown as Window);
    const used = when === 'soon' ? soon : idle;
    expect(used).toHaveBeenCalledTimes(1);
    expect((when === 'soon' ? idle : soon).mock.calls).toHaveLength(0);
    const formatters = countFormatters();
    try {
      used.mock.calls[0][0]();
      expect(formatters.built).toBe(1);
    } finally {
      formatters.restore();
    }
  });

  it('in the compact layout, where nothing is painted, the app is not held', () => {
    // This DOM's media queries do not read the phone's query list: every query matches here, as on a phone.
    const media = vi.spyOn(window, 'matchMedia').mockImplementation((query) => ({ matches: true, media: query }) as MediaQueryList);
    try {
      expect(started(Promise.resolve({ blocks: [note] }), 600).painting).toBeUndefined();
    } finally {
      media.mockRestore();
    }
  });
});

describe('a click on the painted copy', () => {
  it("is kept while the copy is up, and lands on the app's line of the same paragraph, at its end where the app draws it elsewhere", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const painted = document.createElement('div');
    painted.innerHTML = '<div class="line" data-block="a"><div class="line-content"><div class="line-text">Book the ferry</div></div></div>';
    document.body.prepend(painted);
    const text = painted.querySelector('.line-text')!;
    vi.spyOn(text, 'getBoundingClientRect').mockReturnValue({ left: 100, right: 400, top: 50, bottom: 80 } as DOMRect);
    const handOver = keepInputForApp(window, painted);
    const click = (x: number, y: number) => {
      const e = new MouseEvent('click', { bubbles: true, cancelable: true, clientX: x, clientY: y });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    // On the painted text it is kept; beside it, it passes.
    expect([click(150, 60), click(150, 200), click(90, 60)]).toEqual([true, false, false]);

    // The app draws the paragraph, but not under the point.
    document.getElementById('root')!.innerHTML =
      '<div class="line" data-block="b"><div class="line-text">Other</div></div><div class="line" data-block="a"><div class="line-text">Book the ferry</div></div>';
    const landed: { block: string | undefined; selected: number }[] = [];
    document.getElementById('root')!.addEventListener('click', (e) => {
      landed.push({ block: ((e.target as Element).closest('.line') as HTMLElement).dataset.block, selected: window.getSelection()!.rangeCount });
    });
    window.getSelection()!.collapse(document.querySelector('#root .line-text')!.firstChild!, 2);
    handOver();
    await vi.advanceTimersByTimeAsync(200);
    // Clicked with no selection, the app's line puts the caret at the end of its text.
    expect(landed).toEqual([{ block: 'a', selected: 0 }]);
    // Once handed over, clicks are the app's own.
    expect(click(150, 60)).toBe(false);
  });
});
