import { describe, expect, it } from 'vitest';
import type { AppStore } from '../store/appStore';
import { allViews, listedViews, specFor } from './registry';
import { asPluginViewModel, captionTime, dayLabel, groupRows, type PluginViewRow } from './pluginViewLogic';

const NOW = new Date(2026, 2, 10, 15, 30).getTime();
const at = (days: number, hour = 9) => new Date(2026, 2, 10 - days, hour, 5).getTime();
const row = (block: string, over: Partial<PluginViewRow> = {}): PluginViewRow => ({
  block,
  text: block,
  at: NOW,
  noteTitle: '',
  reason: null,
  group: '',
  ...over,
});

describe('plugin view rows', () => {
  it('groups by day (today, yesterday, then the weekday), by a fact ("Other" when empty), or not at all', () => {
    const rows = [row('a', { at: at(0) }), row('b', { at: at(0, 1) }), row('c', { at: at(1, 23) }), row('d', { at: at(3) })];
    expect(groupRows(rows, 'day', NOW).map((g) => [g.label, g.rows.map((r) => r.block)])).toEqual([
      ['Today', ['a', 'b']],
      ['Yesterday', ['c']],
      [dayLabel(at(3), NOW), ['d']],
    ]);
    expect(dayLabel(at(3), NOW)).toMatch(/Saturday/);
    const byFact = [row('a', { group: 'travel' }), row('b', { group: '' }), row('c', { group: 'travel' })];
    expect(groupRows(byFact, 'you.marks/mark', NOW).map((g) => [g.label, g.rows.map((r) => r.block)])).toEqual([
      ['travel', ['a', 'c']],
      ['Other', ['b']],
    ]);
    expect(groupRows(byFact, null, NOW).map((g) => [g.label, g.rows.length])).toEqual([[null, 3]]);
    expect(groupRows([], null, NOW)).toEqual([]);
  });

  it('captions today with the time, this week with the weekday, else the day (with the year when not this one)', () => {
    expect(captionTime(at(0), NOW)).toMatch(/9:05/);
    expect(captionTime(at(2), NOW)).toBe('Sun');
    expect(captionTime(at(7), NOW)).toBe('Mar 3');
    expect(captionTime(new Date(2025, 11, 24).getTime(), NOW)).toBe('Dec 24, 2025');
  });

  it('reads a model defensively: rows without a block are left out, layouts other than cards are lists', () => {
    const model = asPluginViewModel({
      plugin: 'you.marks',
      view: { id: 'marked', label: 7, layout: 'grid', input: { label: 'Find' } },
      rows: [{ block: 'P1', text: 'x', at: 5 }, { text: 'no block' }, null],
      asks: [{ id: 'ask_1', text: 'the', done: null }, { text: 'no id' }],
    });
    expect(model?.view).toEqual({ id: 'marked', label: 'marked', layout: 'list', group: null, empty: null, input: { label: 'Find', placeholder: null } });
    expect(model?.rows.map((r) => r.block)).toEqual(['P1']);
    expect(model?.asks.map((a) => a.id)).toEqual(['ask_1']);
    expect(asPluginViewModel({ rows: [] })).toBeNull();
  });
});

describe('the registry of plugin views', () => {
  const listing = {
    plugins: [
      {
        id: 'you.marks',
        name: 'Marks',
        ui: {
          views: [
            { id: 'marked', label: 'Marked', icon: 'bookmark' },
            { id: 'find', label: 'Find', input: { label: 'Find', run: 'marks.find' } },
          ],
          asks: [
            { id: 'ask_1', text: 'the', view: 'find' },
            { id: 'ask_2', text: '', view: 'find' },
            { id: 'mention_1', text: 'hi', mention: { block: 'B' } },
          ],
        },
      },
    ],
  };
  const store = (on: boolean) => ({ plugins: listing, isPluginEnabled: () => on }) as unknown as AppStore;

  it('lists each manifest view; requests of a view with an input open as their own unlisted lens', () => {
    const listed = listedViews(store(true)).filter((c) => c.pluginId === 'you.marks');
    expect(listed.map((c) => [c.id, c.label, c.icon, c.nav])).toEqual([
      ['you.marks/marked', 'Marked', 'bookmark', true],
      ['you.marks/find', 'Find', null, true],
    ]);
    const all = allViews(store(true)).filter((c) => c.pluginId === 'you.marks');
    expect(all.map((c) => [c.id, c.nav])).toEqual([
      ['you.marks/marked', true],
      ['you.marks/find', true],
      ['you.marks/find/ask_1', false],
    ]);
    expect(specFor(store(true), 'you.marks/find/ask_1')).toEqual({
      type: 'core.plugin-view',
      title: 'the',
      settings: { plugin: 'you.marks', view: 'find', request: 'ask_1' },
    });
  });

  it('gives nothing for the views of a plugin that is off', () => {
    expect(specFor(store(false), 'you.marks/marked')).toBeNull();
    expect(listedViews(store(false)).some((c) => c.pluginId === 'you.marks')).toBe(false);
  });
});
