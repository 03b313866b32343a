// The view registry: which views exist. The views page and the sidebar both read it, so neither offers a view the
// other does not know. Until the system's own views have renderers, the listed views are the manifest views of the
// enabled plugins; the system's views and the plugins' interface halves register themselves here.
import type { ReactNode } from 'react';
import type { AppStore } from '../store/appStore';

/** A view contribution (a lens): opened as "#/lens/<id>". */
export interface ViewContribution {
  id: string;
  label: string;
  /** The name of its glyph, when it has one. */
  icon?: string | null;
  /** Listed in navigation (open requests of plugin views are not). */
  nav?: boolean;
  /** Null for the system's own views. */
  pluginId: string | null;
  pluginName?: string;
  meta?: string;
}

/** A view of a plugin's interface half: its entry and items, pinned to the sidebar with `toggleViewPin`. */
export interface HalfView {
  id: string;
  label: string;
  icon?: ReactNode;
  meta?: ReactNode;
  open: () => void;
}

export interface HalfViews {
  pluginId: string;
  name: string;
  entry?: HalfView;
  items: HalfView[];
}

/** Where the pages learn which views exist. */
export interface ViewSources {
  /** Listed contributions of the system and of enabled plugins. */
  contributions: (store: AppStore) => ViewContribution[];
  /** Every contribution including the open requests of plugin views ("<plugin>/<view>/<request>"). */
  requests: (store: AppStore) => ViewContribution[];
  /** Enabled plugins that provide views through their interface half. */
  halves: (store: AppStore) => HalfViews[];
}

interface ListedPlugin {
  id?: unknown;
  name?: unknown;
  ui?: { views?: unknown };
}

/** The plugins of the store's listing. */
export function listedPlugins(store: Pick<AppStore, 'plugins'>): ListedPlugin[] {
  const list = store.plugins?.plugins;
  return Array.isArray(list) ? list.filter((p): p is ListedPlugin => !!p && typeof p === 'object') : [];
}

/** Each enabled plugin's manifest views ("<plugin id>/<view id>"), computed from the current listing. */
export function manifestViews(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>): ViewContribution[] {
  const out: ViewContribution[] = [];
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
        pluginName: typeof p.name === 'string' && p.name !== '' ? p.name : undefined,
      });
    }
  }
  return out;
}

const initial: ViewSources = { contributions: manifestViews, requests: manifestViews, halves: () => [] };
let sources: ViewSources = initial;

export function registerViewSources(next: Partial<ViewSources>): void {
  sources = { ...sources, ...next };
}

export function viewSources(): ViewSources {
  return sources;
}

/** Puts the registry back as the page starts it (for tests). */
export function resetViewSources(): void {
  sources = initial;
}
