// Blocks and sync: the local copy of the blocks and the derived data, the first load, merging what the server
// announces, typing timers and the send loop that delivers every edit as a queued BlockOp until the server has it.
// Every edit the server has not confirmed is also kept in the edit journal, so that a page that goes away (a
// closed window, a reload, a crash) leaves nothing behind: the next load sends it again.
import type { AppStore } from './surface';
import { errorMessage, sleep, type StoreApi } from '../model/api';
import { BlockMap } from '../model/blockMap';
import { buildIndex, emptyDerived, type DerivedIndex } from '../model/derived';
import { keyBetween } from '../model/order';
import type { Block, BlockOp, DerivedData, StateSnapshot } from '../../api/types';

export const DRAIN_FAILED =
  "Your edits haven't finished saving. Keep Tovrin open and try again when the connection is back.";

const TYPING_DELAY = 400;
const LOAD_RETRY = 1500;
const SEND_RETRY = 2000;
/** Above this many announced changes, the tree builds its lists anew rather than placing each block. */
const MANY_CHANGES = 200;

/** Whether two copies of a block hold the same fields with the same values (nested values by identity). */
export function sameBlock(a: Block, b: Block): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) if (!Object.is(a[key], b[key]) || !Object.prototype.hasOwnProperty.call(b, key)) return false;
  return true;
}

export const SYNC_MEMBERS = [
  'blocks', 'derived', 'index', 'blocksSeq', 'loaded', 'offline', 'queue', 'inflight', 'flushing', 'textTimers',
  'load', 'reloadBlocks', 'scheduleBlockChanges', 'applyBlockChanges', 'catchUpSinceLoad', 'refreshDerived', 'scheduleRefresh',
  'protectedIds', 'isProtected', 'setText', 'flushText', 'flushAllText', 'queueTyping', 'send', 'flush', 'saving',
  'saveNow', 'drain', 'saveOnExit', 'makeItMine', 'restoreVersion', 'undelete', 'decideSpan',
] as const satisfies readonly (keyof SyncSlice)[];

export class SyncSlice {
  blocks: BlockMap = new BlockMap();
  derived: DerivedData = emptyDerived();
  index: DerivedIndex = buildIndex(this.derived);
  blocksSeq = 0;
  loaded = false;
  offline = false;
  queue: BlockOp[] = [];
  inflight: BlockOp[] = [];
  flushing = false;
  textTimers = new Map<string, ReturnType<typeof setTimeout>>();

  /** Notes started before the first answer: the server may have taken them before it read the state it answers. */
  private earlyNotes = new Set<string>();
  /** Ops an earlier page left unconfirmed: queued again at start and laid over the first state the server sends. */
  private carried: BlockOp[] = [];
  /**
   * Every op the server has not confirmed, in the order they were made: the queue, the batch in flight and what
   * went out with the keep-alive request when the page was hidden (whether that arrived is never known).
   */
  private unconfirmed: BlockOp[] = [];
  private fetchingBlocks = false;
  private blockTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshDelay = 0;

  constructor(
    private readonly app: AppStore,
    private readonly api: StoreApi,
  ) {
    const kept = api.journal?.read();
    if (kept) {
      // The typing comes after every op: no op of that block was made after it.
      const typed = Object.entries(kept.typing).map(([id, text]): BlockOp => ({ type: 'update', id, text }));
      this.carried = [...kept.ops, ...typed];
      this.queue = [...this.carried];
      this.unconfirmed = [...this.carried];
      if (typed.length > 0) {
        this.keepOps();
        this.keepTyping();
      }
    }
  }

  /** Writes the unconfirmed ops to the journal. */
  private keepOps() {
    this.api.journal?.writeOps(this.unconfirmed);
  }

  /** Writes the text of every block whose typing timer runs to the journal (at every key, so kept small). */
  private keepTyping() {
    const journal = this.api.journal;
    if (!journal) return;
    const text: Record<string, string> = {};
    for (const id of this.textTimers.keys()) {
      const block = this.blocks.get(id);
      if (block) text[id] = block.text;
    }
    journal.writeTyping(text);
  }

  /** Lays the carried ops over the local copy, as they were on screen when the earlier page went. */
  private applyCarried() {
    const carried = this.carried;
    this.carried = [];
    const now = Date.now();
    for (const op of carried) {
      const held = this.blocks.get(op.id);
      if (op.type === 'create') {
        if (!held) {
          const { id, parent_id, order_key, text, entry_id } = op;
          this.blocks.set(id, { id, text, parent_id, order_key, session_id: null, entry_id, created_at: now, updated_at: now });
        }
      } else if (op.type === 'update') {
        if (held) this.blocks.set(op.id, { ...held, text: op.text });
      } else if (op.type === 'move') {
        if (held) this.blocks.set(op.id, { ...held, parent_id: op.parent_id, order_key: op.order_key });
      } else {
        const gone = new Set([op.id]);
        for (let grew = true; grew; ) {
          grew = false;
          for (const b of this.blocks.values()) {
            if (b.parent_id !== null && gone.has(b.parent_id) && !gone.has(b.id)) {
              gone.add(b.id);
              grew = true;
            }
          }
        }
        for (const id of gone) this.blocks.delete(id);
      }
    }
  }

  // ---- Loading and merging ----

  async load(): Promise<void> {
    const files = this.app.slices.files;
    let snapshot: StateSnapshot;
    let asked: number;
    for (;;) {
      try {
        asked = files.nextEdit();
        snapshot = await this.api.getState();
        break;
      } catch {
        this.offline = true;
        this.app.changed();
        await sleep(LOAD_RETRY);
      }
    }
    this.offline = false;
    // What was written before the first answer (typing starts a note at once) stays; what an earlier page
    // left unconfirmed goes over the server's state, as it was on screen.
    this.mergeSnapshotBlocks(snapshot, true);
    this.applyCarried();
    this.placeEarlyNotesLast(snapshot);
    files.takeSnapshot(snapshot, asked);
    this.setDerived(snapshot.derived ?? emptyDerived());
    this.loaded = true;
    this.app.changed(true);
    const app = this.app;
    // The rest of what the page shows comes without holding up the notes.
    void app.loadViews();
    void app.loadInbox();
    void app.loadPlugins();
    if (app.route.name === 'stream' && app.streamMode === 'outline') {
      const notes = app.children(null);
      const last = notes[notes.length - 1];
      if (!last || (last.text.trim() === '' && app.children(last.id).length === 0)) app.newBlockAtEnd();
    }
    if (this.queue.length > 0) void this.flush();
  }

  /**
   * Notes started before the first answer took their order keys from an empty list, so they could tie with
   * or sort before the server's notes: each moves after the server's last note, keeping their own order. The
   * answer may already hold them (their creation can reach the server before it reads the state), so they are
   * told apart by having been started here, not by being missing from the answer.
   */
  private placeEarlyNotesLast(snapshot: StateSnapshot) {
    const early = this.earlyNotes;
    if (early.size === 0) return;
    this.earlyNotes = new Set();
    let last: string | null = null;
    for (const b of snapshot.blocks ?? []) {
      if (b.parent_id === null && !early.has(b.id) && (last === null || b.order_key > last)) last = b.order_key;
    }
    // A copy: moving a note changes the list.
    for (const note of [...this.app.children(null)]) {
      if (!early.has(note.id)) continue;
      if (last !== null && note.order_key <= last) this.app.move(note.id, null, keyBetween(last, null));
      last = this.blocks.get(note.id)!.order_key;
    }
  }

  private setDerived(data: DerivedData) {
    this.derived = data;
    this.index = buildIndex(data);
  }

  /** The ids that incoming data must not overwrite: the edited block, pending typing, queued or in-flight ops. */
  protectedIds(): Set<string> {
    const ids = new Set<string>(this.textTimers.keys());
    if (this.app.editingId) ids.add(this.app.editingId);
    for (const op of this.queue) ids.add(op.id);
    for (const op of this.inflight) ids.add(op.id);
    return ids;
  }

  isProtected(id: string): boolean {
    return this.protectedIds().has(id);
  }

  scheduleBlockChanges(delay = 120): void {
    if (this.blockTimer) clearTimeout(this.blockTimer);
    this.blockTimer = setTimeout(() => {
      this.blockTimer = null;
      void this.applyBlockChanges();
    }, delay);
  }

  async applyBlockChanges(): Promise<void> {
    if (this.fetchingBlocks) {
      this.scheduleBlockChanges(200);
      return;
    }
    this.fetchingBlocks = true;
    try {
      const changes = await this.api.getBlocksSince(this.blocksSeq);
      if (changes.blocks === null || changes.blocks === undefined) {
        this.fetchingBlocks = false;
        await this.reloadBlocks();
        return;
      }
      const guard = this.protectedIds();
      // The page is told only of what this answer changed: the answer to the person's own save brings back the
      // blocks they are still editing (spared) or as they already hold them, and a notice re-renders the page.
      let any = changes.blocks.length + (changes.gone?.length ?? 0) > MANY_CHANGES;
      if (any) this.app.slices.tree.structureChanged();
      for (const block of changes.blocks) {
        if (guard.has(block.id)) continue;
        const held = this.blocks.get(block.id);
        if (held && sameBlock(held, block)) continue;
        this.blocks.set(block.id, block);
        any = true;
      }
      for (const id of changes.gone ?? []) {
        if (!guard.has(id) && this.blocks.delete(id)) any = true;
      }
      if (typeof changes.seq === 'number') this.blocksSeq = changes.seq;
      if (any) this.app.changed(true);
    } catch {
      // The next event tries again.
    } finally {
      this.fetchingBlocks = false;
    }
  }

  /**
   * Asks for what changed since the first load's answer: what the server announced before the page's event stream
   * was open went unheard. Blocks come by their sequence number (an empty answer when nothing changed); every change
   * of blocks also changes what the server reads out of them, so the derived data is fetched again only then.
   */
  async catchUpSinceLoad(): Promise<void> {
    const seq = this.blocksSeq;
    await this.applyBlockChanges();
    if (this.blocksSeq !== seq) this.scheduleRefresh();
  }

  async reloadBlocks(): Promise<void> {
    let snapshot: StateSnapshot;
    const files = this.app.slices.files;
    const asked = files.nextEdit();
    try {
      snapshot = await this.api.getState();
    } catch {
      return;
    }
    this.mergeSnapshotBlocks(snapshot);
    files.takeSnapshot(snapshot, asked);
    if (snapshot.derived) this.setDerived(snapshot.derived);
    this.app.changed(true);
  }

  /**
   * Takes the blocks of a whole-state answer, sparing the protected ones; with `takeUnheld` a protected block
   * that the page does not hold yet is taken too (at the first load, the carried ops are laid over it next).
   */
  private mergeSnapshotBlocks(snapshot: StateSnapshot, takeUnheld = false) {
    // Many blocks at once: the tree builds its lists again at its next read rather than placing each one.
    this.app.slices.tree.structureChanged();
    const guard = this.protectedIds();
    const blocks = snapshot.blocks ?? [];
    // The first load usually meets an empty map: nothing held can be missing from the answer, and every block is
    // taken (a guarded one too, since the page does not hold it).
    if (this.blocks.size === 0 && (takeUnheld || guard.size === 0)) {
      for (const block of blocks) this.blocks.set(block.id, block);
    } else {
      const seen = new Set<string>();
      for (const block of blocks) {
        seen.add(block.id);
        if (!guard.has(block.id) || (takeUnheld && !this.blocks.has(block.id))) this.blocks.set(block.id, block);
      }
      for (const id of [...this.blocks.keys()]) {
        if (!seen.has(id) && !guard.has(id)) this.blocks.delete(id);
      }
    }
    this.blocksSeq = typeof snapshot.seq === 'number' ? snapshot.seq : 0;
  }

  scheduleRefresh(delay = 250): void {
    // A longer wait does not push back a refresh that a shorter one asked for: the 600 ms after a save whose answer
    // came after the server's `derived` event would otherwise keep the data the event announced from showing.
    // The same wait asked again restarts the timer, so that a burst of events is fetched once.
    if (this.refreshTimer && delay > this.refreshDelay) return;
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshDelay = delay;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.refreshDerived();
    }, delay);
  }

  /**
   * Takes the server's derived data, then brings up to date what follows from it whatever the outcome: the open
   * view, the plugins while one is still working on something, the inbox and the history views.
   */
  async refreshDerived(): Promise<void> {
    try {
      this.setDerived(await this.api.getDerived());
      this.offline = false;
    } catch {
      this.offline = true;
    }
    const app = this.app;
    app.slices.pages.rerunOpenView();
    if (app.slices.plugins.awaitingServer()) void app.loadPlugins();
    void app.loadInbox();
    app.historyTick++;
    app.changed();
  }

  // ---- Text ----

  setText(id: string, text: string, notify = false): void {
    const block = this.blocks.get(id);
    if (!block || block.text === text) return;
    this.blocks.set(id, { ...block, text, updated_at: Date.now(), author: 'user', author_label: null });
    const timer = this.textTimers.get(id);
    if (timer) clearTimeout(timer);
    this.textTimers.set(
      id,
      setTimeout(() => this.flushText(id), TYPING_DELAY),
    );
    this.keepTyping();
    if (notify) this.app.changed();
  }

  flushText(id: string): void {
    const timer = this.textTimers.get(id);
    if (timer === undefined) return;
    clearTimeout(timer);
    this.textTimers.delete(id);
    const block = this.blocks.get(id);
    if (block) this.send({ type: 'update', id, text: block.text });
    this.keepTyping();
  }

  flushAllText(): void {
    for (const id of [...this.textTimers.keys()]) this.flushText(id);
  }

  queueTyping(): void {
    for (const [id, timer] of [...this.textTimers]) {
      clearTimeout(timer);
      this.textTimers.delete(id);
      const block = this.blocks.get(id);
      if (block) this.queueOp({ type: 'update', id, text: block.text });
    }
    this.keepOps();
    this.keepTyping();
  }

  // ---- Sending ----

  send(op: BlockOp): void {
    if (!this.loaded && op.type === 'create' && op.parent_id === null) this.earlyNotes.add(op.id);
    this.queueOp(op);
    this.keepOps();
    void this.flush();
  }

  private queueOp(op: BlockOp) {
    this.queue.push(op);
    this.unconfirmed.push(op);
  }

  async flush(): Promise<void> {
    if (this.flushing) return;
    this.flushing = true;
    while (this.queue.length > 0) {
      this.inflight = this.queue.splice(0, this.queue.length);
      try {
        const reply = await this.api.postOps(this.inflight);
        const created = Array.isArray(reply?.created) ? reply.created : [];
        for (const c of created) {
          const block = this.blocks.get(c.id);
          if (block) this.blocks.set(c.id, { ...block, session_id: c.session_id, created_at: c.created_at });
        }
        if (this.offline || created.length > 0) this.offline = false;
        const confirmed = new Set(this.inflight);
        this.unconfirmed = this.unconfirmed.filter((op) => !confirmed.has(op));
        this.inflight = [];
        this.keepOps();
      } catch {
        this.queue = [...this.inflight, ...this.queue];
        this.inflight = [];
        this.offline = true;
        this.app.changed();
        await sleep(SEND_RETRY);
      }
    }
    this.scheduleRefresh(600);
    this.flushing = false;
    this.inflight = [];
    this.app.changed();
  }

  get saving(): boolean {
    return this.flushing || this.queue.length > 0 || this.textTimers.size > 0;
  }

  async saveNow(): Promise<void> {
    this.queueTyping();
    void this.flush();
    for (let step = 0; step < 50 && (this.flushing || this.queue.length > 0); step++) await sleep(100);
  }

  async drain(): Promise<void> {
    this.flushAllText();
    const deadline = Date.now() + 15_000;
    while (this.flushing || this.queue.length > 0) {
      if (Date.now() >= deadline) throw new Error(DRAIN_FAILED);
      await sleep(50);
    }
  }

  saveOnExit(): void {
    this.queueTyping();
    if (this.queue.length === 0) return;
    const ops = this.queue.splice(0, this.queue.length);
    // Whether the keep-alive request arrives is never known: the ops stay unconfirmed, so the journal keeps
    // them for the next load.
    this.api.sendOpsOnExit(ops);
  }

  // ---- Server-side changes ----

  async makeItMine(id: string): Promise<void> {
    const block = this.blocks.get(id);
    if (!block || !block.made_by) return;
    const label = block.made_by_label || block.made_by;
    this.blocks.set(id, { ...block, made_by: null, made_by_label: null, author: 'user', author_label: null });
    this.app.changed();
    try {
      await this.api.makeBlockMine(id);
      this.app.toast(`It's yours now; ${label} no longer counts it among its blocks`, 'success');
    } catch (e) {
      this.app.toast(`Couldn't make it yours: ${errorMessage(e)}`, 'error');
    }
    await this.reloadBlocks();
  }

  async restoreVersion(id: string, hlc: unknown): Promise<void> {
    this.app.stopEditing(id);
    await this.drain();
    const reply = await this.api.restoreBlock(id, hlc);
    if (reply?.block) this.blocks.set(reply.block.id, reply.block);
    this.app.historyTick++;
    this.app.changed(true);
    this.scheduleRefresh(600);
  }

  async undelete(id: string): Promise<void> {
    await this.drain();
    const reply = await this.api.undeleteBlock(id);
    const back = Array.isArray(reply?.blocks) ? reply.blocks : [];
    for (const block of back) this.blocks.set(block.id, block);
    this.app.historyTick++;
    this.app.changed(true);
    if (back.length > 0) this.app.jump(id);
  }

  /** Settles a link span: accepting links it to `targetId` and closes its panel; rejecting sends no target. */
  async decideSpan(spanId: string, action: 'accept' | 'reject', targetId: string | null): Promise<void> {
    await this.api.decideSpan(spanId, action === 'accept' ? { action, target_id: targetId } : { action });
    if (action === 'accept' && this.app.openSpanId === spanId) {
      this.app.openSpanId = null;
      this.app.changed();
    }
    await this.refreshDerived();
  }
}
