// Tree reads and folding: children in sibling order, paths, the visible order for keyboard travel, plugin blocks
// and homes, what a note's activity was, and which blocks are collapsed or folded away.
import type { AppStore } from './surface';
import { logFor, type IdSplice } from '../model/idLog';
import { compareSiblings } from '../model/order';
import { entryKeyOf } from '../model/entries';
import { readJsonObject, readTextList, writeKey } from '../../lib/storage';
import type { BlockMap } from '../model/blockMap';
import type { Block } from '../../api/types';

export type PluginBlocksMode = 'show' | 'fold' | 'hide';

export interface FoldedGroup {
  plugin: string;
  label: string;
  count: number;
}

export interface PluginSummary {
  plugin: string;
  label: string;
  count: number;
  inHome: number;
  edited: number;
  home: string | null;
  newest: number;
}

export interface Activity {
  at: number;
  block: string;
  kind: 'new' | 'edited' | 'added';
}

export interface EntryGroup {
  key: string;
  created_at: number;
  ids: string[];
}

/** A note's entries as last built, and when: the list changes after `serial` are what a patch replays. */
interface KeptEntries {
  note: Block;
  epoch: number;
  serial: number;
  /** How many children they were built from. */
  length: number;
  groups: EntryGroup[];
  /** Where each group starts in the children. */
  starts: number[];
}

/**
 * One change of a children list: at `at`, `removed` taken out and `added` put in (both for a block rewritten in its
 * place). Only changes that can move a line to another entry are listed: a rewrite of the text is not.
 */
export interface ListChange {
  serial: number;
  at: number;
  removed: Block | null;
  added: Block | null;
}

/** How many changes each list keeps listed; a reader further behind reads the list again. */
const LIST_LOG = 32;

export const isOwn = (b: Block) => b.author === undefined || b.author === null || b.author === 'user';

export const TREE_MEMBERS = [
  'treeStamp', 'subtreeStamp', 'touchedSince', 'children', 'subtree', 'path', 'noteOf', 'descendantCount', 'lastDescendant', 'isHome', 'inOwnHome',
  'pluginBlocksMode', 'setPluginBlocksMode', 'toggleFold', 'shownChildren', 'homePreview', 'isHomeOpen',
  'setHomeOpen', 'isCollapsed', 'setCollapsed', 'visibleOrder', 'neighbor', 'isYourNote', 'madeByPlugins',
  'activity', 'lastActivityAt', 'entriesOf', 'isPending', 'reveal',
] as const satisfies readonly (keyof TreeSlice)[];

/** The index of the first sibling that does not sort before `block`. */
function lowerBound(list: readonly Block[], block: Block): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compareSiblings(list[mid], block) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const same = (a: unknown, b: unknown) => (a ?? null) === (b ?? null);

/**
 * Whether a change of a block that stays in place can change how its parent draws it (a home, a plugin's block, the
 * person's own) or groups it into entries (its entry, session, or for a block with neither, its creation time).
 */
function drawsDifferently(a: Block, b: Block): boolean {
  if (!same(a.made_by, b.made_by) || !same(a.made_by_label, b.made_by_label) || isOwn(a) !== isOwn(b)) return true;
  if (!same(a.entry_id, b.entry_id) || !same(a.session_id, b.session_id)) return true;
  return !b.entry_id && !b.session_id && a.created_at !== b.created_at;
}

export class TreeSlice {
  /**
   * The children of every parent in sibling order, built in one pass when first read and then kept right edit by
   * edit (every write of the store's block map reports here). The lists are changed in place (copying a note-long
   * list on every key costs more than the key): a reader that writes blocks while it walks a list walks a copy, and
   * one that keeps what it built from a list follows the list's changes (`listChanges`) rather than its identity.
   */
  private childrenCache: Map<string | null, Block[]> | null = null;
  /** Per parent, how many of its children a plugin made: parents without any show every child. */
  private pluginKids = new Map<string | null, number>();
  /**
   * Per parent, the latest changes of its list (see `ListChange`), numbered by `listSerial`; `listEpoch` moves on
   * whenever the lists are built afresh, when no earlier change is known any more.
   */
  private listLog = new Map<string | null, { from: number; changes: ListChange[] }>();
  private listSerial = 0;
  private listEpoch = 0;
  /**
   * Per block, a number that changes whenever what is drawn from it down may have changed (its children, its
   * collapsing, a plugin's block among them); `epoch` changes when everything may have.
   */
  private versions = new Map<string, number>();
  private epoch = 0;
  /** Changes with every change of what the outline draws anywhere. */
  private stamp = 0;
  /**
   * The blocks marked as drawn differently since `touchedFrom`, in order, each with the stamp it brought: readers
   * that keep rows patch the subtrees named here instead of visiting the whole tree. Emptied when everything may
   * have changed (`touchedFrom` moves on), and when it grows long.
   */
  private touchedIds: (string | null)[] = [];
  private touchedStamps: number[] = [];
  private touchedFrom = 0;
  private collapsed = new Set(readTextList('k3lto.collapsed'));
  private openHomes = new Set(readTextList('k3lto.openHomes'));
  private pluginModes: Record<string, unknown> = readJsonObject('k3lto.pluginBlocks');
  private openFolds = new Set<string>();
  /** The visible order last walked, for the stamp and the route's block it was walked at. */
  private keptOrder: { stamp: number; zoomed: string | null; order: string[] } | null = null;
  /**
   * Per note read since, the latest time the person worked in it and the block of that time: kept right as blocks
   * are written, dropped when a change could lower it or bring in blocks not reported one by one (a move).
   */
  private latest = new Map<string, { at: number; block: string }>();
  /** Per note read since, its entries (see `entriesOf`). */
  private entries = new Map<string, KeptEntries>();

  constructor(private readonly app: AppStore) {}

  /** Follows the store's block map from now on. */
  attach(blocks: BlockMap): void {
    blocks.onChange = (before, after) => this.blockChanged(before, after);
  }

  /** Many blocks change at once: the children lists are built again at the next read. */
  structureChanged(): void {
    this.childrenCache = null;
    this.everythingChanged();
  }

  /** What is drawn may have changed anywhere: every stamp moves on and the list of touched blocks starts again. */
  private everythingChanged(): void {
    this.latest.clear();
    this.epoch++;
    this.stamp++;
    this.touchedIds.length = 0;
    this.touchedStamps.length = 0;
    this.touchedFrom = this.stamp;
  }

  /** A stamp of the whole tree as the outline draws it: equal stamps draw the same outline and entries. */
  treeStamp(): number {
    return this.stamp;
  }

  /** A stamp of what is drawn from the block down; equal stamps draw the same rows. */
  subtreeStamp(id: string): number {
    return this.epoch * 0x100000000 + (this.versions.get(id) ?? 0);
  }

  /**
   * The blocks whose subtrees (the block and its ancestors) were drawn differently since the tree's stamp was
   * `stamp`, a block once per change (null: a list of top-level blocks changed); null when that is not known, and
   * the whole tree must be read again.
   */
  touchedSince(stamp: number): readonly (string | null)[] | null {
    if (stamp < this.touchedFrom || stamp > this.stamp) return null;
    const stamps = this.touchedStamps;
    let lo = 0;
    let hi = stamps.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (stamps[mid] <= stamp) lo = mid + 1;
      else hi = mid;
    }
    return this.touchedIds.slice(lo);
  }

  /** Marks the block and its ancestors as drawn differently. */
  private touch(id: string | null): void {
    this.stamp++;
    if (this.touchedIds.length >= 4096) {
      this.touchedIds.length = 0;
      this.touchedStamps.length = 0;
      this.touchedFrom = this.stamp - 1;
    }
    this.touchedIds.push(id);
    this.touchedStamps.push(this.stamp);
    const blocks = this.app.blocks;
    for (let at = id, steps = 0; at !== null && steps < 100_000; steps++) {
      this.versions.set(at, (this.versions.get(at) ?? 0) + 1);
      at = blocks.get(at)?.parent_id ?? null;
    }
  }

  private blockChanged(before: Block | undefined, after: Block | undefined): void {
    // Without lists there is nothing to keep: they are built at the next read. What was drawn from them is old.
    if (!this.childrenCache) {
      if (this.touchedFrom !== this.stamp) this.everythingChanged();
      return;
    }
    if (this.latest.size > 0) this.keepLatest(before, after);
    const samePlace =
      before !== undefined && after !== undefined && before.parent_id === after.parent_id && before.order_key === after.order_key;
    if (samePlace) {
      this.replaceInList(after);
      if (drawsDifferently(before, after)) this.touch(after.id);
      return;
    }
    if (before) {
      this.takeFromList(before);
      this.touch(before.parent_id);
    }
    if (after) {
      this.putInList(after);
      this.touch(after.id);
    }
  }

  private putInList(block: Block): void {
    const cache = this.childrenCache;
    if (!cache) return;
    let list = cache.get(block.parent_id);
    if (!list) {
      list = [];
      cache.set(block.parent_id, list);
    }
    const at = lowerBound(list, block);
    list.splice(at, 0, block);
    if (block.made_by) this.countPluginKid(block.parent_id, 1);
    this.logList(block.parent_id, at, null, block);
  }

  private indexInList(list: readonly Block[], block: Block): number {
    const at = lowerBound(list, block);
    return list[at]?.id === block.id ? at : list.findIndex((b) => b.id === block.id);
  }

  private takeFromList(block: Block): void {
    const list = this.childrenCache?.get(block.parent_id);
    if (!list) return;
    const at = this.indexInList(list, block);
    if (at < 0) return;
    const [gone] = list.splice(at, 1);
    if (list.length === 0) this.childrenCache!.delete(block.parent_id);
    if (gone.made_by) this.countPluginKid(block.parent_id, -1);
    this.logList(block.parent_id, at, gone, null);
  }

  /** The block in its place, which it keeps. */
  private replaceInList(block: Block): void {
    const list = this.childrenCache?.get(block.parent_id);
    if (!list) return;
    const at = this.indexInList(list, block);
    if (at < 0) return;
    const old = list[at];
    list[at] = block;
    if (!old.made_by !== !block.made_by) this.countPluginKid(block.parent_id, block.made_by ? 1 : -1);
    if (!same(old.entry_id, block.entry_id) || !same(old.session_id, block.session_id) || old.created_at !== block.created_at) {
      this.logList(block.parent_id, at, old, block);
    }
  }

  private countPluginKid(parent: string | null, delta: number): void {
    const n = (this.pluginKids.get(parent) ?? 0) + delta;
    if (n > 0) this.pluginKids.set(parent, n);
    else this.pluginKids.delete(parent);
  }

  private logList(parent: string | null, at: number, removed: Block | null, added: Block | null): void {
    const serial = ++this.listSerial;
    // Readers of lists no longer logged start again rather than the logs growing with every parent ever edited.
    if (this.listLog.size >= 4096) {
      this.listLog.clear();
      this.listEpoch++;
    }
    let log = this.listLog.get(parent);
    if (!log) {
      log = { from: 0, changes: [] };
      this.listLog.set(parent, log);
    }
    if (log.changes.length >= LIST_LOG) log.from = log.changes.splice(0, LIST_LOG / 2).pop()!.serial;
    log.changes.push({ serial, at, removed, added });
  }

  /** A mark of the lists as they are now, for `listChanges`. */
  private listMark(): { epoch: number; serial: number } {
    return { epoch: this.listEpoch, serial: this.listSerial };
  }

  /**
   * The changes of the parent's children list since `mark`, oldest first, each at its index in the list as it was
   * then; null when they are not all known (read the list again).
   */
  private listChanges(parent: string | null, mark: { epoch: number; serial: number }): readonly ListChange[] | null {
    if (mark.epoch !== this.listEpoch || !this.childrenCache) return null;
    const log = this.listLog.get(parent);
    if (!log) return [];
    if (mark.serial < log.from) return null;
    const changes = log.changes;
    let at = changes.length;
    while (at > 0 && changes[at - 1].serial > mark.serial) at--;
    return at === changes.length ? [] : changes.slice(at);
  }

  children(parentId: string | null): Block[] {
    if (!this.childrenCache) {
      const cache = new Map<string | null, Block[]>();
      for (const block of this.app.blocks.values()) {
        const list = cache.get(block.parent_id);
        if (list) list.push(block);
        else cache.set(block.parent_id, [block]);
      }
      for (const list of cache.values()) list.sort(compareSiblings);
      this.childrenCache = cache;
      this.pluginKids.clear();
      for (const [parent, list] of cache) {
        let n = 0;
        for (const block of list) if (block.made_by) n++;
        if (n > 0) this.pluginKids.set(parent, n);
      }
      this.listLog.clear();
      this.listEpoch++;
    }
    return this.childrenCache.get(parentId) ?? [];
  }

  /** Where the block is among its parent's children, found by its order (-1 when it is not there). */
  siblingIndex(block: Block): number {
    return this.indexInList(this.children(block.parent_id), block);
  }

  /** The block and all blocks under it. */
  subtree(id: string): string[] {
    const out: string[] = [];
    const walk = (at: string) => {
      out.push(at);
      for (const child of this.children(at)) walk(child.id);
    };
    if (this.app.blocks.has(id)) walk(id);
    return out;
  }

  path(id: string): string[] {
    const blocks = this.app.blocks;
    const out: string[] = [];
    const seen = new Set<string>([id]);
    let parent = blocks.get(id)?.parent_id ?? null;
    while (parent !== null && !seen.has(parent)) {
      seen.add(parent);
      out.unshift(parent);
      parent = blocks.get(parent)?.parent_id ?? null;
    }
    return out;
  }

  noteOf(id: string): string {
    return this.path(id)[0] ?? id;
  }

  descendantCount(id: string): number {
    return this.subtree(id).length - 1;
  }

  lastDescendant(id: string): string {
    let at = id;
    for (;;) {
      const kids = this.children(at);
      if (kids.length === 0 || this.isCollapsed(at)) return at;
      at = kids[kids.length - 1].id;
    }
  }

  isHome(block: Block | undefined): boolean {
    return !!block && block.parent_id === null && block.id.startsWith('bh_') && !!block.made_by;
  }

  inOwnHome(block: Block): boolean {
    const note = this.app.blocks.get(this.noteOf(block.id));
    return !!note && note.id !== block.id && this.isHome(note) && note.made_by === block.made_by;
  }

  // ---- Plugin blocks and folding ----

  pluginBlocksMode(plugin: string): PluginBlocksMode {
    const mode = this.pluginModes[plugin];
    return mode === 'fold' || mode === 'hide' ? mode : 'show';
  }

  setPluginBlocksMode(plugin: string, mode: PluginBlocksMode): void {
    this.pluginModes = { ...this.pluginModes, [plugin]: mode };
    writeKey('k3lto.pluginBlocks', JSON.stringify(this.pluginModes));
    for (const fold of [...this.openFolds]) if (fold.endsWith(`|${plugin}`)) this.openFolds.delete(fold);
    this.everythingChanged();
    this.app.changed(true);
  }

  toggleFold(parentId: string, plugin: string): void {
    const key = `${parentId}|${plugin}`;
    if (this.openFolds.has(key)) this.openFolds.delete(key);
    else this.openFolds.add(key);
    this.touch(parentId);
    this.app.changed();
  }

  shownChildren(id: string): { shown: Block[]; folded: FoldedGroup[] } {
    const blocks = this.app.blocks;
    const parent = blocks.get(id);
    return this.shownChildrenOf(id, !parent || this.isHome(blocks.get(this.noteOf(id))));
  }

  /** The shown children of a parent when it is known whether the parent is missing or inside a plugin home. */
  private shownChildrenOf(id: string, everything: boolean): { shown: Block[]; folded: FoldedGroup[] } {
    const kids = this.children(id);
    const parent = this.app.blocks.get(id);
    if (!parent || everything || !this.pluginKids.has(id)) return { shown: kids, folded: [] };
    let shown: Block[] | null = null;
    const folded = new Map<string, FoldedGroup>();
    for (let i = 0; i < kids.length; i++) {
      const child = kids[i];
      const maker = child.made_by;
      const mode = !maker || maker === parent.made_by || isOwn(child) ? 'show' : this.pluginBlocksMode(maker);
      const show = mode === 'show' || (mode === 'fold' && this.openFolds.has(`${id}|${maker}`));
      if (show) {
        shown?.push(child);
        continue;
      }
      // Copy only once something is left out: most parents show every child.
      shown ??= kids.slice(0, i);
      if (mode === 'fold' && maker) {
        const group = folded.get(maker) ?? { plugin: maker, label: child.made_by_label || maker, count: 0 };
        group.count++;
        folded.set(maker, group);
      }
    }
    return { shown: shown ?? kids, folded: [...folded.values()] };
  }

  homePreview(id: string): Block[] {
    return this.children(id).slice(-10);
  }

  isHomeOpen(id: string): boolean {
    return this.openHomes.has(id);
  }

  setHomeOpen(id: string, open: boolean): void {
    if (open) this.openHomes.add(id);
    else this.openHomes.delete(id);
    this.touch(id);
    writeKey('k3lto.openHomes', JSON.stringify([...this.openHomes]));
    this.app.changed();
  }

  isCollapsed(id: string): boolean {
    return this.collapsed.has(id);
  }

  setCollapsed(id: string, collapsed: boolean): void {
    if (this.collapsed.has(id) === collapsed) return;
    if (collapsed) this.collapsed.add(id);
    else this.collapsed.delete(id);
    this.touch(id);
    writeKey('k3lto.collapsed', JSON.stringify([...this.collapsed]));
    this.app.changed();
  }

  reveal(id: string): void {
    let changed = false;
    for (const ancestor of this.path(id)) {
      if (!this.collapsed.delete(ancestor)) continue;
      this.touch(ancestor);
      changed = true;
    }
    if (changed) {
      writeKey('k3lto.collapsed', JSON.stringify([...this.collapsed]));
      this.app.changed();
    }
  }

  // ---- Reads for pages and keyboard travel ----

  /**
   * The visible order (see `visibleOrder`), read-only: kept while the tree's stamp and the route's block stay, since
   * walking a long note again at every arrow key (and Backspace that joins lines) costs more than the key.
   */
  private visibleOrderKept(): { order: string[] } {
    const { blocks, route } = this.app;
    const zoomed = route.name === 'block' && blocks.has(route.id) ? route.id : null;
    const kept = this.keptOrder;
    if (kept && kept.stamp === this.stamp && kept.zoomed === zoomed) return kept;
    const out: string[] = [];
    const walk = (id: string, inHome: boolean) => {
      out.push(id);
      const block = blocks.get(id)!;
      const home = inHome || this.isHome(block);
      if (this.isHome(block) && id !== zoomed) {
        if (this.isHomeOpen(id)) for (const child of this.homePreview(id)) walk(child.id, true);
        return;
      }
      if (id !== zoomed && this.collapsed.has(id)) return;
      for (const child of this.shownChildrenOf(id, home).shown) walk(child.id, home);
    };
    if (zoomed) walk(zoomed, this.isHome(blocks.get(this.noteOf(zoomed))));
    else for (const note of this.children(null)) walk(note.id, false);
    // Walking builds the children lists when there were none, which moves no stamp: the order is of this stamp.
    this.keptOrder = { stamp: this.stamp, zoomed, order: out };
    return this.keptOrder;
  }

  visibleOrder(): string[] {
    return [...this.visibleOrderKept().order];
  }

  neighbor(id: string, offset: number): string | null {
    const { order } = this.visibleOrderKept();
    const at = order.indexOf(id);
    if (at < 0) return null;
    return order[at + offset] ?? null;
  }

  isYourNote(block: Block): boolean {
    if (block.text.trim() === '' && this.children(block.id).length === 0 && this.app.filesOf(block.id).length === 0) {
      return false;
    }
    if (!this.isHome(block)) return true;
    return this.subtree(block.id).some((id) => id !== block.id && !this.app.blocks.get(id)?.made_by);
  }

  madeByPlugins(): PluginSummary[] {
    const groups = new Map<string, PluginSummary>();
    for (const block of this.app.blocks.values()) {
      if (!block.made_by || this.isHome(block)) continue;
      const plugin = block.made_by;
      let group = groups.get(plugin);
      if (!group) {
        const home = [...this.children(null)].find((n) => this.isHome(n) && n.made_by === plugin);
        group = {
          plugin,
          label: block.made_by_label || plugin,
          count: 0,
          inHome: 0,
          edited: 0,
          home: home?.id ?? null,
          newest: 0,
        };
        groups.set(plugin, group);
      }
      group.count++;
      if (this.inOwnHome(block)) group.inHome++;
      if (isOwn(block)) group.edited++;
      group.newest = Math.max(group.newest, block.created_at);
    }
    return [...groups.values()].sort((a, b) => b.count - a.count);
  }

  /**
   * Calls `visit` for every block under the note (not the note), reading the children lists without copying them.
   * Each block has one parent, so none comes twice; a loop in broken data ends after as many visits as blocks.
   */
  private eachUnder(noteId: string, visit: (block: Block) => void): void {
    const stack: Block[][] = [this.children(noteId)];
    let budget = this.app.blocks.size;
    while (stack.length > 0) {
      for (const block of stack.pop()!) {
        if (budget-- <= 0) return;
        visit(block);
        const kids = this.children(block.id);
        if (kids.length > 0) stack.push(kids);
      }
    }
  }

  /** Keeps each note's latest activity right after a write of one block. */
  private keepLatest(before: Block | undefined, after: Block | undefined): void {
    // A move brings the block's whole subtree along, and a block written before its parent (or with children
    // already there) joins a note that cannot be told now: read every note again.
    const moved = before !== undefined && after !== undefined && before.parent_id !== after.parent_id;
    if (moved || (before === undefined && after !== undefined && this.children(after.id).length > 0)) {
      this.latest.clear();
      return;
    }
    if (before) {
      // Its latest block changed: the note's time can only stay when the block is still the person's, no older.
      for (const [note, last] of this.latest) {
        if (last.block !== before.id) continue;
        if (!after || !isOwn(after) || Math.max(after.created_at, after.updated_at) < last.at) this.latest.delete(note);
      }
    }
    if (!after) return;
    const note = this.noteOf(after.id);
    if (!isOwn(after) && note !== after.id) return;
    const at = Math.max(after.created_at, after.updated_at);
    const last = this.latest.get(note);
    if (last && at >= last.at && (at > last.at || last.block === after.id)) this.latest.set(note, { at, block: after.id });
    else if (last && !this.app.blocks.get(note)) this.latest.delete(note);
  }

  /**
   * The latest time the person worked in the note: the note's own times and those of the person's blocks under it
   * (the time of `activity`, kept edit by edit rather than read from the whole note each time).
   */
  lastActivityAt(noteId: string): number | null {
    const known = this.latest.get(noteId);
    if (known) return known.at;
    const found = this.latestIn(noteId);
    if (!found) return null;
    // Kept only while the lists are: without them, writes are not followed.
    if (this.childrenCache) this.latest.set(noteId, { at: found.at, block: found.latest.id });
    return found.at;
  }

  /** The note's latest time of the person's work and the block it was in (the note itself counts as theirs). */
  private latestIn(noteId: string): { at: number; latest: Block } | null {
    const note = this.app.blocks.get(noteId);
    if (!note) return null;
    let at = Math.max(note.created_at, note.updated_at);
    let latest = note;
    this.eachUnder(noteId, (block) => {
      if (!isOwn(block)) return;
      const when = Math.max(block.created_at, block.updated_at);
      if (when > at) {
        at = when;
        latest = block;
      }
    });
    return { at, latest };
  }

  activity(noteId: string): Activity | null {
    const found = this.latestIn(noteId);
    if (!found) return null;
    const { at, latest } = found;
    const late = latest.updated_at - latest.created_at;
    if (latest.id === noteId && late <= 300_000) return { at, block: noteId, kind: 'new' };
    if (late > 300_000) return { at, block: latest.id, kind: 'edited' };
    let earliest = latest;
    this.eachUnder(noteId, (block) => {
      if (block.entry_id === latest.entry_id && block.created_at < earliest.created_at) earliest = block;
    });
    return { at, block: earliest.id, kind: 'added' };
  }


  /**
   * The note's children grouped into the entries they were written in, in order; the first group is the note's own
   * entry (possibly empty). The answer is kept per note and must not be changed by readers: after an edit inside one
   * entry only that entry's group is replaced, so that the others stay the same objects, and the replaced group keeps
   * its list of ids, changed in place and logged (`logOf`): a reader that keeps what it built from a group's ids
   * follows that log. Groups built afresh get new lists; the lists given out before are not changed any more.
   */
  entriesOf(noteId: string): readonly EntryGroup[] {
    const note = this.app.blocks.get(noteId);
    if (!note) return [];
    const list = this.children(noteId);
    const known = this.entries.get(noteId);
    // The note's own entry, session and time decide the groups; a rewrite of its text does not.
    if (known && same(known.note.entry_id, note.entry_id) && same(known.note.session_id, note.session_id) && known.note.created_at === note.created_at) {
      known.note = note;
      const changes = this.listChanges(noteId, known);
      if (changes && changes.length === 0) return known.groups;
      const patched = changes && this.patchEntries(known, changes, list.length);
      if (patched) return patched;
    }
    const keyOf = entryKeyOf(note);
    const groups: EntryGroup[] = [{ key: keyOf(note), created_at: note.created_at, ids: [] }];
    const starts = [0];
    list.forEach((child, i) => {
      const key = keyOf(child);
      const last = groups[groups.length - 1];
      if (last.key === key) last.ids.push(child.id);
      else {
        groups.push({ key, created_at: child.created_at, ids: [child.id] });
        starts.push(i);
      }
    });
    // Each list gets its log now, so that a reader sees from the start that the list changes in place.
    for (const group of groups) logFor(group.ids);
    if (this.entries.size > 64) this.entries.clear();
    this.entries.set(noteId, { note, ...this.listMark(), length: list.length, groups, starts });
    return groups;
  }

  /**
   * The groups after the list changes since they were built, each inside one group and of that group's entry; null
   * when one reaches further (then every group is built again). Every change is checked before any is made: a
   * changed group's list of ids is changed in place (a copy of a long entry per key press costs more than the key)
   * and notes the change in its log (`logFor`); the group itself becomes a new object.
   */
  private patchEntries(known: KeptEntries, changes: readonly ListChange[], length: number): readonly EntryGroup[] | null {
    const keyOf = entryKeyOf(known.note);
    const groups = known.groups.slice();
    const starts = known.starts.slice();
    const sizes = groups.map((g) => g.ids.length);
    const plan: { g: number; splice: IdSplice }[] = [];
    let count = known.length;
    for (const { at, removed, added } of changes) {
      const addedKey = added ? keyOf(added) : null;
      // A rewrite in place that leaves the line in its entry, at the same time, changes nothing.
      if (removed && added && keyOf(removed) === addedKey && removed.created_at === added.created_at) continue;
      const lostTo = removed ? at + 1 : at;
      const end = (g: number) => (g + 1 < groups.length ? starts[g + 1] : count);
      // The group the change lies in: it holds the position lost, or the place of the line put in.
      let g = groups.length - 1;
      while (g > 0 && starts[g] > at) g--;
      if (end(g) < lostTo) return null;
      // A line put in at a group's start may belong to the group before it instead.
      if (addedKey !== null && addedKey !== groups[g].key) {
        if (!removed && starts[g] === at && g > 0 && groups[g - 1].key === addedKey) g--;
        else return null;
      }
      const delta = (added ? 1 : 0) - (removed ? 1 : 0);
      sizes[g] += delta;
      // A group other than the note's own that lost all its lines joins its neighbours: built afresh.
      if (sizes[g] === 0 && g > 0) return null;
      plan.push({ g, splice: { at: at - starts[g], removed: removed ? [removed.id] : [], added: added ? [added.id] : [] } });
      for (let i = g + 1; i < starts.length; i++) starts[i] += delta;
      count += delta;
    }
    if (count !== length) return null;
    const touched = new Set<number>();
    for (const { g, splice } of plan) {
      const ids = groups[g].ids as string[];
      if (splice.added.length > 0) ids.splice(splice.at, splice.removed.length, ...splice.added);
      else ids.splice(splice.at, splice.removed.length);
      logFor(ids).note(splice);
      touched.add(g);
    }
    // A group takes its time from its first line (the note's own group from the note).
    for (const g of touched) {
      const first = g === 0 ? known.note : this.app.blocks.get(groups[g].ids[0]);
      groups[g] = { ...groups[g], created_at: first?.created_at ?? groups[g].created_at };
    }
    Object.assign(known, this.listMark(), { length, groups, starts });
    return groups;
  }

  isPending(id: string): boolean {
    return this.app.index.pending.has(id);
  }
}
