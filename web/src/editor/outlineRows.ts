// The outline of a page as one flat list of rows in the order they are drawn: section headings, lines (with their
// depth), plugin-fold rows, plugin-home rows and their "All …" links. The windowed outline draws only the rows near
// the visible area, so it needs the whole order without building any element.
import type { AppStore, FoldedGroup } from '../store/appStore';

export const HOME_PREVIEW = 10;

/** A part of a page's outline: an optional heading, top-level lines, and folded plugin groups under `foldParent`. */
export interface OutlineSection {
  key: string;
  /** Whether the section has a heading row (the page draws it). */
  head: boolean;
  ids: readonly string[];
  folds?: { parent: string; groups: readonly FoldedGroup[] };
}

export type OutlineRow =
  | { kind: 'head'; key: string; section: number; gap: boolean }
  | { kind: 'line'; key: string; id: string; depth: number; gap: boolean }
  | { kind: 'fold'; key: string; parent: string; plugin: string; label: string; count: number; depth: number; gap: boolean }
  | { kind: 'home'; key: string; id: string; depth: number; gap: boolean }
  | { kind: 'home-all'; key: string; id: string; count: number; name: string; depth: number; gap: boolean };

export type OutlineStore = Pick<
  AppStore,
  | 'blocks'
  | 'children'
  | 'isHome'
  | 'isHomeOpen'
  | 'homePreview'
  | 'descendantCount'
  | 'isCollapsed'
  | 'shownChildren'
  | 'subtreeStamp'
  | 'treeStamp'
>;

/** The rows of one block and what is drawn under it, as built at a stamp and depth (no section gaps). */
interface Drawn {
  stamp: number;
  depth: number;
  rows: readonly OutlineRow[];
}

// Per store, the rows last built for each block: an edit changes the stamps of the edited block's ancestors only,
// so the rows of every other subtree are taken over as they are.
const drawnByStore = new WeakMap<OutlineStore, Map<string, Drawn>>();
// Per store, the last outline built, for the same sections and the same tree.
const lastByStore = new WeakMap<
  OutlineStore,
  { sections: readonly OutlineSection[]; stamp: number; rows: OutlineRow[] }
>();

// A line's key is the same string at every computation: maps keyed by it then find it without hashing it anew.
const lineKeys = new Map<string, string>();
export function lineKey(id: string): string {
  let key = lineKeys.get(id);
  if (key === undefined) {
    if (lineKeys.size >= 200_000) lineKeys.clear();
    key = `l:${id}`;
    lineKeys.set(id, key);
  }
  return key;
}

/**
 * The rows of the sections, in drawing order. A block is drawn as the outline tree draws it: a plugin home as its
 * home row (and, when open, its newest children and the link to all of them); any other block as its line and,
 * unless collapsed, its shown children and folded plugin groups. `gap` marks the first row of every section after
 * the first, where the page leaves space between sections.
 */
export function outlineRows(store: OutlineStore, sections: readonly OutlineSection[]): OutlineRow[] {
  const stamp = store.treeStamp();
  const last = lastByStore.get(store);
  if (last && last.sections === sections && last.stamp === stamp) return last.rows;
  const rows = buildRows(store, sections);
  lastByStore.set(store, { sections, stamp, rows });
  return rows;
}

function buildRows(store: OutlineStore, sections: readonly OutlineSection[]): OutlineRow[] {
  let drawn = drawnByStore.get(store);
  if (!drawn || drawn.size > 2 * store.blocks.size + 1000) {
    drawn = new Map();
    drawnByStore.set(store, drawn);
  }
  const cache = drawn;
  const building = new Set<string>();

  const foldRows = (out: OutlineRow[], parent: string, groups: readonly FoldedGroup[], depth: number) => {
    for (const g of groups) {
      out.push({ kind: 'fold', key: `f:${parent}|${g.plugin}`, parent, plugin: g.plugin, label: g.label, count: g.count, depth, gap: false });
    }
  };
  const append = (out: OutlineRow[], id: string, depth: number) => {
    const rows = build(id, depth);
    for (let i = 0; i < rows.length; i++) out.push(rows[i]);
  };
  // The rows of a block and everything drawn under it; a block met again below itself is drawn once.
  const build = (id: string, depth: number): readonly OutlineRow[] => {
    const stamp = store.subtreeStamp(id);
    const known = cache.get(id);
    if (known && known.stamp === stamp && known.depth === depth) return known.rows;
    const block = store.blocks.get(id);
    if (!block || building.has(id)) return [];
    building.add(id);
    const out: OutlineRow[] = [];
    if (store.isHome(block)) {
      out.push({ kind: 'home', key: `h:${id}`, id, depth, gap: false });
      if (store.isHomeOpen(id)) {
        const preview = store.homePreview(id);
        for (const child of preview) append(out, child.id, depth + 1);
        const count = store.descendantCount(id);
        if (count > preview.length) {
          const name = block.made_by_label || block.made_by || '';
          out.push({ kind: 'home-all', key: `a:${id}`, id, count, name, depth: depth + 1, gap: false });
        }
      }
    } else {
      out.push({ kind: 'line', key: lineKey(id), id, depth, gap: false });
      const kids = store.isCollapsed(id) ? [] : store.children(id);
      // Children that no plugin made are all shown: only plugin-made ones need the plugins' display modes.
      if (!kids.some((k) => k.made_by)) {
        for (const child of kids) append(out, child.id, depth + 1);
      } else {
        const { shown, folded } = store.shownChildren(id);
        for (const child of shown) append(out, child.id, depth + 1);
        foldRows(out, id, folded, depth + 1);
      }
    }
    building.delete(id);
    cache.set(id, { stamp, depth, rows: out });
    return out;
  };

  const rows: OutlineRow[] = [];
  sections.forEach((section, index) => {
    const start = rows.length;
    if (section.head) rows.push({ kind: 'head', key: `s:${section.key}`, section: index, gap: false });
    // A section names each line once; should it name one twice, the line is drawn once.
    const seen = new Set<string>();
    for (const id of section.ids) {
      if (seen.has(id)) continue;
      seen.add(id);
      append(rows, id, 0);
    }
    if (section.folds) foldRows(rows, section.folds.parent, section.folds.groups, 0);
    // Every section after the first leaves space before its first row; cached rows are shared, so that one is a copy.
    if (index > 0 && rows.length > start) rows[start] = { ...rows[start], gap: true };
  });
  return rows;
}

/** Whether two rows draw the same. */
export function sameRow(a: OutlineRow, b: OutlineRow): boolean {
  if (a === b) return true;
  if (a.kind !== b.kind || a.key !== b.key || a.gap !== b.gap) return false;
  switch (a.kind) {
    case 'head':
      return a.section === (b as typeof a).section;
    case 'fold': {
      const o = b as typeof a;
      return a.depth === o.depth && a.label === o.label && a.count === o.count;
    }
    case 'home-all': {
      const o = b as typeof a;
      return a.depth === o.depth && a.name === o.name && a.count === o.count;
    }
    default:
      return a.depth === (b as typeof a).depth;
  }
}

export function sameRows(a: readonly OutlineRow[], b: readonly OutlineRow[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!sameRow(a[i], b[i])) return false;
  return true;
}

/**
 * The heights of the rows: measured ones as measured, the others estimated as the mean of what was measured so far.
 * Offsets are sums over the rows in order, recomputed only when a row or a height changed.
 */
export class RowHeights {
  private measured = new Map<string, number>();
  private total = 0;
  private keys: readonly string[] = [];
  /** The rows' measured heights by index, NaN where not measured; rebuilt from `measured` when marked stale. */
  private sizes: Float64Array = new Float64Array(0);
  private sizesStale = true;
  private offsets: Float64Array = new Float64Array(1);
  private stale = true;

  constructor(private readonly fallback = 30) {}

  /** The rows' keys in order; the offsets follow them from now on. */
  setKeys(keys: readonly string[]): void {
    if (keys === this.keys) return;
    this.keys = keys;
    this.sizesStale = true;
    this.stale = true;
  }

  get count(): number {
    return this.keys.length;
  }

  /** The height of unmeasured rows. */
  estimate(): number {
    return this.measured.size === 0 ? this.fallback : this.total / this.measured.size;
  }

  /**
   * Records a measured height, of the row at `index` when the caller knows it; says whether it changed. Zero (a row
   * not laid out) is no measurement.
   */
  set(key: string, height: number, index?: number): boolean {
    if (!(height > 0)) return false;
    const old = this.measured.get(key);
    if (old !== undefined && Math.abs(old - height) < 0.5) return false;
    this.total += height - (old ?? 0);
    this.measured.set(key, height);
    if (!this.sizesStale && index !== undefined && this.keys[index] === key) this.sizes[index] = height;
    else this.sizesStale = true;
    this.stale = true;
    return true;
  }

  height(index: number): number {
    return this.measured.get(this.keys[index]) ?? this.estimate();
  }

  /** The top of row `index` (the total height for `index` = count). */
  offset(index: number): number {
    this.refresh();
    return this.offsets[Math.max(0, Math.min(index, this.keys.length))];
  }

  totalHeight(): number {
    return this.offset(this.keys.length);
  }

  /** The index of the row that holds the vertical position `y` (clamped to the rows). */
  indexAt(y: number): number {
    this.refresh();
    const n = this.keys.length;
    if (n === 0) return 0;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** The rows [start, end) that cover the positions from `top` to `bottom`. */
  range(top: number, bottom: number): { start: number; end: number } {
    const n = this.keys.length;
    if (n === 0 || bottom < 0) return { start: 0, end: Math.min(n, 1) };
    const start = this.indexAt(Math.max(0, top));
    const end = Math.min(n, this.indexAt(bottom) + 1);
    return { start, end: Math.max(end, start + 1) };
  }

  private refresh(): void {
    if (!this.stale) return;
    const n = this.keys.length;
    if (this.sizesStale) {
      if (this.sizes.length !== n) this.sizes = new Float64Array(n);
      for (let i = 0; i < n; i++) this.sizes[i] = this.measured.get(this.keys[i]) ?? NaN;
      this.sizesStale = false;
    }
    if (this.offsets.length !== n + 1) this.offsets = new Float64Array(n + 1);
    const guess = this.estimate();
    let at = 0;
    for (let i = 0; i < n; i++) {
      this.offsets[i] = at;
      const size = this.sizes[i];
      at += size === size ? size : guess;
    }
    this.offsets[n] = at;
    this.stale = false;
  }
}

/**
 * The row indexes to draw: the window [start, end) and the pinned rows outside it, sorted, as runs of consecutive
 * indexes [from, to).
 */
export function drawnRuns(start: number, end: number, pinned: readonly number[]): { from: number; to: number }[] {
  const extra = [...new Set(pinned)].filter((i) => i >= 0 && (i < start || i >= end)).sort((a, b) => a - b);
  const runs: { from: number; to: number }[] = [];
  const add = (from: number, to: number) => {
    const last = runs[runs.length - 1];
    if (last && last.to >= from) last.to = Math.max(last.to, to);
    else runs.push({ from, to });
  };
  let placed = false;
  for (const i of extra) {
    if (!placed && i >= end) {
      if (end > start) add(start, end);
      placed = true;
    }
    add(i, i + 1);
  }
  if (!placed && end > start) add(start, end);
  return runs;
}

/**
 * The index of `key` in `keys`, looked for outwards from `hint` (where it was before: an edit moves rows by a few
 * places at most), or -1.
 */
export function findKey(keys: readonly string[], key: string, hint: number): number {
  const n = keys.length;
  const at = Math.max(0, Math.min(hint, n - 1));
  for (let d = 0; d < n; d++) {
    const below = at + d;
    const above = at - d;
    if (below >= n && above < 0) break;
    if (below < n && keys[below] === key) return below;
    if (above >= 0 && keys[above] === key) return above;
  }
  return -1;
}
