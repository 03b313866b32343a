// The views page's groups: where each view the person can open comes from, and which are pinned.
import type { ReactNode } from 'react';
import type { AppStore } from '../store/appStore';
import type { HalfViews, ViewContribution } from '../views/registry';

export type { HalfView, HalfViews, ViewContribution } from '../views/registry';

export type ViewRowData =
  | { kind: 'lens'; id: string; label: string; meta?: ReactNode; pinned: boolean }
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
    add(name, { kind: 'lens', id: c.id, label: c.label, meta: c.meta, pinned: pins.isPinned(c.id) });
    for (const r of requests) {
      if (r.id.startsWith(`${c.id}/`) && pins.isPinned(r.id)) {
        add(name, { kind: 'lens', id: r.id, label: r.label, meta: r.meta, pinned: true });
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
