// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import { NotePage } from '../notes/NotePage';
import { OutlineTree } from './OutlineTree';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import { block, fakeClockEachTest, storeWith, T0 } from './testStore';
import {
  drawnRuns,
  findKey,
  finishRows,
  KeptRows,
  outlineRows,
  RowHeights,
  type OutlineRow,
  type OutlineSection,
} from './outlineRows';
import { logFor, type IdLog } from '../store/model/idLog';


fakeClockEachTest(T0, cleanup);

const plugin = (id: string, parent: string, maker = 'x.tags') =>
  block(id, { parent_id: parent, made_by: maker, made_by_label: 'Tagger', author: maker });

// Two notes and a plugin home: nesting, a collapsed line, plugin blocks to fold, and a home with 12 blocks.
const MIXED = [
  block('a'),
  block('a1', { parent_id: 'a' }),
  block('a11', { parent_id: 'a1' }),
  block('a12', { parent_id: 'a1' }),
  block('a2', { parent_id: 'a' }),
  block('a21', { parent_id: 'a2' }),
  plugin('ap', 'a'),
  plugin('aq', 'a'),
  block('b'),
  plugin('b1', 'b', 'y.other'),
  block('b2', { parent_id: 'b' }),
  block('bh_t', { made_by: 'x.t', made_by_label: 'Tasks' }),
  ...Array.from({ length: 12 }, (_, i) =>
    block(`t${String(i).padStart(2, '0')}`, { parent_id: 'bh_t', made_by: 'x.t', author: 'x.t', created_at: T0 + i }),
  ),
  block('t03x', { parent_id: 't03' }),
];

/** A row as a token that the nested tree's elements can be compared with. */
const token = (r: OutlineRow) =>
  r.kind === 'head' ? `head ${r.section}` : r.kind === 'fold' ? `fold ${r.label} ${r.count} @${r.depth}` : `${r.kind} ${'id' in r ? r.id : ''} @${r.depth}`;

/** The same tokens read from what the nested outline tree drew. */
function treeTokens(): string[] {
  return $$('.line, .home-all').map((el) => {
    const depth = (() => {
      let n = 0;
      for (let at = el.parentElement; at; at = at.parentElement) if (at.classList.contains('children')) n++;
      return n;
    })();
    if (el.classList.contains('home-all')) return `home-all ${el.closest('.tree.home')?.querySelector('.home-row')?.getAttribute('data-block')} @${depth}`;
    if (el.classList.contains('plugin-fold')) {
      const [, count, label] = /^(\d+) from (.*)$/.exec(el.textContent ?? '') ?? [];
      return `fold ${label} ${count} @${depth}`;
    }
    return `${el.classList.contains('home-row') ? 'home' : 'line'} ${el.getAttribute('data-block')} @${depth}`;
  });
}

describe('the rows of an outline', () => {
  it.each([
    ['everything shown', () => {}],
    ['a line collapsed, plugin blocks folded, the home open', (s: AppStore) => {
      s.setCollapsed('a1', true);
      s.setPluginBlocksMode('x.tags', 'fold');
      s.setHomeOpen('bh_t', true);
    }],
    ['plugin blocks hidden, one fold opened', (s: AppStore) => {
      s.setPluginBlocksMode('y.other', 'hide');
      s.setPluginBlocksMode('x.tags', 'fold');
      s.toggleFold('a', 'x.tags');
      s.setHomeOpen('bh_t', true);
      s.setCollapsed('t03', true);
    }],
  ])('are the lines the nested tree draws, in its order and depth: %s', async (_, arrange) => {
    const store = await storeWith(MIXED);
    arrange(store);
    const rows = outlineRows(store, [{ key: 'all', head: false, ids: ['a', 'b', 'bh_t'] }]);
    render(
      <>
        {['a', 'b', 'bh_t'].map((id) => (
          <OutlineTree key={id} store={store} id={id} />
        ))}
      </>,
    );
    expect(rows.map(token)).toEqual(treeTokens());
  });

  it('head every section that has a heading, mark where a section starts, and skip missing blocks', async () => {
    const store = await storeWith([block('n'), block('c1', { parent_id: 'n' }), block('c2', { parent_id: 'n' })]);
    store.setPluginBlocksMode('x.tags', 'fold');
    const rows = outlineRows(store, [
      { key: 'e1', head: false, ids: ['c1', 'gone'] },
      { key: 'e2', head: true, ids: ['c2'] },
      { key: 'folded', head: false, ids: [], folds: { parent: 'n', groups: [{ plugin: 'x.tags', label: 'Tagger', count: 3 }] } },
    ]);
    expect(rows.map((r) => [r.key, r.gap])).toEqual([
      ['l:c1', false],
      ['s:e2', true],
      ['l:c2', false],
      ['f:n|x.tags', true],
    ]);
  });

  it('list a home with at most ten blocks without the link to all of them', async () => {
    const kids = Array.from({ length: 10 }, (_, i) => block(`k${i}`, { parent_id: 'bh_t', created_at: T0 + i }));
    const store = await storeWith([block('bh_t', { made_by: 'x.t' }), ...kids]);
    store.setHomeOpen('bh_t', true);
    const rows = outlineRows(store, [{ key: 's', head: false, ids: ['bh_t'] }]);
    expect(rows.map((r) => r.kind)).toEqual(['home', ...Array(10).fill('line')]);
  });
});

describe('row heights', () => {
  it('estimate unmeasured rows from the measured ones and find rows by position', () => {
    const h = new RowHeights(30);
    h.setKeys(['a', 'b', 'c', 'd']);
    expect([h.offset(0), h.offset(2), h.totalHeight()]).toEqual([0, 60, 120]);
    expect(h.set('a', 50)).toBe(true);
    expect(h.set('a', 50.2)).toBe(false);
    // Not laid out is no measurement.
    expect(h.set('b', 0)).toBe(false);
    // Unmeasured rows now take the mean of the measured ones.
    expect([h.offset(1), h.totalHeight()]).toEqual([50, 200]);
    h.set('b', 10);
    expect(h.estimate()).toBe(30);
    expect([h.indexAt(0), h.indexAt(49), h.indexAt(50), h.indexAt(59), h.indexAt(60), h.indexAt(1e6)]).toEqual([0, 0, 1, 1, 2, 3]);
    expect(h.range(55, 95)).toEqual({ start: 1, end: 4 });
    expect(h.range(-500, -100)).toEqual({ start: 0, end: 1 });
    // New keys keep what was measured under the same key.
    h.setKeys(['x', 'b', 'a']);
    expect([h.offset(1), h.offset(2), h.totalHeight()]).toEqual([30, 40, 90]);
  });
  it.each([
    ['a row put in', 'abcdefgh', 'abcXdefgh'],
    ['a row taken out', 'abcdefgh', 'abcefgh'],
    ['rows replaced at the start', 'abcdefgh', 'XYcdefgh'],
    ['rows added at the end', 'abcdefgh', 'abcdefghXY'],
    ['a measured row moved', 'abcdefgh', 'abdcefgh'],
    ['every row another', 'abcdefgh', 'STUVWXYZ'],
  ])('keep the measured heights when the rows change: %s', (_, from, to) => {
    const heights: Record<string, number> = { a: 10, b: 20, c: 30, d: 40, f: 60, X: 5, Z: 7 };
    const measure = (h: RowHeights, keys: string[]) => {
      keys.forEach((k, i) => heights[k] !== undefined && h.set(k, heights[k], i));
    };
    // Measured as the rows are drawn: X and Z earlier, then the rows of `from`.
    const kept = new RowHeights(25);
    for (const keys of [['X', 'Z'], [...from]]) {
      kept.setKeys(keys);
      kept.offset(0);
      measure(kept, keys);
    }
    kept.offset(0);
    kept.setKeys([...to]);
    kept.offset(0);
    // A measurement of the last row changes the estimate of every unmeasured row above it.
    const last = to[to.length - 1];
    kept.set(last, 99, to.length - 1);
    const fresh = new RowHeights(25);
    fresh.setKeys([...to]);
    measure(fresh, [...from, 'X', 'Z']);
    fresh.set(last, 99);
    const offsets = (h: RowHeights) => Array.from({ length: to.length + 1 }, (_, i) => h.offset(i));
    expect(offsets(kept)).toEqual(offsets(fresh));
  });
});

describe('drawn runs', () => {
  it.each([
    ['the window alone', 10, 20, [], [[10, 20]]],
    ['pins inside the window change nothing', 10, 20, [12, 19], [[10, 20]]],
    ['a pin above and one below', 10, 20, [3, 40], [[3, 4], [10, 20], [40, 41]]],
    ['a pin next to the window joins it', 10, 20, [20, 9], [[9, 21]]],
    ['the same pin twice', 10, 20, [40, 40], [[10, 20], [40, 41]]],
    ['an empty window with a pin', 0, 0, [7], [[7, 8]]],
  ])('%s', (_, start, end, pins, want) => {
    expect(drawnRuns(start, end, pins).map((r) => [r.from, r.to])).toEqual(want);
  });
});

describe('finding a row by key', () => {
  it.each([
    ['at the hint', 2, 2],
    ['moved down by an insert above', 1, 2],
    ['far from the hint', 4, 0],
    ['with a hint past the end', 99, 2],
  ])('%s', (_, hint, want) => {
    expect(findKey(['a', 'b', 'c', 'd', 'e'], ['a', 'b', 'c', 'd', 'e'][want], hint)).toBe(want);
  });
  it('says -1 for a missing key', () => expect(findKey(['a', 'b'], 'z', 1)).toBe(-1));
});

describe('the windowed note page', () => {
  const LONG = [block('n'), ...Array.from({ length: 3000 }, (_, i) => block(`c${String(i).padStart(4, '0')}`, { parent_id: 'n' }))];
  const drawnIds = () => $$('.thread-body .line[data-block]').map((el) => el.getAttribute('data-block'));

  it('draws a window of the lines, and always the jumped-to and the edited line, wherever they are', async () => {
    const store = await storeWith(LONG);
    store.applyRoute({ name: 'block', id: 'n' });
    render(<NotePage store={store} id="n" />);
    const first = drawnIds();
    expect(first.length).toBeGreaterThan(10);
    expect(first.length).toBeLessThan(200);
    expect(first.slice(0, 2)).toEqual(['c0000', 'c0001']);

    act(() => store.jump('c2500'));
    expect(drawnIds()).toContain('c2500');
    expect($('.line[data-block="c2500"]').classList.contains('flash')).toBe(true);

    act(() => store.edit('c2900', 'end'));
    const area = $<HTMLTextAreaElement>('textarea.editor');
    expect(area.getAttribute('data-block-id')).toBe('c2900');
    expect(document.activeElement).toBe(area);
    // The drawn lines are still the window and the lines asked for, in the outline's order.
    const now = drawnIds();
    expect(now.length).toBeLessThan(first.length + 3);
    expect(now).toEqual([...now].sort());
    // Rendering a 3,000-line note in the DOM emulation takes seconds on a busy machine; the point is what is drawn.
  }, 30_000);

  it('measures its drawn rows again when a web font arrives, so that the rows not drawn are estimated anew', async () => {
    let rowHeight = 20;
    const box = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const height = this.classList.contains('outline-row') ? rowHeight : 0;
      return { top: 0, bottom: height, left: 0, right: 0, width: 0, height, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    const fonts = new EventTarget();
    Object.defineProperty(document, 'fonts', { value: fonts, configurable: true });
    try {
      const store = await storeWith(LONG.slice(0, 400));
      store.applyRoute({ name: 'block', id: 'n' });
      render(<NotePage store={store} id="n" />);
      const rest = () => {
        const spacers = $$<HTMLElement>('.thread-body > .outline-spacer');
        return parseFloat(spacers[spacers.length - 1].style.height);
      };
      // The rows below the drawn ones, each estimated as tall as the drawn ones were measured.
      const below = () => Number($('.thread-body').dataset.rows) - $$('.thread-body > .outline-row').length;
      expect(rest()).toBe(below() * 20);
      // The text font arrives: every line is taller.
      rowHeight = 30;
      act(() => void fonts.dispatchEvent(new Event('loadingdone')));
      expect(rest()).toBe(below() * 30);
    } finally {
      box.mockRestore();
      delete (document as { fonts?: unknown }).fonts;
    }
  }, 30_000);
  it('leaves its rows unmeasured on a change of the store that draws no other rows, and measures them on one that does', async () => {
    const measured: Element[] = [];
    const box = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      if (this.classList.contains('outline-row')) measured.push(this);
      return { top: 0, bottom: 20, left: 0, right: 0, width: 0, height: 20, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    try {
      const store = await storeWith(LONG.slice(0, 400));
      store.applyRoute({ name: 'block', id: 'n' });
      render(<NotePage store={store} id="n" />);
      // A save's answer, the sync status, a toast: the store changed, the outline did not. Measuring the rows again
      // would lay out the page in the middle of the person's typing.
      measured.length = 0;
      act(() => store.changed());
      expect(measured).toHaveLength(0);
      act(() => void store.appendChild('n', 'one more line'));
      expect(measured.length).toBeGreaterThan(0);
    } finally {
      box.mockRestore();
    }
  }, 30_000);
});

describe('the tree kept edit by edit', () => {
  // A fixed sequence of pseudo-random edits (a small linear congruential generator, so every run is the same).
  function* choices(seed: number) {
    let x = seed;
    for (;;) {
      x = (x * 1103515245 + 12345) % 2147483648;
      yield x;
    }
  }

  it('reads the same children and draws the same rows as a store that builds them afresh', async () => {
    const store = await storeWith(MIXED);
    const sections = () => [{ key: 'all', head: false, ids: store.children(null).map((b) => b.id) }];
    outlineRows(store, sections());
    // A note's page: its entries' own lists, which change in place.
    const pageSections = (s: AppStore, note: string): OutlineSection[] =>
      s.entriesOf(note).filter((g) => g.ids.length > 0).map((g, i) => ({ key: `${g.key}-${i}`, head: i > 0, ids: g.ids }));
    const pages = new Map<string, KeptRows>();
    const pick = choices(7);
    const next = (n: number) => (pick.next().value as number) % n;
    const reads = choices(11);
    const edits: ((id: string) => void)[] = [
      (id) => void store.createAfter(id, 'after'),
      (id) => void store.createBefore(id, ''),
      (id) => void store.createFirstChild(id, 'first'),
      (id) => store.indent(id),
      (id) => store.outdent(id),
      (id) => store.shift(id, next(2) === 0 ? 1 : -1),
      (id) => store.setText(id, `typed ${next(100)}`),
      (id) => store.setCollapsed(id, !store.isCollapsed(id)),
      (id) => store.remove(id),
      () => store.setPluginBlocksMode('x.tags', (['show', 'fold', 'hide'] as const)[next(3)]),
      (id) => {
        // The server's answer for a block: it comes back with its session and the plugin fields set to null.
        const b = store.blocks.get(id)!;
        store.blocks.set(id, { ...b, session_id: 's1', made_by: b.made_by ?? null, made_by_label: b.made_by_label ?? null });
      },
      (id) => {
        // An older version of a block comes back (a restore, another device's edit): its time goes down.
        const b = store.blocks.get(id)!;
        store.blocks.set(id, { ...b, text: `${b.text} (older)`, updated_at: b.created_at });
      },
    ];
    for (let step = 0; step < 240; step++) {
      const ids = [...store.blocks.keys()];
      vi.setSystemTime(T0 + 60_000 * (step + 1));
      edits[next(edits.length)](ids[next(ids.length)]);
      // A view of the same store that has no rows kept from before builds every row anew.
      const unkept = Object.create(store) as AppStore;
      expect(outlineRows(store, sections()).map(token)).toEqual(outlineRows(unkept, sections()).map(token));
      // Each note's latest activity, kept edit by edit, is what a walk of the whole note finds.
      for (const note of store.children(null)) expect(store.lastActivityAt(note.id)).toBe(store.activity(note.id)?.at);
      // Entries read now and then, so that a patch replays one change or several; each note's page follows them.
      if ((reads.next().value as number) % 3 === 0) {
        for (const note of store.children(null)) {
          let kept = pages.get(note.id);
          if (!kept) pages.set(note.id, (kept = new KeptRows()));
          expect(outlineRows(store, pageSections(store, note.id), kept).map(token)).toEqual(
            outlineRows(unkept, pageSections(store, note.id).map((s) => ({ ...s, ids: [...s.ids] }))).map(token),
          );
        }
      }
      if (step % 20 !== 0) continue;
      // A store loaded from the same blocks (and the same stored collapsing and plugin modes) builds everything anew.
      const fresh = await storeWith([...store.blocks.values()]);
      expect(outlineRows(store, sections()).map(token)).toEqual(outlineRows(fresh, sections()).map(token));
      for (const note of store.children(null)) expect(store.entriesOf(note.id)).toEqual(fresh.entriesOf(note.id));
      for (const parent of [null, ...store.blocks.keys()]) {
        const kept = store.children(parent);
        expect(kept.map((b) => b.id)).toEqual(fresh.children(parent).map((b) => b.id));
        // The lists hold the blocks as they are now, not as they were when placed.
        kept.forEach((b) => expect(b).toBe(store.blocks.get(b.id)));
      }
    }
    // The pages were mostly patched, not built afresh.
    const pageKept = [...pages.values()];
    expect(pageKept.reduce((n, k) => n + k.patched, 0)).toBeGreaterThan(pageKept.reduce((n, k) => n + k.built, 0));
  }, 30_000);
});

describe("a parent's shown children, kept edit by edit", () => {
  it('fold a line a plugin takes over in its place, and show it again once no plugin made it', async () => {
    const store = await storeWith(MIXED);
    store.setPluginBlocksMode('x.tags', 'fold');
    const shown = (s: AppStore, id: string) => {
      const { shown: lines, folded } = s.shownChildren(id);
      return [lines.map((b) => b.id), folded];
    };
    for (const made_by of ['x.tags', null]) {
      const b = store.blocks.get('a11')!;
      store.blocks.set('a11', { ...b, made_by, author: made_by });
      const fresh = await storeWith([...store.blocks.values()]);
      expect(shown(store, 'a1')).toEqual(shown(fresh, 'a1'));
    }
    expect(shown(store, 'a1')).toEqual([['a11', 'a12'], []]);
  });
});

describe('rows patched after an edit', () => {
  // A note in three entries, the second and third starting with a collapsed-able nested line, then a fold row.
  const NOTE = [
    block('n'),
    block('c1', { parent_id: 'n', entry_id: 'e1' }),
    block('c11', { parent_id: 'c1', entry_id: 'e1' }),
    block('c12', { parent_id: 'c1', entry_id: 'e1' }),
    block('c2', { parent_id: 'n', entry_id: 'e1' }),
    block('c3', { parent_id: 'n', entry_id: 'e2' }),
    block('c31', { parent_id: 'c3', entry_id: 'e2' }),
    block('c4', { parent_id: 'n', entry_id: 'e2' }),
    block('c5', { parent_id: 'n', entry_id: 'e3' }),
    block('c6', { parent_id: 'n', entry_id: 'e3' }),
  ];
  // As the note page draws them: the entries, the second without a heading (its first row carries the gap), then
  // a section of folded plugin groups. The entries' own lists change in place (their changes are logged); copies
  // are new lists at every read, compared with the lists the rows were made from.
  const sectionsFrom = (copy: boolean) => (s: AppStore): OutlineSection[] => [
    ...s
      .entriesOf('n')
      .filter((g) => g.ids.length > 0)
      .map((g, i) => ({ key: `${g.key}-${i}`, head: i >= 2, ids: copy ? [...g.ids] : g.ids })),
    { key: 'folded', head: false, ids: [], folds: { parent: 'n', groups: [{ plugin: 'x.tags', label: 'Tagger', count: 2 }] } },
  ];
  const sectionsOf = sectionsFrom(false);

  describe.each([
    ['the entries\' own lists', false],
    ['copies of the lists', true],
  ])('from %s', (_, copy) => {
    const sectionsOf = sectionsFrom(copy);
    it.each<[string, (s: AppStore) => void]>([
      ['Enter after a top-level line', (s) => void s.createAfter('c2', 'new')],
      ['Enter after the last line of an entry', (s) => void s.createAfter('c4', 'new')],
      ['Enter in a nested line', (s) => void s.createAfter('c11', 'new')],
      ['a first child', (s) => void s.createFirstChild('c4', 'new')],
      ['deleting a line with children', (s) => s.remove('c1')],
      ['deleting the first line of the entry that carries the gap', (s) => s.remove('c3')],
      ['deleting a nested line', (s) => s.remove('c31')],
      ['indenting a line', (s) => s.indent('c2')],
      ['indenting the first line of an entry under the line before it', (s) => s.indent('c3')],
      ['outdenting a nested line', (s) => s.outdent('c11')],
      ['moving a line up in its entry', (s) => s.shift('c4', -1)],
      ['moving a nested line under another entry\'s line', (s) => s.move('c12', 'c4', 'a0')],
      ['collapsing a line', (s) => s.setCollapsed('c3', true)],
      ['expanding a line', (s) => s.setCollapsed('c1', false)],
      ['typing', (s) => s.setText('c2', 'typed')],
      ['a line put before another that gains a child at once', (s) => {
        s.createBefore('c4', 'new');
        s.createFirstChild('c4', 'kid');
      }],
    ])('%s: the patched rows are the rows built afresh', async (_, edit) => {
      const store = await storeWith(NOTE);
      store.setCollapsed('c1', true);
      const kept = new KeptRows();
      // The rows change in place: what they were is a copy.
      const before = [...outlineRows(store, sectionsOf(store), kept)];
      const version = kept.version;
      // Row heights measured before the edit (every other row), to be carried over by the changes the rows list.
      const heights = new RowHeights(25);
      heights.setKeys(before.map((r) => r.key));
      before.forEach((r, i) => i % 2 === 0 && heights.set(r.key, 10 + i, i));
      heights.offset(0);
      edit(store);
      const after = outlineRows(store, sectionsOf(store), kept);
      // A view of the same store that has no rows kept from before builds every row anew.
      expect(after).toEqual(outlineRows(Object.create(store) as AppStore, sectionsOf(store)));
      expect([kept.built, kept.patched]).toEqual([1, 1]);
      // Rows the edit did not touch are the same objects, so that their lines are not drawn again.
      const untouched = before.filter((r) => r.kind === 'line' && r.id === 'c6');
      expect(after.filter((r) => untouched.includes(r))).toHaveLength(1);
      // Following the listed changes gives the heights of the new rows as if set afresh.
      for (const c of kept.changesSince(version)!) heights.splice(c.at, c.removed, c.added.map((r) => r.key));
      const fresh = new RowHeights(25);
      fresh.setKeys(after.map((r) => r.key));
      before.forEach((r, i) => i % 2 === 0 && fresh.set(r.key, 10 + i));
      const offsets = (h: RowHeights) => Array.from({ length: after.length + 1 }, (_, i) => h.offset(i));
      expect(heights.keyList()).toEqual(after.map((r) => r.key));
      expect(offsets(heights)).toEqual(offsets(fresh));
    });
  });

  it.each<[string, (lines: string[], log: IdLog) => readonly string[]]>([
    ['changed in place and noted, then given as another list', (lines, log) => {
      lines.push('c4');
      log.note({ at: 2, removed: [], added: ['c4'] });
      return ['c1', 'c2', 'c4'];
    }],
    ['changed in place more often than its log keeps', (lines, log) => {
      for (let i = 0; i < 40; i++) {
        if (i % 2 === 0) lines.push('c4');
        else lines.pop();
        log.note(i % 2 === 0 ? { at: 2, removed: [], added: ['c4'] } : { at: 2, removed: ['c4'], added: [] });
      }
      lines.push('c4');
      log.note({ at: 2, removed: [], added: ['c4'] });
      return lines;
    }],
  ])('build afresh when what a list was is lost: %s', async (_, change) => {
    const store = await storeWith(NOTE);
    const kept = new KeptRows();
    const lines = ['c1', 'c2'];
    const log = logFor(lines);
    outlineRows(store, [{ key: 'one', head: false, ids: lines }], kept);
    const rows = outlineRows(store, [{ key: 'one', head: false, ids: change(lines, log) }], kept);
    expect(rows.map(token)).toEqual(['line c1 @0', 'line c11 @1', 'line c12 @1', 'line c2 @0', 'line c4 @0']);
    expect([kept.built, kept.patched]).toEqual([2, 0]);
  });

  it('keep the same rows when nothing drawn changed, and build afresh when the sections are others', async () => {
    const store = await storeWith(NOTE);
    const kept = new KeptRows();
    const first = outlineRows(store, sectionsOf(store), kept);
    const version = kept.version;
    store.setText('c2', 'typed');
    expect(outlineRows(store, sectionsOf(store), kept)).toBe(first);
    expect(kept.version).toBe(version);
    outlineRows(store, [{ key: 'other', head: false, ids: ['c5', 'c6'] }], kept);
    expect([kept.built, kept.patched]).toEqual([2, 1]);
  });
});

describe('rows drawn first in part', () => {
  // Three sections, the second with a heading: a note with nesting and folded plugin blocks, a note and an open home,
  // and a line drawn on its own.
  const SECTIONS: OutlineSection[] = [
    { key: 'one', head: false, ids: ['a'] },
    { key: 'two', head: true, ids: ['b', 'bh_t'] },
    { key: 'three', head: false, ids: ['a21'] },
  ];
  const arranged = async () => {
    const store = await storeWith(MIXED);
    store.setHomeOpen('bh_t', true);
    store.setPluginBlocksMode('x.tags', 'fold');
    return store;
  };
  const whole = (store: AppStore) => outlineRows(Object.create(store) as AppStore, SECTIONS).map((r) => ({ ...r }));

  it.each([1, 2, 7, 13, 100])(
    'the first %i rows and the rest added step by step are the rows drawn at once, as their changes tell',
    async (first) => {
      const store = await arranged();
      const all = whole(store);
      const kept = new KeptRows();
      const rows = outlineRows(store, SECTIONS, kept, first);
      // Whole subtrees of the sections' lines at a time: at least the rows asked for, and the rows drawn at once.
      expect(rows.length).toBeGreaterThanOrEqual(Math.min(all.length, first));
      expect(rows.map(token)).toEqual(all.slice(0, rows.length).map(token));
      // A reader that copied the first rows and follows the listed changes.
      const follower = rows.map((r) => ({ ...r }));
      let version = kept.version;
      const follow = () => {
        for (const c of kept.changesSince(version) ?? []) follower.splice(c.at, c.removed, ...c.added.map((r) => ({ ...r })));
        version = kept.version;
      };
      for (let steps = 0; finishRows(store, kept, 2); steps++) {
        follow();
        expect(steps).toBeLessThan(all.length);
      }
      follow();
      expect(kept.unfinished).toBeNull();
      expect(kept.rows).toEqual(all);
      expect(follower).toEqual(all);
      // Finished, they are patched after an edit like rows drawn at once.
      store.createAfter('b', 'new');
      expect(outlineRows(store, SECTIONS, kept).map(token)).toEqual(whole(store).map(token));
      expect(kept.patched).toBe(1);
    },
  );

  it('are drawn again in part after an edit made before the rest came, and drawn whole when every row is asked for', async () => {
    const store = await arranged();
    const kept = new KeptRows();
    outlineRows(store, SECTIONS, kept, 3);
    store.createFirstChild('a', 'new first');
    // The step that was to follow finds the tree changed and leaves the rows to be drawn again.
    expect(finishRows(store, kept, 100)).toBe(false);
    const again = outlineRows(store, SECTIONS, kept, 3);
    expect(again.map(token)).toEqual(whole(store).slice(0, again.length).map(token));
    expect(again.length).toBeLessThan(whole(store).length);
    expect(outlineRows(store, SECTIONS, kept).map(token)).toEqual(whole(store).map(token));
    expect([kept.built, kept.patched, kept.unfinished]).toEqual([2, 0, null]);
  });
});

describe("a note's latest activity, kept edit by edit", () => {
  const at = (minutes: number) => T0 + minutes * 60_000;
  // Two notes; in each the newest work is deep down (p21 at 30 minutes, q11 at 40).
  const NOTES = [
    block('p', { created_at: at(0), updated_at: at(0) }),
    block('p1', { parent_id: 'p', created_at: at(10), updated_at: at(20) }),
    block('p2', { parent_id: 'p', created_at: at(5), updated_at: at(5) }),
    block('p21', { parent_id: 'p2', created_at: at(30), updated_at: at(30) }),
    block('q', { created_at: at(1), updated_at: at(1) }),
    block('q1', { parent_id: 'q', created_at: at(2), updated_at: at(2) }),
    block('q11', { parent_id: 'q1', created_at: at(40), updated_at: at(40) }),
  ];

  it.each<[string, (s: AppStore) => void]>([
    ['typing in a line', (s) => s.setText('p1', 'typed')],
    ['a new line', (s) => void s.createAfter('p1', 'new')],
    ['the newest line deleted', (s) => s.remove('p21')],
    ["an older version of the newest line", (s) => s.blocks.set('p21', { ...s.blocks.get('p21')!, updated_at: at(0), created_at: at(0) })],
    ['the newest line moved to the other note', (s) => s.move('p21', 'q', 'a0')],
    ['a line with newer work under it moved in from the other note', (s) => s.move('q1', 'p', 'a0')],
    ["a plugin's newer line", (s) => s.blocks.set('x', block('x', { parent_id: 'p', created_at: at(90), updated_at: at(90), made_by: 'x.t', author: 'x.t' }))],
    ['the newest line made by a plugin', (s) => s.blocks.set('p21', { ...s.blocks.get('p21')!, author: 'x.t', made_by: 'x.t' })],
  ])('%s', async (_, edit) => {
    const store = await storeWith(NOTES);
    expect([store.lastActivityAt('p'), store.lastActivityAt('q')]).toEqual([at(30), at(40)]);
    vi.setSystemTime(at(60));
    edit(store);
    expect([store.lastActivityAt('p'), store.lastActivityAt('q')]).toEqual([store.activity('p')?.at, store.activity('q')?.at]);
  });
});

describe("a note's entries, kept edit by edit", () => {
  // Entries e1, e2, e1 again, then a line of no entry written in the note's session (it joins the note's entry).
  const NOTE = [
    block('n', { session_id: 's0' }),
    block('c1', { parent_id: 'n', entry_id: 'e1' }),
    block('c2', { parent_id: 'n', entry_id: 'e1' }),
    block('c3', { parent_id: 'n', entry_id: 'e2', created_at: T0 + 5 }),
    block('c4', { parent_id: 'n', entry_id: 'e1' }),
    block('c5', { parent_id: 'n', session_id: 's0' }),
  ];
  const entry = (s: AppStore, id: string, fields: Partial<Block>) => s.blocks.set(id, { ...s.blocks.get(id)!, ...fields });

  it.each<[string, (s: AppStore) => void]>([
    ['Enter inside an entry', (s) => void s.createAfter('c1', 'new')],
    ['Enter at the end of an entry', (s) => void s.createAfter('c3', 'new')],
    ['a line before the first one', (s) => void s.createBefore('c1', 'new')],
    ['deleting a line', (s) => s.remove('c2')],
    ['deleting the only line of an entry: its neighbours join', (s) => s.remove('c3')],
    ['moving a line into another entry', (s) => s.shift('c2', 1)],
    ["a line's entry changing", (s) => entry(s, 'c2', { entry_id: 'e2' })],
    ["the time of an entry's first line changing", (s) => entry(s, 'c3', { created_at: T0 + 9 })],
    ['typing', (s) => s.setText('c4', 'typed')],
    ['a line of no entry after the note\'s session line', (s) => void s.createAfter('c5', 'new')],
    ['several edits before the next read', (s) => {
      s.createAfter('c1', 'new');
      s.remove('c4');
      entry(s, 'c5', { created_at: T0 + 1 });
      s.createAfter('c3', 'new');
    }],
    ["the note's text rewritten, then Enter", (s) => {
      s.setText('n', 'title');
      s.createAfter('c2', 'new');
    }],
  ])('%s: the groups are those built afresh', async (_, edit) => {
    const store = await storeWith(NOTE);
    store.entriesOf('n');
    edit(store);
    expect(store.entriesOf('n')).toEqual((await storeWith([...store.blocks.values()])).entriesOf('n'));
  });

  it('leave the groups an edit did not reach as they were', async () => {
    const store = await storeWith(NOTE);
    const before = store.entriesOf('n');
    store.createAfter('c1', 'new');
    const after = store.entriesOf('n');
    expect(after[1].ids).toHaveLength(3);
    expect([after[0], ...after.slice(2)]).toEqual([before[0], ...before.slice(2)]);
    after.forEach((group, i) => i !== 1 && expect(group).toBe(before[i]));
  });
});
