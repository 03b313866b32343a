// The navigation model's input, read from the view registry (the same views the views page lists) and the store.
import type { AppStore } from '../store/appStore';
import { listedPlugins, viewSources } from '../views/registry';
import type { NavContribution, NavHalf, NavModelInput } from './navModel';

/** Gather's entry while it is on: the Gather page, then its pinned saved pages. */
export function gatherEntry(store: Pick<AppStore, 'isPluginEnabled' | 'views' | 'isViewPinned'>): NavHalf[] {
  if (!store.isPluginEnabled('core.gather')) return [];
  return [
    {
      pluginId: 'core.gather',
      // Current on the Gather page and on a page it is gathering.
      entry: { id: 'gather', label: 'Gather', icon: 'sparkles', route: { name: 'gather' }, active: (r) => r.name === 'gather' || r.name === 'compose' },
      items: store.views
        .filter((v) => store.isViewPinned(v.id))
        .map((v) => ({ id: `view:${v.id}`, label: typeof v.intent === 'string' && v.intent !== '' ? v.intent : 'Pinned page', route: { name: 'view', id: v.id } })),
    },
  ];
}

/** The navigation model's input from the store: the registry's listed views and open requests, and the pins. */
export function navInput(store: AppStore): NavModelInput {
  const names = new Map<string, string>();
  for (const p of listedPlugins(store)) {
    if (typeof p.id === 'string' && typeof p.name === 'string' && p.name !== '') names.set(p.id, p.name);
  }
  const src = viewSources();
  const listed = src.contributions(store);
  const known = new Set(listed.map((c) => c.id));
  const contributions: NavContribution[] = [
    ...listed,
    ...src.requests(store).filter((c) => !known.has(c.id)).map((c) => ({ ...c, nav: false })),
  ];
  return { contributions, pins: store.pins, halves: gatherEntry(store), listingName: (id) => names.get(id) ?? null };
}
