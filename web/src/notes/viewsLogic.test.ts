import { describe, expect, it } from 'vitest';
import { viewGroups, type HalfViews, type ViewContribution } from './viewsLogic';

const pins = (lens: string[], unpinnedHalf: string[] = []) => ({
  isPinned: (id: string) => lens.includes(id),
  isViewPinned: (id: string) => !unpinnedHalf.includes(id),
});

const contributions: ViewContribution[] = [
  { id: 'zeta.v', label: 'Zeta view', pluginId: 'zeta', pluginName: 'Zeta' },
  { id: 'core.calendar', label: 'Calendar', pluginId: null },
  { id: 'alpha.v', label: 'Alpha view', pluginId: 'alpha', pluginName: 'Alpha' },
];
const requests: ViewContribution[] = [
  { id: 'alpha.v/r1', label: 'asked once', pluginId: 'alpha' },
  { id: 'alpha.v/r2', label: 'asked twice', pluginId: 'alpha' },
];
const halves: HalfViews[] = [
  { pluginId: 'beta', name: 'Beta', entry: { id: 'beta.home', label: 'Beta', open: () => {} }, items: [{ id: 'beta.list', label: 'List', open: () => {} }] },
];

describe('the views page groups', () => {
  it('put "Tovrin" first, the rest by name, with pinned requests after their view', () => {
    const groups = viewGroups(pins(['alpha.v/r2']), contributions, requests, halves, false);
    expect(groups.map((g) => [g.name, g.rows.map((r) => r.id)])).toEqual([
      ['Tovrin', ['core.calendar']],
      ['Alpha', ['alpha.v', 'alpha.v/r2']],
      ['Beta', ['beta.home', 'beta.list']],
      ['Zeta', ['zeta.v']],
    ]);
  });

  it('on compact layouts bring the pinned rows first and leave them out of their groups', () => {
    const groups = viewGroups(pins(['core.calendar']), contributions, [], halves, true);
    expect(groups.map((g) => [g.name, g.rows.map((r) => r.id)])).toEqual([
      ['Pinned', ['core.calendar', 'beta.home', 'beta.list']],
      ['Alpha', ['alpha.v']],
      ['Zeta', ['zeta.v']],
    ]);
  });

  it('are empty with no views at all', () => {
    expect(viewGroups(pins([]), [], [], [], true)).toEqual([]);
  });
});
