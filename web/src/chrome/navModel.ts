// The navigation model: pinned views and plugin sections, built from the view contributions, the pins and the
// plugins' interface halves.
import type { Route } from '../router/route';

/** A view contribution as navigation needs it (the registry's listed views and open requests). */
export interface NavContribution {
  id: string;
  label: string;
  icon?: string | null;
  /** The contribution asks to be listed in navigation. */
  nav?: boolean;
  /** Null for the system's own views. */
  pluginId: string | null;
}

/** An entry an interface half gives to navigation. */
export interface NavHalfEntry {
  id: string;
  label: string;
  icon?: string | null;
  route: Route;
  /** The routes it is current on; its own route when not given. */
  active?: (route: Route) => boolean;
}

/** An enabled plugin whose interface half provides views: its entry and its items. */
export interface NavHalf {
  pluginId: string;
  entry: NavHalfEntry;
  items: readonly NavHalfEntry[];
}

export interface NavModelInput {
  contributions: readonly NavContribution[];
  pins: readonly string[];
  halves: readonly NavHalf[];
  /** The plugin's name in the store listing, when listed. */
  listingName?: (pluginId: string) => string | null | undefined;
  /** The name of a built-in interface half, when the plugin has one. */
  halfName?: (pluginId: string) => string | null | undefined;
}

export interface NavModelEntry {
  id: string;
  label: string;
  icon: string | null;
  /** Shown indented, without icon. */
  sub: boolean;
  route: Route;
  /** The routes it is current on; its own route when not given. */
  active?: (route: Route) => boolean;
}

export interface NavSection {
  pluginId: string | null;
  /** The plugin's name, or null when the section is shown without a heading. */
  title: string | null;
  fromHalf: boolean;
  items: NavModelEntry[];
}

export interface NavModel {
  pinned: NavModelEntry[];
  sections: NavSection[];
}

/** A plugin's name: its listing's name, else its built-in half's name, else the given label, else its id. */
export function pluginName(
  pluginId: string | null,
  input: Pick<NavModelInput, 'listingName' | 'halfName'>,
  label?: string | null,
): string {
  if (pluginId === null) return 'Tovrin';
  return input.listingName?.(pluginId) || input.halfName?.(pluginId) || label || pluginId;
}

/** The contribution an id is a sub-entry of ("parent/more" where "parent" is a contribution), if any. */
export function parentOf(id: string, known: ReadonlyMap<string, NavContribution>): NavContribution | null {
  for (let cut = id.lastIndexOf('/'); cut > 0; cut = id.lastIndexOf('/', cut - 1)) {
    const parent = known.get(id.slice(0, cut));
    if (parent) return parent;
  }
  return null;
}

const lensEntry = (c: NavContribution, sub: boolean): NavModelEntry => ({
  id: c.id,
  label: c.label,
  icon: c.icon ?? null,
  sub,
  route: { name: 'lens', type: c.id },
});

/** Inserts `entry` right after `parentId` and the sub-entries that already follow it; at the end without it. */
function placeAfter(list: NavModelEntry[], parentId: string, entry: NavModelEntry): void {
  const at = list.findIndex((e) => e.id === parentId);
  if (at < 0) {
    list.push(entry);
    return;
  }
  let end = at + 1;
  while (end < list.length && list[end].sub) end++;
  list.splice(end, 0, entry);
}

export function navModel(input: NavModelInput): NavModel {
  const known = new Map<string, NavContribution>();
  for (const c of input.contributions) if (!known.has(c.id)) known.set(c.id, c);

  const pinnedIds = [...new Set(input.pins)].filter((id) => known.has(id));
  const pinnedSet = new Set(pinnedIds);
  const pinned: NavModelEntry[] = [];
  const sections = new Map<string, NavSection>();
  const keyOf = (pluginId: string | null) => pluginId ?? '';
  const sectionFor = (pluginId: string | null, fromHalf = false): NavSection => {
    const key = keyOf(pluginId);
    let s = sections.get(key);
    if (!s) {
      s = { pluginId, title: null, fromHalf, items: [] };
      sections.set(key, s);
    }
    return s;
  };

  for (const half of input.halves) {
    const s = sectionFor(half.pluginId, true);
    s.fromHalf = true;
    s.items.push({ ...half.entry, icon: half.entry.icon ?? null, sub: false });
    for (const item of half.items) s.items.push({ ...item, icon: item.icon ?? null, sub: true });
  }

  // Top-level pins first, so that pinned sub-entries find their pinned parents whatever the pin order.
  const subs: { entry: NavContribution; parent: NavContribution }[] = [];
  for (const id of pinnedIds) {
    const c = known.get(id)!;
    const parent = parentOf(id, known);
    if (parent) subs.push({ entry: c, parent });
    else pinned.push(lensEntry(c, false));
  }

  for (const c of known.values()) {
    if (!c.nav || pinnedSet.has(c.id) || parentOf(c.id, known)) continue;
    sectionFor(c.pluginId).items.push(lensEntry(c, false));
  }

  for (const { entry, parent } of subs) {
    if (pinnedSet.has(parent.id) && pinned.some((e) => e.id === parent.id)) placeAfter(pinned, parent.id, lensEntry(entry, true));
    else placeAfter(sectionFor(parent.pluginId).items, parent.id, lensEntry(entry, true));
  }

  const out: NavSection[] = [];
  for (const s of sections.values()) {
    if (s.items.length === 0) continue;
    const topLevel = s.items.filter((e) => !e.sub).length;
    s.title = !s.fromHalf && topLevel > 1 ? pluginName(s.pluginId, input, null) : null;
    out.push(s);
  }
  const name = (s: NavSection) => pluginName(s.pluginId, input, null);
  out.sort((a, b) => (a.fromHalf !== b.fromHalf ? (a.fromHalf ? -1 : 1) : a.fromHalf ? 0 : name(a).localeCompare(name(b))));
  return { pinned, sections: out };
}
