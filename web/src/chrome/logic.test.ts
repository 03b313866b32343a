import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import type { Route } from '../router/route';
import { classesInCss, classFamilyOf } from '../shared/design/classFamilies';
import { formatBytes, pageName, type PageNameSources } from './format';
import {
  barTitleShown,
  pageEntrance,
  pullHint,
  pullStep,
  sidebarButton,
  sidebarState,
  type PullInput,
  type PullState,
} from './frameLogic';
import { navModel, pluginName, type NavContribution, type NavModelInput } from './navModel';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [5_500_000, '5.2 MB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%s bytes read "%s"', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('pageName', () => {
  const sources: PageNameSources = {
    blockText: (id) => ({ a: '  A first line  \nsecond', empty: '   ', long: 'x'.repeat(40) })[id],
    lensLabel: (type) => (type === 'core.calendar' ? 'Calendar' : null),
    pageTitle: 'Open page',
    viewIntent: (id) => (id === 'v1' ? 'Books I lent' : null),
  };
  it.each<[Route, string]>([
    [{ name: 'block', id: 'a' }, 'A first line'],
    [{ name: 'block', id: 'empty' }, 'Note'],
    [{ name: 'block', id: 'missing' }, 'Note'],
    [{ name: 'block', id: 'long' }, `${'x'.repeat(27)}…`],
    [{ name: 'lens', type: 'core.calendar' }, 'Calendar'],
    [{ name: 'lens', type: 'unknown' }, 'Open page'],
    [{ name: 'view', id: 'v1' }, 'Books I lent'],
    [{ name: 'view', id: 'v2' }, 'Gather'],
    [{ name: 'stream' }, 'Notes'],
    [{ name: 'settings', path: ['about'] }, 'About'],
  ])('%j is "%s"', (route, name) => {
    expect(pageName(route, sources)).toBe(name);
  });

  it('falls back to "View" for a lens without label or page', () => {
    expect(pageName({ name: 'lens', type: 'x' }, { ...sources, pageTitle: null })).toBe('View');
  });
});

describe('the sidebar state', () => {
  it.each([
    // layout, nav, open, pinned -> overlay, shows, canToggle
    ['wide', true, true, false, false, true, true],
    ['wide', true, false, false, false, false, true],
    ['wide', false, true, false, false, false, false],
    ['medium', true, false, false, true, false, true],
    ['medium', true, true, false, true, true, true],
    ['medium', true, false, true, false, true, false],
    ['compact', true, true, false, false, false, false],
  ] as const)('%s nav=%s open=%s pinned=%s', (layout, hasNav, navOpen, navPinned, overlay, shows, canToggle) => {
    expect(sidebarState({ layout, hasNav, navOpen, navPinned })).toEqual({ overlay, shows, canToggle });
  });

  it('offers the sidebar button while closed, always in the medium layout, never on compact', () => {
    expect(sidebarButton('wide', true, false)).toEqual({ label: 'Show sidebar' });
    expect(sidebarButton('wide', true, true)).toBeNull();
    expect(sidebarButton('medium', true, true)).toEqual({ label: 'Show sidebar', expanded: true });
    expect(sidebarButton('medium', false, true)).toBeNull();
    expect(sidebarButton('compact', true, false)).toBeNull();
  });

  it.each([
    [false, 'visible', 'wide', false, false],
    [false, 'under', 'wide', false, true],
    [false, 'none', 'wide', false, true],
    [true, 'visible', 'medium', false, true],
    [true, 'none', 'compact', true, false],
    [false, 'under', 'compact', false, true],
  ] as const)('titleAlways=%s, page title %s, %s, leading=%s: bar title %s', (titleAlways, title, layout, hasLeading, shown) => {
    expect(barTitleShown({ titleAlways, title, layout, hasLeading })).toBe(shown);
  });
});

describe('pageEntrance', () => {
  it('simply shows when told not to animate, and on compact tab moves', () => {
    expect(pageEntrance({ motion: 'forward', layout: 'wide', reduced: false, animate: false }).initial).toBe(false);
    expect(pageEntrance({ motion: 'tab', layout: 'compact', reduced: false, animate: true }).initial).toBe(false);
  });
  it('fades without movement with reduced motion', () => {
    for (const motion of ['tab', 'forward', 'back'] as const) {
      for (const layout of ['compact', 'wide'] as const) {
        const e = pageEntrance({ motion, layout, reduced: true, animate: true });
        expect(e.initial).toEqual({ opacity: 0 });
        expect(e.animate).toEqual({ opacity: 1 });
      }
    }
  });
  it('slides on compact and rises elsewhere', () => {
    expect(pageEntrance({ motion: 'forward', layout: 'compact', reduced: false, animate: true }).initial).toEqual({ x: '100%' });
    expect(pageEntrance({ motion: 'back', layout: 'compact', reduced: false, animate: true }).initial).toEqual({
      x: '-25%',
      opacity: 0.6,
    });
    expect(pageEntrance({ motion: 'back', layout: 'medium', reduced: false, animate: true }).initial).toEqual({ opacity: 0, y: 6 });
    expect(pageEntrance({ motion: 'tab', layout: 'wide', reduced: false, animate: true }).initial).toEqual({ opacity: 0 });
  });
});

describe('the pull gesture', () => {
  const run = (inputs: PullInput[]) => {
    let state: PullState = { phase: 'idle' };
    const steps = inputs.map((input) => {
      const out = pullStep(state, input);
      state = out.state;
      return out;
    });
    return { state, steps };
  };
  const start = (atTop = true, touches = 1): PullInput => ({ type: 'start', x: 100, y: 100, touches, atTop });
  const move = (dx: number, dy: number, cancelable = true): PullInput => ({ type: 'move', x: 100 + dx, y: 100 + dy, cancelable });

  it('refreshes after a pull past 64 px and release', () => {
    const { steps } = run([start(), move(0, 3), move(1, 30), move(2, 70), { type: 'end' }]);
    expect(steps.map((s) => s.prevent)).toEqual([false, false, true, true, false]);
    expect(pullHint(steps[2].state, false)).toBe('Pull to refresh');
    expect(pullHint(steps[3].state, false)).toBe('Release to refresh');
    expect(steps[4].refresh).toBe(true);
  });

  it.each([
    ['a short pull', [start(), move(0, 40), { type: 'end' }]],
    ['a start below the top', [start(false), move(0, 80), { type: 'end' }]],
    ['two fingers', [start(true, 2), move(0, 80), { type: 'end' }]],
    ['a sideways move', [start(), move(30, 20), move(30, 90), { type: 'end' }]],
    ['an upward move', [start(), move(0, -20), move(0, 90), { type: 'end' }]],
    ['a move that cannot be cancelled', [start(), move(0, 20, false), move(0, 90), { type: 'end' }]],
  ] as [string, PullInput[]][])('does not refresh on %s', (_, inputs) => {
    const { steps } = run(inputs);
    expect(steps.some((s) => s.refresh)).toBe(false);
  });

  it('reads "Refreshing…" while busy', () => {
    expect(pullHint({ phase: 'idle' }, true)).toBe('Refreshing…');
    expect(pullHint({ phase: 'idle' }, false)).toBeNull();
  });
});

describe('navModel', () => {
  const c = (id: string, pluginId: string | null, nav = true, label = id): NavContribution => ({ id, label, pluginId, nav });
  const base = (over: Partial<NavModelInput>): NavModelInput => ({ contributions: [], pins: [], halves: [], ...over });

  it('maps pins to contributions, dropping unknown ids, and keeps their order', () => {
    const m = navModel(
      base({ contributions: [c('core.calendar', null), c('core.concepts', null)], pins: ['core.concepts', 'gone', 'core.calendar'] }),
    );
    expect(m.pinned.map((e) => e.id)).toEqual(['core.concepts', 'core.calendar']);
    expect(m.pinned[0].route).toEqual({ name: 'lens', type: 'core.concepts' });
    expect(m.sections).toEqual([]);
  });

  it('places a pinned sub-entry after its pinned parent and the parent\'s earlier sub-entries', () => {
    const m = navModel(
      base({
        contributions: [c('p/feed', 'p'), c('p/feed/r1', 'p', false), c('p/feed/r2', 'p', false), c('core.calendar', null)],
        pins: ['p/feed/r2', 'p/feed', 'core.calendar', 'p/feed/r1'],
      }),
    );
    expect(m.pinned.map((e) => [e.id, e.sub])).toEqual([
      ['p/feed', false],
      ['p/feed/r2', true],
      ['p/feed/r1', true],
      ['core.calendar', false],
    ]);
  });

  it('puts a pinned sub-entry of an unpinned parent in the parent\'s plugin section', () => {
    const m = navModel(base({ contributions: [c('p/feed', 'p'), c('p/feed/r1', 'p', false)], pins: ['p/feed/r1'] }));
    expect(m.pinned).toEqual([]);
    expect(m.sections).toHaveLength(1);
    expect(m.sections[0].items.map((e) => [e.id, e.sub])).toEqual([
      ['p/feed', false],
      ['p/feed/r1', true],
    ]);
    expect(m.sections[0].title).toBeNull();
  });

  it('titles a plugin section with more than one top-level item, sorts by name, puts interface halves first', () => {
    const m = navModel(
      base({
        contributions: [c('z/a', 'z'), c('z/b', 'z'), c('a/one', 'a'), c('h/x', 'h', false)],
        halves: [
          {
            pluginId: 'h',
            entry: { id: 'h', label: 'Half', route: { name: 'plugins', tab: 'space', pluginId: 'h', sub: null } },
            items: [
              { id: 'h/1', label: 'One', route: { name: 'lens', type: 'h/1' } },
              { id: 'h/2', label: 'Two', route: { name: 'lens', type: 'h/2' } },
            ],
          },
        ],
        listingName: (id) => (id === 'z' ? 'Alpha plugin' : null),
      }),
    );
    expect(m.sections.map((s) => [s.pluginId, s.title, s.items.length])).toEqual([
      ['h', null, 3],
      ['a', null, 1],
      ['z', 'Alpha plugin', 2],
    ]);
    expect(m.sections[0].items.map((e) => e.sub)).toEqual([false, true, true]);
  });

  it('leaves out contributions that do not ask for navigation and sections without items', () => {
    const m = navModel(base({ contributions: [c('q/quiet', 'q', false)] }));
    expect(m).toEqual({ pinned: [], sections: [] });
  });

  it('names plugins by listing, then built-in half, then label, then id', () => {
    const names = { listingName: (id: string) => (id === 'l' ? 'Listed' : null), halfName: (id: string) => (id === 'h' ? 'Half' : null) };
    expect(pluginName('l', names, 'Label')).toBe('Listed');
    expect(pluginName('h', names, 'Label')).toBe('Half');
    expect(pluginName('x', names, 'Label')).toBe('Label');
    expect(pluginName('x', names)).toBe('x');
    expect(pluginName(null, names)).toBe('Tovrin');
  });
});

describe('the chrome style sheet', () => {
  it('names only classes of a registered family', () => {
    const css = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), 'chrome.css'), 'utf8');
    const classes = [...classesInCss(css)];
    expect(classes.length).toBeGreaterThan(30);
    expect(classes.filter((name) => classFamilyOf(name) === null)).toEqual([]);
  });
});
