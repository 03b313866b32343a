// The outline of a page as one flat list of rows in the order they are drawn: section headings, lines (with their
// depth), plugin-fold rows, plugin-home rows and their "All …" links. The windowed outline draws only the rows near
// the visible area, so it needs the whole order without building any element.
import type { AppStore, FoldedGroup } from '../store/appStore';
import { logOf, type IdLog, type IdSplice } from '../store/model/idLog';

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
  | 'touchedSince'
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

/** What one section drew: where its rows start, the ids it was given and how many rows each id drew. */
interface KeptSection {
  start: number;
  ids: readonly string[];
  counts: number[];
  /** All its rows: the heading, the lines' rows and the folded groups. */
  total: number;
  /** The log of `ids` when they are a list changed in place, and its version when the rows were last made right. */
  log: IdLog | undefined;
  version: number;
}

/** One change of kept rows: at `at`, `removed` rows gave way to `added`. */
export interface RowChange {
  version: number;
  at: number;
  removed: number;
  added: readonly OutlineRow[];
}

/** How many changes kept rows list; a reader further behind reads every row again. */
const ROW_LOG = 64;

/**
 * The rows last built for one outline, kept so that the next change of the tree patches only the subtrees it
 * touched (the tree names them) and the ids a section gained or lost, instead of visiting every line again. A patch
 * changes `rows` in place (a note-long copy per key press costs more than the key): `version` moves on with every
 * change, and `changesSince` says what changed, so that readers follow the rows without comparing them.
 */
export class KeptRows {
  sections: readonly OutlineSection[] | null = null;
  stamp = -1;
  rows: OutlineRow[] = [];
  parts: KeptSection[] = [];
  /** The section of every id the sections name. */
  where = new Map<string, number>();
  /** Whether some id is named twice (then the rows are always built afresh). */
  repeated = false;
  /** How often the rows were built afresh and patched: for tests and measurements. */
  built = 0;
  patched = 0;
  version = 0;
  /** Where a build left off that drew only the first rows; the rows after it are still to come (see `finishRows`). */
  unfinished: Unfinished | null = null;
  private log: RowChange[] = [];
  /** The version of the last build: the changes since are in the log (unless it dropped the oldest). */
  private logFrom = 0;

  /** Notes a change made in place. */
  changed(at: number, removed: number, added: readonly OutlineRow[]): void {
    this.version++;
    if (this.log.length >= ROW_LOG) this.logFrom = this.log.splice(0, ROW_LOG / 2).pop()!.version;
    this.log.push({ version: this.version, at, removed, added });
  }

  /** Notes that the rows were built afresh (a new array). */
  rebuilt(): void {
    this.version++;
    this.log.length = 0;
    this.logFrom = this.version;
  }

  /** The changes of the rows after `version`, oldest first; null when not all are known (read every row). */
  changesSince(version: number): readonly RowChange[] | null {
    if (version < this.logFrom || version > this.version) return null;
    let at = this.log.length;
    while (at > 0 && this.log[at - 1].version > version) at--;
    return this.log.slice(at);
  }
}

// Per store, the rows of the outline last asked for without rows of its own.
const keptByStore = new WeakMap<OutlineStore, KeptRows>();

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
 * the first, where the page leaves space between sections. `kept` holds the rows built last for the same outline;
 * a change is then patched into them, in place: the answer is `kept.rows`, which the next call may change.
 *
 * With `first`, a build afresh stops after about that many rows and leaves the rest to `finishRows` (a long note's
 * first screen needs its first rows only); the rows stay unfinished while the tree and the sections stay the same,
 * and a change builds the first rows again. Without it, unfinished rows are finished at once.
 */
export function outlineRows(
  store: OutlineStore,
  sections: readonly OutlineSection[],
  kept?: KeptRows,
  first = Infinity,
): OutlineRow[] {
  let last = kept ?? keptByStore.get(store);
  if (!last) {
    last = new KeptRows();
    keptByStore.set(store, last);
  }
  const stamp = store.treeStamp();
  if (last.sections === sections && last.stamp === stamp) {
    if (last.unfinished && first === Infinity) new RowBuilder(store).resume(last, Infinity);
    return last.rows;
  }
  const rows = new RowBuilder(store);
  if (last.unfinished || !rows.patch(last, sections)) rows.buildAll(last, sections, first);
  last.sections = sections;
  last.stamp = stamp;
  return last.rows;
}

/**
 * Draws about `count` more rows of unfinished rows, appended in place (each step a listed change); says whether any
 * are still to come. Rows whose tree changed since they were begun are left as they are: the next `outlineRows`
 * builds them again.
 */
export function finishRows(store: OutlineStore, kept: KeptRows, count: number): boolean {
  if (!kept.unfinished || kept.stamp !== store.treeStamp()) return false;
  new RowBuilder(store).resume(kept, count);
  return kept.unfinished !== null;
}

/** Where an unfinished build stands: the section it is in, the next of its ids, and what it has gathered so far. */
interface Unfinished {
  sections: readonly OutlineSection[];
  section: number;
  next: number;
  /** Where the section's rows start; -1 before it is begun. */
  start: number;
  counts: number[];
  where: Map<string, number>;
  repeated: boolean;
}

/** Above this many rows to put in at once a patch is no cheaper than building afresh. */
const PATCH_LIMIT = 20_000;

class RowBuilder {
  private readonly cache: Map<string, Drawn>;
  private readonly building = new Set<string>();

  constructor(private readonly store: OutlineStore) {
    let drawn = drawnByStore.get(store);
    if (!drawn || drawn.size > 2 * store.blocks.size + 1000) {
      drawn = new Map();
      drawnByStore.set(store, drawn);
    }
    this.cache = drawn;
  }

  private foldRows(out: OutlineRow[], parent: string, groups: readonly FoldedGroup[], depth: number): void {
    for (const g of groups) {
      out.push({ kind: 'fold', key: `f:${parent}|${g.plugin}`, parent, plugin: g.plugin, label: g.label, count: g.count, depth, gap: false });
    }
  }

  private append(out: OutlineRow[], id: string, depth: number): number {
    const rows = this.build(id, depth);
    for (let i = 0; i < rows.length; i++) out.push(rows[i]);
    return rows.length;
  }

  /** The rows of a block and everything drawn under it; a block met again below itself is drawn once. */
  build(id: string, depth: number): readonly OutlineRow[] {
    const { store, cache, building } = this;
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
        for (const child of preview) this.append(out, child.id, depth + 1);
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
        for (const child of kids) this.append(out, child.id, depth + 1);
      } else {
        const { shown, folded } = store.shownChildren(id);
        for (const child of shown) this.append(out, child.id, depth + 1);
        this.foldRows(out, id, folded, depth + 1);
      }
    }
    building.delete(id);
    cache.set(id, { stamp, depth, rows: out });
    return out;
  }

  /** Builds the rows afresh: all of them, or about the first `first` (the rest left to `resume`). */
  buildAll(kept: KeptRows, sections: readonly OutlineSection[], first = Infinity): void {
    kept.rows = [];
    kept.parts = [];
    kept.where = new Map();
    kept.repeated = false;
    kept.unfinished = { sections, section: 0, next: 0, start: -1, counts: [], where: kept.where, repeated: false };
    kept.built++;
    kept.rebuilt();
    this.extend(kept, first);
  }

  /** Goes on with unfinished rows for about `count` rows more, listing what it appended as one change. */
  resume(kept: KeptRows, count: number): void {
    const from = kept.rows.length;
    this.extend(kept, from + count);
    if (kept.rows.length > from) kept.changed(from, 0, kept.rows.slice(from));
  }

  /** Appends the rows of an unfinished build until there are at least `until` rows or every section is drawn. */
  private extend(kept: KeptRows, until: number): void {
    const state = kept.unfinished;
    if (!state) return;
    const rows = kept.rows;
    const { sections, where } = state;
    while (state.section < sections.length) {
      const index = state.section;
      const section = sections[index];
      if (state.start < 0) {
        state.start = rows.length;
        if (section.head) rows.push({ kind: 'head', key: `s:${section.key}`, section: index, gap: false });
      }
      const ids = section.ids;
      while (state.next < ids.length) {
        if (rows.length >= until) {
          this.markGap(rows, index, state.start, rows.length);
          return;
        }
        const id = ids[state.next++];
        // A section names each line once; should it name one twice, the line is drawn once.
        if (where.has(id)) {
          state.repeated = true;
          state.counts.push(where.get(id) === index ? 0 : this.append(rows, id, 0));
          continue;
        }
        where.set(id, index);
        state.counts.push(this.append(rows, id, 0));
      }
      if (section.folds) this.foldRows(rows, section.folds.parent, section.folds.groups, 0);
      this.markGap(rows, index, state.start, rows.length);
      const log = logOf(ids);
      kept.parts.push({ start: state.start, ids, counts: state.counts, total: rows.length - state.start, log, version: log?.version ?? 0 });
      state.section++;
      state.next = 0;
      state.start = -1;
      state.counts = [];
    }
    kept.repeated = state.repeated;
    kept.unfinished = null;
  }

  /** Every section after the first leaves space before its first row; cached rows are shared, so that one is a copy. */
  private markGap(rows: OutlineRow[], section: number, start: number, end: number): void {
    if (section > 0 && end > start && !rows[start].gap) rows[start] = { ...rows[start], gap: true };
  }

  /**
   * Patches the kept rows for the same sections after a change of the tree or of the ids the sections name; says
   * whether it could (else the rows are built afresh).
   */
  patch(kept: KeptRows, sections: readonly OutlineSection[]): boolean {
    const old = kept.sections;
    if (!old || kept.repeated || kept.unfinished || old.length !== sections.length) return false;
    for (let i = 0; i < old.length; i++) {
      const a = old[i];
      const b = sections[i];
      if (a.key !== b.key || a.head !== b.head || !sameFolds(a.folds, b.folds)) return false;
    }
    const touched = this.store.touchedSince(kept.stamp);
    if (!touched) return false;
    // The named ids whose subtree holds a touched block: their rows are built again.
    const dirty = new Set<string>();
    const blocks = this.store.blocks;
    for (const id of touched) {
      for (let at = id, steps = 0; at !== null && steps < 10_000; steps++) {
        if (kept.where.has(at)) dirty.add(at);
        at = blocks.get(at)?.parent_id ?? null;
      }
    }
    // Per section, the edits of its rows in the positions of its old ids; the ids lost go first, so that an id may
    // move from one section to another.
    const changes = [];
    for (const [index, section] of sections.entries()) {
      const change = this.editsOf(kept, index, section.ids, dirty);
      if (!change) return false;
      changes.push(change);
    }
    for (const change of changes) for (const id of change.lost) kept.where.delete(id);
    for (const [index, change] of changes.entries()) {
      for (const id of change.gained) {
        if (kept.where.has(id)) return false;
        kept.where.set(id, index);
      }
    }
    let changed = false;
    // From the last section to the first, so that where the earlier ones start stays right until they are done.
    for (let index = sections.length - 1; index >= 0; index--) {
      const part = kept.parts[index];
      part.ids = sections[index].ids;
      part.log = logOf(part.ids);
      part.version = part.log?.version ?? 0;
      const { edits } = changes[index];
      if (edits.length === 0) continue;
      changed = true;
      if (!this.applyEdits(kept, part, index, sections[index].head, edits)) return false;
    }
    if (changed) {
      let at = 0;
      for (const part of kept.parts) {
        part.start = at;
        at += part.total;
      }
    }
    kept.patched++;
    return true;
  }

  /**
   * The edits of one section in the order they apply, and the ids it lost and gained; null when they are not known
   * (the rows are then built afresh). A list changed in place says what changed in its log; another list is compared
   * with the one the rows were made from, which must not have changed since.
   */
  private editsOf(kept: KeptRows, index: number, ids: readonly string[], dirty: Set<string>): SectionEdits | null {
    const part = kept.parts[index];
    const before = part.ids;
    const log = logOf(ids);
    if (before === ids && log && part.log === log) return this.loggedEdits(kept, index, ids, dirty, log.since(part.version));
    // The list the rows were made from changed in place after that: what it was then is not known.
    if (part.log && part.log.version !== part.version) return null;
    // The ids gained and lost: what lies between the longest common beginning and end of the old and new lists.
    let head = 0;
    let tail = 0;
    if (before !== ids) {
      const shortest = Math.min(before.length, ids.length);
      while (head < shortest && before[head] === ids[head]) head++;
      while (tail < shortest - head && before[before.length - 1 - tail] === ids[ids.length - 1 - tail]) tail++;
    } else {
      head = ids.length;
    }
    const lostTo = before.length - tail;
    const gainedTo = ids.length - tail;
    const edits: Edit[] = [];
    for (const id of dirty) {
      if (kept.where.get(id) !== index) continue;
      const at = before.indexOf(id);
      if (at >= 0 && (at < head || at >= lostTo)) edits.push({ from: at, to: at + 1, ids: [id] });
    }
    const lost = before.slice(head, lostTo);
    const gained = ids.slice(head, gainedTo);
    if (lost.length > 0 || gained.length > 0) edits.push({ from: head, to: lostTo, ids: gained });
    // Later first; of two at one place the one that replaces rows, so that an insertion before it stays before it.
    edits.sort((a, b) => b.from - a.from || b.to - a.to);
    return { edits, lost, gained };
  }

  /** The edits of a section whose list changed in place by `splices` (null: not all known), in the order they apply. */
  private loggedEdits(
    kept: KeptRows,
    index: number,
    ids: readonly string[],
    dirty: Set<string>,
    splices: readonly IdSplice[] | null,
  ): SectionEdits | null {
    if (!splices) return null;
    const edits: Edit[] = splices.map((s) => ({ from: s.at, to: s.at + s.removed.length, ids: s.added }));
    // An id taken out and put back (a move) is lost and gained; one put in and taken out again is neither.
    const lost = new Set<string>();
    const gained = new Set<string>();
    for (const s of splices) {
      for (const id of s.removed) if (!gained.delete(id)) lost.add(id);
      for (const id of s.added) gained.add(id);
    }
    // Lines whose subtree changed are drawn again where they are now, after the splices.
    for (const id of dirty) {
      if (kept.where.get(id) !== index || gained.has(id)) continue;
      const at = ids.indexOf(id);
      if (at >= 0) edits.push({ from: at, to: at + 1, ids: [id] });
    }
    return { edits, lost: [...lost], gained: [...gained] };
  }

  /** Applies one section's edits to the kept rows in place, noting each change; false when one is too large. */
  private applyEdits(kept: KeptRows, part: KeptSection, index: number, head: boolean, edits: readonly Edit[]): boolean {
    const { rows } = kept;
    const counts = part.counts;
    const first = part.start + (head ? 1 : 0);
    // The first row of a section without a heading carries the gap: off before the rows move, back on after.
    const gapped = index > 0 && !head && part.total > 0;
    if (gapped) this.replaceRow(kept, part.start, { ...rows[part.start], gap: false });
    for (const edit of edits) {
      if (edit.ids.length > PATCH_LIMIT) return false;
      let from = first;
      for (let i = 0; i < edit.from; i++) from += counts[i];
      let to = from;
      for (let i = edit.from; i < edit.to; i++) to += counts[i];
      const put: OutlineRow[] = [];
      const drawn: number[] = [];
      for (const id of edit.ids) drawn.push(this.append(put, id, 0));
      if (put.length > PATCH_LIMIT) return false;
      rows.splice(from, to - from, ...put);
      kept.changed(from, to - from, put);
      counts.splice(edit.from, edit.to - edit.from, ...drawn);
      part.total += put.length - (to - from);
    }
    const start = part.start;
    if (index > 0 && !head && part.total > 0 && !rows[start].gap) this.replaceRow(kept, start, { ...rows[start], gap: true });
    return true;
  }

  private replaceRow(kept: KeptRows, at: number, row: OutlineRow): void {
    kept.rows[at] = row;
    kept.changed(at, 1, [row]);
  }
}

interface Edit {
  from: number;
  to: number;
  ids: readonly string[];
}

interface SectionEdits {
  edits: Edit[];
  lost: readonly string[];
  gained: readonly string[];
}

/** Whether two sections' folded groups draw the same rows. */
function sameFolds(a: OutlineSection['folds'], b: OutlineSection['folds']): boolean {
  if (a === b) return true;
  if (!a || !b || a.parent !== b.parent || a.groups.length !== b.groups.length) return false;
  return a.groups.every((g, i) => g.plugin === b.groups[i].plugin && g.label === b.groups[i].label && g.count === b.groups[i].count);
}

/** A buffer of at least `n` numbers holding the first `keep` of `old`; grown by half again, so that inserts rarely copy. */
function room(old: Float64Array, n: number, keep: number): Float64Array {
  if (old.length >= n) return old;
  const next = new Float64Array(Math.max(n, Math.ceil(old.length * 1.5) + 64));
  next.set(old.subarray(0, Math.min(keep, old.length)));
  return next;
}

/**
 * The heights of the rows: measured ones as measured, the others estimated as the mean of what was measured so far.
 * Offsets are sums over the rows in order, recomputed only when a row or a height changed, and only from the first
 * row that changed while the estimate stays the same.
 */
export class RowHeights {
  private measured = new Map<string, number>();
  private total = 0;
  private keys: string[] = [];
  /** The rows' measured heights by index, NaN where not measured; rebuilt from `measured` when marked stale. */
  private sizes: Float64Array = new Float64Array(0);
  private sizesStale = true;
  /** The tops of the rows and, after the last, the total; right up to `staleFrom`, for the estimate `guess`. */
  private offsets: Float64Array = new Float64Array(1);
  private staleFrom = 0;
  private guess = NaN;

  constructor(private readonly fallback = 30) {}

  /**
   * The rows' keys in order; the offsets follow them from now on. Where the new keys differ from the old ones only
   * between a common beginning and end (an edit), the known heights of the rest are moved over rather than looked up.
   */
  setKeys(keys: readonly string[]): void {
    const old = this.keys;
    const shortest = Math.min(old.length, keys.length);
    let head = 0;
    while (head < shortest && old[head] === keys[head]) head++;
    let tail = 0;
    while (tail < shortest - head && old[old.length - 1 - tail] === keys[keys.length - 1 - tail]) tail++;
    if (head === keys.length && keys.length === old.length) return;
    const changed = keys.length - head - tail;
    if (changed > keys.length / 4 + 64) {
      this.keys = keys.slice();
      this.sizesStale = true;
      this.staleFrom = 0;
      return;
    }
    this.splice(head, old.length - head - tail, keys.slice(head, head + changed));
  }

  /** The rows changed in place: at `at`, `removed` rows gave way to rows of the keys `added`. */
  splice(at: number, removed: number, added: readonly string[]): void {
    const n = this.keys.length;
    this.keys.splice(at, removed, ...added);
    this.staleFrom = Math.min(this.staleFrom, at);
    if (this.sizesStale) return;
    const count = this.keys.length;
    if (added.length !== removed) {
      this.sizes = room(this.sizes, count, n);
      this.sizes.copyWithin(at + added.length, at + removed, n);
    }
    for (let i = 0; i < added.length; i++) this.sizes[at + i] = this.measured.get(added[i]) ?? NaN;
  }

  get count(): number {
    return this.keys.length;
  }

  /** The rows' keys in order (changed in place as the rows change). */
  keyList(): readonly string[] {
    return this.keys;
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
    if (!this.sizesStale && index !== undefined && this.keys[index] === key) {
      this.sizes[index] = height;
      this.staleFrom = Math.min(this.staleFrom, index);
    } else {
      this.sizesStale = true;
      this.staleFrom = 0;
    }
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
    const n = this.keys.length;
    if (this.sizesStale) {
      this.sizes = room(this.sizes, n, 0);
      for (let i = 0; i < n; i++) this.sizes[i] = this.measured.get(this.keys[i]) ?? NaN;
      this.sizesStale = false;
      this.staleFrom = 0;
    }
    const guess = this.estimate();
    // A new estimate moves every unmeasured row.
    let from = guess === this.guess ? this.staleFrom : 0;
    if (from > n) return;
    this.offsets = room(this.offsets, n + 1, from + 1);
    const { sizes, offsets } = this;
    let at = from === 0 ? 0 : offsets[from];
    for (let i = from; i < n; i++) {
      offsets[i] = at;
      const size = sizes[i];
      at += size === size ? size : guess;
    }
    offsets[n] = at;
    this.guess = guess;
    this.staleFrom = Infinity;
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
