// The views page's groups: where each view the person can open comes from, and which are pinned.
import type { ReactNode } from 'react';
import type { AppStore } from '../store/appStore';

/** A view contribution of the view registry (a lens). */
export interface ViewContribution {
  id: string;
  label: string;
  icon?: ReactNode;
  /** Null for the system's own views. */
  pluginId: string | null;
  pluginName?: string;
  meta?: ReactNode;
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

/** Where the views page learns which views exist; the view registry and the interface halves fill it. */
export interface ViewSources {
  /** Listed contributions of the system and of enabled plugins. */
  contributions: (store: AppStore) => ViewContribution[];
  /** Every contribution including the open requests of plugin views ("<plugin>/<view>/<request>"). */
  requests: (store: AppStore) => ViewContribution[];
  /** Enabled plugins that provide views through their interface half. */
  halves: (store: AppStore) => HalfViews[];
}

const none: ViewSources = { contributions: () => [], requests: () => [], halves: () => [] };
let sources: ViewSources = none;

export function registerViewSources(next: Partial<ViewSources>): void {
  sources = { ...sources, ...next };
}

export function viewSources(): ViewSources {
  return sources;
}

export type ViewRowData =
  | { kind: 'lens'; id: string; label: string; icon?: ReactNode; meta?: ReactNode; pinned: boolean }
  | { kind: 'half'; id: string; label: string; icon?: ReactNode; meta?: ReactNode; pinned: boolean; open: () => void };

export interface ViewGroup {
  name: string;
  rows: ViewRowData[];
}

export const TOVRIN = 'Tovrin';

type PinReads = Pick<AppStore, 'isPinned' | 'isViewPinned'>;

/**
 * The groups of the views page: one per plugin half and per source of contributions ("Tovrin" for the system's own),
 * "Tovrin" first and the rest by name; on compact layouts the pinned rows first, in "Pinned".
 */
export function viewGroups(
  pins: PinReads,
  contributions: ViewContribution[],
  requests: ViewContribution[],
  halves: HalfViews[],
  compact: boolean,
): ViewGroup[] {
  const groups = new Map<string, ViewRowData[]>();
  const add = (name: string, row: ViewRowData) => {
    const list = groups.get(name);
    if (list) list.push(row);
    else groups.set(name, [row]);
  };
  for (const half of halves) {
    for (const v of [...(half.entry ? [half.entry] : []), ...half.items]) {
      add(half.name, { kind: 'half', id: v.id, label: v.label, icon: v.icon, meta: v.meta, pinned: pins.isViewPinned(v.id), open: v.open });
    }
  }
  for (const c of contributions) {
    const name = c.pluginId === null ? TOVRIN : (c.pluginName ?? c.pluginId);
    add(name, { kind: 'lens', id: c.id, label: c.label, icon: c.icon, meta: c.meta, pinned: pins.isPinned(c.id) });
    for (const r of requests) {
      if (r.id.startsWith(`${c.id}/`) && pins.isPinned(r.id)) {
        add(name, { kind: 'lens', id: r.id, label: r.label, icon: r.icon ?? c.icon, meta: r.meta, pinned: true });
      }
    }
  }
  let out = [...groups]
    .map(([name, rows]) => ({ name, rows }))
    .sort((a, b) => (a.name === TOVRIN ? -1 : b.name === TOVRIN ? 1 : a.name.localeCompare(b.name)));
  if (compact) {
    const pinned = out.flatMap((g) => g.rows.filter((r) => r.pinned));
    if (pinned.length > 0) {
      out = out.map((g) => ({ ...g, rows: g.rows.filter((r) => !r.pinned) })).filter((g) => g.rows.length > 0);
      out.unshift({ name: 'Pinned', rows: pinned });
    }
  }
  return out;
}
