import { describe, expect, it } from 'vitest';
import { Navigation, type HistoryLike, type TransitionFlags } from './navigation';
import { pluginsRoute, type Route } from './route';

function fakeHistory(state: unknown = null): HistoryLike & { state: unknown } {
  const h = {
    state,
    replaceState(data: unknown) {
      h.state = data;
    },
  };
  return h;
}

const flags = (f: Partial<TransitionFlags> = {}): TransitionFlags => ({
  returning: false,
  traversal: null,
  tab: false,
  replacing: false,
  ...f,
});

describe('history index', () => {
  it('numbers new entries, keeps their other state, and tells back from forward', () => {
    const nav = new Navigation();
    const h = fakeHistory({ other: 1 });
    expect(nav.enterHistory(h)).toBeNull();
    expect(h.state).toEqual({ other: 1, tovrinRouteIndex: 1 });
    h.state = null;
    expect(nav.enterHistory(h)).toBeNull();
    expect(h.state).toEqual({ tovrinRouteIndex: 2 });
    h.state = { tovrinRouteIndex: 1 };
    expect(nav.enterHistory(h)).toBe('back');
    h.state = { tovrinRouteIndex: 2 };
    expect(nav.enterHistory(h)).toBe('forward');
    expect(nav.enterHistory(h)).toBeNull();
    // A fresh entry after going back gets a number above every one seen.
    h.state = { tovrinRouteIndex: 1 };
    nav.enterHistory(h);
    h.state = {};
    nav.enterHistory(h);
    expect(h.state).toEqual({ tovrinRouteIndex: 3 });
  });
});

describe('transitions', () => {
  const note: Route = { name: 'block', id: 'n1' };
  const plugin = pluginsRoute('space', 'x');
  it.each<[string, Route, Route, Partial<TransitionFlags>, 'tab' | 'forward' | 'back', boolean]>([
    ['tab flag', note, { name: 'views' }, { tab: true }, 'tab', true],
    ['traversal back', { name: 'stream' }, note, { traversal: 'back' }, 'back', true],
    ['returning', note, { name: 'stream' }, { returning: true }, 'back', true],
    ['to a top-level page', note, { name: 'views' }, {}, 'tab', true],
    ['to a sub-page', { name: 'stream' }, note, {}, 'forward', false],
    ['search to search', { name: 'search', q: 'a' }, { name: 'search', q: 'b' }, {}, 'tab', false],
    ['search to search by traversal', { name: 'search', q: 'a' }, { name: 'search', q: 'b' }, { traversal: 'forward' }, 'forward', true],
    ['to the plugin list', plugin, pluginsRoute('browse'), {}, 'tab', true],
  ])('%s', (_n, from, to, f, motion, restore) => {
    const nav = new Navigation();
    nav.transition(from, to, flags(f));
    expect(nav.motion).toBe(motion);
    expect(nav.restoreScroll).toBe(restore);
  });

  it('records where notes and settings were entered from, with the last search query', () => {
    const nav = new Navigation();
    nav.transition({ name: 'stream' }, { name: 'search', q: 'plans' }, flags());
    expect(nav.searchQuery).toBe('plans');
    nav.transition({ name: 'search', q: 'pl' }, { name: 'block', id: 'n1' }, flags());
    expect(nav.notesFrom).toEqual({ name: 'search', q: 'plans' });
    nav.transition({ name: 'block', id: 'n1' }, { name: 'block', id: 'n2' }, flags());
    expect(nav.notesFrom).toEqual({ name: 'search', q: 'plans' });
    nav.transition({ name: 'block', id: 'n2' }, { name: 'settings', path: ['about'] }, flags());
    expect(nav.settingsFrom).toEqual({ name: 'block', id: 'n2' });
    expect(nav.enteredFrom({ name: 'settings', path: ['about'] })).toEqual({ name: 'block', id: 'n2' });
    nav.transition({ name: 'settings', path: ['about'] }, { name: 'settings', path: ['keyboard'] }, flags());
    expect(nav.settingsFrom).toEqual({ name: 'block', id: 'n2' });
    expect(nav.entered?.from).toEqual({ name: 'block', id: 'n2' });
    nav.transition({ name: 'settings', path: ['keyboard'] }, { name: 'settings', path: [] }, flags());
    expect(nav.entered).toBeNull();
  });

  it('leaving a plugin page returns to where it was entered from, else to the list or its main page', () => {
    const nav = new Navigation();
    const page = pluginsRoute('space', 'x');
    const errors = pluginsRoute('space', 'x', 'errors');
    expect(nav.returningFrom(page, pluginsRoute('space'))).toBe(true);
    expect(nav.returningFrom(page, { name: 'stream' })).toBe(false);
    expect(nav.returningFrom(errors, page)).toBe(true);
    expect(nav.returningFrom(errors, pluginsRoute('space'))).toBe(false);
    nav.transition({ name: 'block', id: 'n1' }, page, flags());
    expect(nav.returningFrom(page, { name: 'block', id: 'n1' })).toBe(true);
    expect(nav.returningFrom(page, pluginsRoute('space'))).toBe(false);
  });
});

describe('scroll positions', () => {
  it('keeps at most 100, re-saving moves a hash to the newest place', () => {
    const nav = new Navigation();
    for (let i = 0; i < 100; i++) nav.savePosition(`#/b/${i}`, i);
    nav.savePosition('#/b/0', 7);
    nav.savePosition('#/b/new', 1);
    expect(nav.positions.size).toBe(100);
    expect(nav.position('#/b/0')).toBe(7);
    expect(nav.positions.has('#/b/1')).toBe(false);
    expect(nav.position('#/b/1')).toBe(0);
  });
});
