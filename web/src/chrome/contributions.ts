// The navigation model's input, read from the view registry (the same views the views page lists) and the store.
import type { AppStore } from '../store/appStore';
import { listedPlugins, viewSources } from '../views/registry';
import type { NavContribution, NavModelInput } from './navModel';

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
  return { contributions, pins: store.pins, halves: [], listingName: (id) => names.get(id) ?? null };
}
