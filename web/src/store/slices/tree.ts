// Tree reads and folding: children in sibling order, paths, the visible order for keyboard travel, plugin blocks
// and homes, what a note's activity was, and which blocks are collapsed or folded away.
import type { AppStore } from '../appStore';
import { compareSiblings } from '../order';
import { readJsonObject, readTextList, writeKey } from '../storage';
import type { BlockMap } from '../blockMap';
import type { Block } from '../types';

const ENTRY_WINDOW = 1_800_000;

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

export const isOwn = (b: Block) => b.author === undefined || b.author === null || b.author === 'user';

export const TREE_MEMBERS = [
  'treeStamp', 'subtreeStamp', 'children', 'subtree', 'path', 'noteOf', 'descendantCount', 'lastDescendant', 'isHome', 'inOwnHome',
  'pluginBlocksMode', 'setPluginBlocksMode', 'toggleFold', 'shownChildren', 'homePreview', 'isHomeOpen',
  'setHomeOpen', 'isCollapsed', 'setCollapsed', 'visibleOrder', 'neighbor', 'isYourNote', 'madeByPlugins',
  'activity', 'entriesOf', 'isPending', 'reveal',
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
   * edit (every write of the store's block map reports here). A list is never changed in place: an edit puts a new
   * array, so that a reader holding the old one can tell.
   */
  private childrenCache: Map<string | null, Block[]> | null = null;
  /**
   * Per block, a number that changes whenever what is drawn from it down may have changed (its children, its
   * collapsing, a plugin's block among them); `epoch` changes when everything may have.
   */
  private versions = new Map<string, number>();
  private epoch = 0;
  /** Changes with every change of what the outline draws anywhere. */
  private stamp = 0;
  private collapsed = new Set(readTextList('k3lto.collapsed'));
  private openHomes = new Set(readTextList('k3lto.openHomes'));
  private pluginModes: Record<string, unknown> = readJsonObject('k3lto.pluginBlocks');
  private openFolds = new Set<string>();

  constructor(private readonly app: AppStore) {}

  /** Follows the store's block map from now on. */
  attach(blocks: BlockMap): void {
    blocks.onChange = (before, after) => this.blockChanged(before, after);
  }

  /** Many blocks change at once: the children lists are built again at the next read. */
  structureChanged(): void {
    this.childrenCache = null;
    this.epoch++;
    this.stamp++;
  }

  /** A stamp of the whole tree as the outline draws it: equal stamps draw the same outline and entries. */
  treeStamp(): number {
    return this.stamp;
  }

  /** A stamp of what is drawn from the block down; equal stamps draw the same rows. */
  subtreeStamp(id: string): number {
    return this.epoch * 0x100000000 + (this.versions.get(id) ?? 0);
  }

  /** Marks the block and its ancestors as drawn differently. */
  private touch(id: string | null): void {
    this.stamp++;
    const blocks = this.app.blocks;
    for (let at = id, steps = 0; at !== null && steps < 100_000; steps++) {
      this.versions.set(at, (this.versions.get(at) ?? 0) + 1);
      at = blocks.get(at)?.parent_id ?? null;
    }
  }

  private blockChanged(before: Block | undefined, after: Block | undefined): void {
    // Without lists there is nothing to keep: they are built at the next read, and the epoch already changed.
    if (!this.childrenCache) return;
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
    const list = cache.get(block.parent_id) ?? [];
    const next = list.slice();
    next.splice(lowerBound(list, block), 0, block);
    cache.set(block.parent_id, next);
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
    const next = list.slice();
    next.splice(at, 1);
    if (next.length > 0) this.childrenCache!.set(block.parent_id, next);
    else this.childrenCache!.delete(block.parent_id);
  }

  private replaceInList(block: Block): void {
    const list = this.childrenCache?.get(block.parent_id);
    if (!list) return;
    const at = this.indexInList(list, block);
    if (at < 0) return;
    const next = list.slice();
    next[at] = block;
    this.childrenCache!.set(block.parent_id, next);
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
    }
    return this.childrenCache.get(parentId) ?? [];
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
    this.epoch++;
    this.stamp++;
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
    if (!parent || everything) return { shown: kids, folded: [] };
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

  visibleOrder(): string[] {
    const { blocks, route } = this.app;
    const out: string[] = [];
    const zoomed = route.name === 'block' && blocks.has(route.id) ? route.id : null;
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
    return out;
  }

  neighbor(id: string, offset: number): string | null {
    const order = this.visibleOrder();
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

  activity(noteId: string): Activity | null {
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
    const late = latest.updated_at - latest.created_at;
    if (latest.id === noteId && late <= 300_000) return { at, block: noteId, kind: 'new' };
    if (late > 300_000) return { at, block: latest.id, kind: 'edited' };
    let earliest = latest;
    this.eachUnder(noteId, (block) => {
      if (block.entry_id === latest.entry_id && block.created_at < earliest.created_at) earliest = block;
    });
    return { at, block: earliest.id, kind: 'added' };
  }

  entriesOf(noteId: string): EntryGroup[] {
    const note = this.app.blocks.get(noteId);
    if (!note) return [];
    const keyOf = (b: Block) => b.entry_id ?? b.session_id ?? `t${Math.floor(b.created_at / ENTRY_WINDOW)}`;
    const noteKey = keyOf(note);
    const groups: EntryGroup[] = [{ key: noteKey, created_at: note.created_at, ids: [] }];
    for (const child of this.children(noteId)) {
      let key = keyOf(child);
      if (!child.entry_id && !note.entry_id && child.session_id && child.session_id === note.session_id) {
        key = noteKey;
      }
      const last = groups[groups.length - 1];
      if (last.key === key) last.ids.push(child.id);
      else groups.push({ key, created_at: child.created_at, ids: [child.id] });
    }
    return groups;
  }

  isPending(id: string): boolean {
    return this.app.index.pending.has(id);
  }
}
