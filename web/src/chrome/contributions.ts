// The views navigation lists, read from the store until the view registry provides them: the system's own listed
// views and the manifest views of enabled plugins.
import type { AppStore } from '../store/appStore';
import type { NavContribution, NavModelInput } from './navModel';

export const SYSTEM_VIEWS: readonly NavContribution[] = [
  { id: 'core.calendar', label: 'Calendar', icon: 'calendar', nav: true, pluginId: null },
  { id: 'core.concepts', label: 'Concepts', icon: 'table', nav: true, pluginId: null },
];

interface ListedPlugin {
  id?: unknown;
  name?: unknown;
  ui?: { views?: unknown };
}

function listedPlugins(store: Pick<AppStore, 'plugins'>): ListedPlugin[] {
  const list = store.plugins?.plugins;
  return Array.isArray(list) ? list.filter((p): p is ListedPlugin => !!p && typeof p === 'object') : [];
}

/** The listed views: the system's, then each enabled plugin's manifest views ("<plugin id>/<view id>"). */
export function listedContributions(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>): NavContribution[] {
  const out: NavContribution[] = [...SYSTEM_VIEWS];
  for (const p of listedPlugins(store)) {
    if (typeof p.id !== 'string' || p.id === '' || !store.isPluginEnabled(p.id)) continue;
    const views = Array.isArray(p.ui?.views) ? p.ui.views : [];
    for (const v of views) {
      const view = v as { id?: unknown; label?: unknown; glyph?: unknown };
      if (typeof view.id !== 'string' || view.id === '') continue;
      out.push({
        id: `${p.id}/${view.id}`,
        label: typeof view.label === 'string' && view.label !== '' ? view.label : view.id,
        icon: typeof view.glyph === 'string' ? view.glyph : null,
        nav: true,
        pluginId: p.id,
      });
    }
  }
  return out;
}

/** The navigation model's input from the store. */
export function navInput(store: AppStore): NavModelInput {
  const names = new Map<string, string>();
  for (const p of listedPlugins(store)) {
    if (typeof p.id === 'string' && typeof p.name === 'string' && p.name !== '') names.set(p.id, p.name);
  }
  return {
    contributions: listedContributions(store),
    pins: store.pins,
    halves: [],
    listingName: (id) => names.get(id) ?? null,
  };
}
