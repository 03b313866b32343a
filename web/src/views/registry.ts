// The view registry: which views exist and which renderer draws each view type. The views page, the sidebar and
// the palette all read it, so none offers a view the others do not know. The listed views are the system's own, the
// views of the enabled built-in interface halves and the manifest views of the enabled plugins.
import type { ComponentType, ReactNode } from 'react';
import type { AppStore } from '../store/appStore';
import type { ViewOpReply, ViewSpec } from '../store/slices/pages';

/** What a renderer of a view type is given. */
export interface RendererProps {
  store: AppStore;
  spec: ViewSpec;
  model: unknown;
  viewId: string | null;
  reload: () => void;
  op: (name: string, args: Record<string, unknown>) => Promise<ViewOpReply | null>;
  setSpec: (spec: ViewSpec) => void;
  openBlock: (id: string) => void;
  inspectBlock: (id: string) => void;
  /** The toolbar, when the renderer draws the whole page. */
  toolbar: ReactNode;
}

export type Renderer = ComponentType<RendererProps>;

/** A view contribution (a lens): opened as "#/lens/<id>". */
export interface ViewContribution {
  id: string;
  /** The view type its spec runs as. */
  type?: string;
  label: string;
  description?: string;
  /** A fresh spec of the view. */
  defaultSpec?: () => ViewSpec;
  /** A renderer of its own. */
  render?: Renderer;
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
  ui?: { views?: unknown; asks?: unknown };
}

/** The plugins of the store's listing. */
export function listedPlugins(store: Pick<AppStore, 'plugins'>): ListedPlugin[] {
  const list = store.plugins?.plugins;
  return Array.isArray(list) ? list.filter((p): p is ListedPlugin => !!p && typeof p === 'object') : [];
}

/**
 * Each enabled plugin's manifest views ("<plugin id>/<view id>"), computed from the current listing; with
 * `requests`, also each request of a view with an input ("<plugin id>/<view id>/<request id>", not listed).
 */
export function manifestViews(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>, requests = false): ViewContribution[] {
  const out: ViewContribution[] = [];
  for (const p of listedPlugins(store)) {
    if (typeof p.id !== 'string' || p.id === '' || !store.isPluginEnabled(p.id)) continue;
    const plugin = p.id;
    const pluginName = typeof p.name === 'string' && p.name !== '' ? p.name : undefined;
    const views = Array.isArray(p.ui?.views) ? p.ui.views : [];
    const asks = Array.isArray(p.ui?.asks) ? (p.ui.asks as { id?: unknown; text?: unknown; view?: unknown }[]) : [];
    for (const v of views) {
      const view = v as { id?: unknown; label?: unknown; icon?: unknown; glyph?: unknown; input?: unknown };
      if (typeof view.id !== 'string' || view.id === '') continue;
      const viewId = view.id;
      const label = typeof view.label === 'string' && view.label !== '' ? view.label : viewId;
      const icon = typeof view.icon === 'string' ? view.icon : typeof view.glyph === 'string' ? view.glyph : null;
      const spec = (title: string, request?: string): ViewSpec => ({
        type: 'core.plugin-view',
        title,
        settings: request ? { plugin, view: viewId, request } : { plugin, view: viewId },
      });
      out.push({ id: `${plugin}/${viewId}`, type: 'core.plugin-view', label, defaultSpec: () => spec(label), icon, nav: true, pluginId: plugin, pluginName });
      if (!requests || !view.input || typeof view.input !== 'object') continue;
      for (const ask of asks) {
        if (ask?.view !== viewId || typeof ask.id !== 'string' || typeof ask.text !== 'string' || ask.text === '') continue;
        const [id, text] = [ask.id, ask.text];
        out.push({ id: `${plugin}/${viewId}/${id}`, type: 'core.plugin-view', label: text, defaultSpec: () => spec(text, id), icon, nav: false, pluginId: plugin, pluginName });
      }
    }
  }
  return out;
}

/** A built-in interface half's views and paragraph buttons, offered while the half is enabled. */
export interface ViewHalf {
  id: string;
  name: string;
  version: string;
  description: string;
  author?: string;
  views: ViewContribution[];
}

const renderers = new Map<string, Renderer>();
let systemViews: ViewContribution[] = [];
let viewHalves: ViewHalf[] = [];

/** Registers the renderer of a view type (once, when its module loads). */
export function registerRenderer(type: string, render: Renderer): void {
  renderers.set(type, render);
}

export function rendererFor(type: string): Renderer | null {
  return renderers.get(type) ?? null;
}

/** Sets the system's own views and the built-in halves with views, in the order they are listed. */
export function registerSystemViews(own: ViewContribution[], halves: ViewHalf[]): void {
  systemViews = own;
  viewHalves = halves;
  // A half's view with a renderer of its own also draws its type when nothing else does.
  for (const h of halves) for (const v of h.views) if (v.render && v.type && !renderers.has(v.type)) renderers.set(v.type, v.render);
}

/** The listed views of the system, of the enabled halves and of the enabled plugins. */
export function listedViews(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>): ViewContribution[] {
  return [...systemViews, ...halfViews(store), ...manifestViews(store)];
}

/** Every view, the open requests of plugin views included. */
export function allViews(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>): ViewContribution[] {
  return [...systemViews, ...halfViews(store), ...manifestViews(store, true)];
}

function halfViews(store: Pick<AppStore, 'isPluginEnabled'>): ViewContribution[] {
  return viewHalves
    .filter((h) => store.isPluginEnabled(h.id))
    .flatMap((h) => h.views.map((v) => ({ ...v, pluginId: h.id, pluginName: h.name })));
}

/** The spec a lens opens: a "type:<id>" lens is a table of that type; otherwise the contribution's own, if it is on. */
export function specFor(store: Pick<AppStore, 'plugins' | 'isPluginEnabled'>, lens: string): ViewSpec | null {
  if (lens.startsWith('type:')) {
    const type = lens.slice(5);
    return { type: 'core.table', title: type.slice(type.lastIndexOf('/') + 1), settings: { type } };
  }
  return viewSources().requests(store as AppStore).find((c) => c.id === lens)?.defaultSpec?.() ?? null;
}

/** The contribution a lens names, if it is on. */
export function contributionFor(store: AppStore, lens: string | null): ViewContribution | null {
  if (!lens) return null;
  return viewSources().requests(store).find((c) => c.id === lens) ?? null;
}

const initial: ViewSources = { contributions: listedViews, requests: allViews, halves: () => [] };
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
