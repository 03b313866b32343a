// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { act } from 'react';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import { NotePage } from '../notes/NotePage';
import { OutlineTree } from './OutlineTree';
import type { AppStore } from '../store/appStore';
import { block, fakeClockEachTest, storeWith, T0 } from './testStore';
import { drawnRuns, findKey, outlineRows, RowHeights, type OutlineRow } from './outlineRows';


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
    const pick = choices(7);
    const next = (n: number) => (pick.next().value as number) % n;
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
    ];
    for (let step = 0; step < 240; step++) {
      const ids = [...store.blocks.keys()];
      edits[next(edits.length)](ids[next(ids.length)]);
      // A view of the same store that has no rows kept from before builds every row anew.
      const unkept = Object.create(store) as AppStore;
      expect(outlineRows(store, sections()).map(token)).toEqual(outlineRows(unkept, sections()).map(token));
      if (step % 20 !== 0) continue;
      // A store loaded from the same blocks (and the same stored collapsing and plugin modes) builds everything anew.
      const fresh = await storeWith([...store.blocks.values()]);
      for (const parent of [null, ...store.blocks.keys()]) {
        const kept = store.children(parent);
        expect(kept.map((b) => b.id)).toEqual(fresh.children(parent).map((b) => b.id));
        // The lists hold the blocks as they are now, not as they were when placed.
        kept.forEach((b) => expect(b).toBe(store.blocks.get(b.id)));
      }
    }
  }, 30_000);
});
