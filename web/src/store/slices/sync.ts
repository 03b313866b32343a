// Blocks and sync: the local copy of the blocks and the derived data, the first load, merging what the server
// announces, typing timers and the send loop that delivers every edit as a queued BlockOp until the server has it.
// Every edit the server has not confirmed is also kept in the edit journal, so that a page that goes away (a
// closed window, a reload, a crash) leaves nothing behind: the next load sends it again.
import type { AppStore } from './surface';
import { errorMessage, sleep, type OpsReply, type StoreApi } from '../model/api';
import { Refusals, Waits, refusal } from './sendFailures';
import { BlockMap } from '../model/blockMap';
import { buildIndex, emptyDerived, type DerivedIndex } from '../model/derived';
import { keyBetween } from '../model/order';
import type { TypedText } from '../model/editJournal';
import type { Block, BlockOp, DerivedData, StateSnapshot } from '../../api/types';
import { afterFirstPaint } from '../../lib/firstPaint';

export const DRAIN_FAILED =
  "Your edits haven't finished saving. Keep Tovrin open and try again when the connection is back.";

const TYPING_DELAY = 400;
const LOAD_RETRY = 1500;
/** The waits between asks whether the server is back, after the event stream dropped. */
const PROBE_RETRY = 1000;
const PROBE_RETRY_LONGEST = 10_000;
/** Above this many announced changes, the tree builds its lists anew rather than placing each block. */
const MANY_CHANGES = 200;

/** The op that sends a block's text, made over the change of it the page last had from the server. */
function updateOf(block: Block): BlockOp {
  return typeof block.seq === 'number'
    ? { type: 'update', id: block.id, text: block.text, base: block.seq }
    : { type: 'update', id: block.id, text: block.text };
}

/** Whether two copies of a block hold the same fields with the same values (nested values by identity). */
export function sameBlock(a: Block, b: Block): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) if (!Object.is(a[key], b[key]) || !Object.prototype.hasOwnProperty.call(b, key)) return false;
  return true;
}

export const SYNC_MEMBERS = [
  'blocks', 'derived', 'index', 'blocksSeq', 'loaded', 'offline', 'offlineSince', 'space', 'queue', 'inflight', 'flushing', 'textTimers',
  'load', 'reloadBlocks', 'scheduleBlockChanges', 'applyBlockChanges', 'catchUpSinceLoad', 'refreshDerived', 'scheduleRefresh',
  'protectedIds', 'isProtected', 'setText', 'flushText', 'flushAllText', 'queueTyping', 'send', 'flush', 'saving',
  'saveNow', 'drain', 'saveOnExit', 'streamDropped', 'makeItMine', 'restoreVersion', 'undelete', 'decideSpan',
] as const satisfies readonly (keyof SyncSlice)[];

export class SyncSlice {
  blocks: BlockMap = new BlockMap();
  derived: DerivedData = emptyDerived();
  index: DerivedIndex = buildIndex(this.derived);
  blocksSeq = 0;
  loaded = false;
  /** When the server stopped answering (null while it answers). */
  offlineSince: number | null = null;
  /** The space whose notes the page holds, from the first answer (null until then, or when the server names none). */
  space: string | null = null;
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
  private offlineFlag = false;
  /** The waits of the send loop and of the asks whether the server is back. */
  private waits = new Waits();
  /** The ops the server refused for good and their words. */
  private refusals: Refusals;
  /** Blocks whose newer change the person has been told of. */
  private keptTold = new Set<string>();
  private probing = false;

  constructor(
    private readonly app: AppStore,
    private readonly api: StoreApi,
  ) {
    this.refusals = new Refusals(app);
    // Until the first answer names the space, only what was kept under no space is known to be this page's.
    const kept = this.readKept(null);
    this.carried = kept;
    this.queue = [...kept];
    this.unconfirmed = [...kept];
  }

  get offline(): boolean {
    return this.offlineFlag;
  }

  set offline(value: boolean) {
    if (value && !this.offlineFlag) this.offlineSince = Date.now();
    if (!value) this.offlineSince = null;
    this.offlineFlag = value;
  }

  /**
   * The ops kept for a space, the pending typing last (no op of that block was made after it); typing is turned
   * into ops and kept so at once.
   */
  private readKept(space: string | null): BlockOp[] {
    const journal = this.api.journal;
    if (!journal) return [];
    const kept = journal.read(space);
    const typed = Object.entries(kept.typing).map(([id, t]): BlockOp => {
      const op: BlockOp = { type: 'update', id, text: t.text };
      if (t.base !== undefined) op.base = t.base;
      return op;
    });
    const ops = [...kept.ops, ...typed];
    if (typed.length > 0) {
      journal.writeOps(space, ops);
      journal.writeTyping(space, {});
    }
    return ops;
  }

  /**
   * The first answer named the page's space: the edits kept for it come first (they are older than anything this
   * page made), and what this page kept under no space moves to it.
   */
  private takeSpace(space: unknown) {
    if (typeof space !== 'string' || space === '' || this.space !== null) return;
    const journal = this.api.journal;
    const own = this.readKept(space);
    this.space = space;
    this.carried = [...own, ...this.carried];
    this.queue = [...own, ...this.queue];
    this.unconfirmed = [...own, ...this.unconfirmed];
    if (journal) {
      journal.writeOps(null, []);
      journal.writeTyping(null, {});
    }
    this.keepOps();
    this.keepTyping();
  }

  /** Writes the unconfirmed ops to the journal. */
  private keepOps() {
    this.api.journal?.writeOps(this.space, this.unconfirmed);
  }

  /** The text of every block whose typing timer runs. */
  private readonly typingText = (): Record<string, TypedText> => {
    const text: Record<string, TypedText> = {};
    for (const id of this.textTimers.keys()) {
      const block = this.blocks.get(id);
      if (block) text[id] = typeof block.seq === 'number' ? { text: block.text, base: block.seq } : { text: block.text };
    }
    return text;
  };

  /** Writes the text of every typing block to the journal at once (a block started or stopped typing). */
  private keepTyping() {
    this.api.journal?.writeTyping(this.space, this.typingText());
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
    this.takeSpace(snapshot.space);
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
    // The rest of what the page shows comes without holding up the notes: asked for once they are painted, so that
    // neither the requests nor their answers come between the notes and their first frame.
    afterFirstPaint(() => {
      void app.loadViews();
      void app.loadInbox();
      void app.loadPlugins();
    });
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
    // A block that starts typing is kept at once; text typed on is read when the journal writes it.
    if (timer === undefined) this.keepTyping();
    else this.api.journal?.typedOn(this.space, this.typingText);
    if (notify) this.app.changed();
  }

  flushText(id: string): void {
    const timer = this.textTimers.get(id);
    if (timer === undefined) return;
    clearTimeout(timer);
    // The op is kept while the block still counts as typing, so that the journal holds its text as typing until the
    // op that carries it is written.
    const block = this.blocks.get(id);
    if (block) this.send(updateOf(block));
    this.textTimers.delete(id);
    this.keepTyping();
  }

  flushAllText(): void {
    for (const id of [...this.textTimers.keys()]) this.flushText(id);
  }

  queueTyping(): void {
    const typing = [...this.textTimers];
    for (const [id, timer] of typing) {
      clearTimeout(timer);
      const block = this.blocks.get(id);
      if (block) this.queueOp(updateOf(block));
    }
    this.keepOps();
    for (const [id] of typing) this.textTimers.delete(id);
    this.keepTyping();
  }

  // ---- Sending ----

  send(op: BlockOp): void {
    if (!this.loaded && op.type === 'create' && op.parent_id === null) this.earlyNotes.add(op.id);
    this.queueOp(op);
    this.keepOps();
    void this.run();
  }

  private queueOp(op: BlockOp) {
    this.queue.push(op);
    this.unconfirmed.push(op);
  }

  /**
   * The send loop. A batch the server refused for good loses only the refused op, whose words are put back on the
   * page; the rest goes on at once. A send that did not reach the server (no answer, a 5xx, a space that is not
   * open) is tried again, in order, after a wait that grows with each try.
   */
  async flush(): Promise<void> {
    // A loop that waits to try again tries now: the server may be back.
    this.waits.wake();
    return this.run();
  }

  private async run(): Promise<void> {
    if (this.flushing) return;
    this.flushing = true;
    let refused = false;
    for (;;) {
      if (this.queue.length === 0) {
        if (!this.refusals.waiting) break;
        this.refusals.place();
        continue;
      }
      this.inflight = this.queue.splice(0, this.refusals.batchSize(this.queue.length));
      try {
        const reply = await (this.space === null ? this.api.postOps(this.inflight) : this.api.postOps(this.inflight, this.space));
        this.refusals.answered();
        this.confirm(this.inflight, reply);
        this.waits.reset();
      } catch (e) {
        const batch = this.inflight;
        this.inflight = [];
        const refusedOp = refusal(e, batch.length);
        if (refusedOp && (refusedOp.index !== null || batch.length === 1)) {
          // Nothing of the batch was applied: all but the refused op go back, in order.
          const index = refusedOp.index ?? 0;
          this.queue = [...batch.slice(0, index), ...batch.slice(index + 1), ...this.queue];
          this.refusals.answered();
          this.drop(batch[index], refusedOp.message);
          refused = true;
          continue;
        }
        this.queue = [...batch, ...this.queue];
        if (refusedOp) {
          // Refused without saying which op: each is sent alone until the refused one is found.
          this.refusals.takeApart(batch.length);
          continue;
        }
        this.offline = true;
        this.app.changed();
        await this.waits.beforeRetry();
      }
    }
    if (refused) void this.reloadBlocks();
    this.scheduleRefresh(600);
    this.flushing = false;
    this.inflight = [];
    this.app.changed();
  }

  /** The server took a batch: what it made, the change each block is at now, and the newer changes it kept. */
  private confirm(batch: BlockOp[], reply: OpsReply | undefined) {
    const created = Array.isArray(reply?.created) ? reply.created : [];
    for (const c of created) {
      const block = this.blocks.get(c.id);
      if (block) this.blocks.set(c.id, { ...block, session_id: c.session_id, created_at: c.created_at });
    }
    // Ops still to be sent, and ops made after this batch and sent as the page left (kept until the server confirms
    // them), were made over what this batch changed: they build on the change it brought.
    const seqs = reply?.seqs && typeof reply.seqs === 'object' ? reply.seqs : {};
    const confirmed = new Set(batch);
    let last = this.unconfirmed.length - 1;
    while (last >= 0 && !confirmed.has(this.unconfirmed[last])) last--;
    const later = new Set([...this.queue, ...(last >= 0 ? this.unconfirmed.slice(last + 1) : [])]);
    for (const [id, seq] of Object.entries(seqs)) {
      if (!Number.isSafeInteger(seq)) continue;
      const block = this.blocks.get(id);
      if (block && !(typeof block.seq === 'number' && block.seq >= seq)) this.blocks.set(id, { ...block, seq });
      for (const op of later) {
        if (op.id === id && (op.type === 'update' || op.type === 'delete') && op.base !== undefined && op.base < seq) op.base = seq;
      }
    }
    const kept = Array.isArray(reply?.kept) ? reply.kept.filter((id) => !this.keptTold.has(id)) : [];
    if (kept.length > 0) {
      for (const id of kept) this.keptTold.add(id);
      this.app.toast(
        kept.length === 1
          ? 'A newer change to a paragraph was kept. The words sent for it are in its history.'
          : `Newer changes to ${kept.length} paragraphs were kept. The words sent for them are in their history.`,
        'info',
      );
    }
    if (this.offline || created.length > 0) this.offline = false;
    this.unconfirmed = this.unconfirmed.filter((op) => !confirmed.has(op));
    this.inflight = [];
    this.keepOps();
  }

  /** The server refused an op for good: it and the ops that would be refused with it leave the queue and the journal. */
  private drop(op: BlockOp, reason: string) {
    const dropped = this.refusals.drop(op, reason, this.queue);
    this.queue = this.queue.filter((o) => !dropped.has(o));
    this.unconfirmed = this.unconfirmed.filter((o) => !dropped.has(o));
    this.keepOps();
  }

  /**
   * The event stream dropped: asks the server at once whether it is there, and then again after growing waits
   * until it answers, so that the save status tells the truth without the person typing.
   */
  streamDropped(): void {
    if (this.probing) return;
    this.probing = true;
    void (async () => {
      let wait = PROBE_RETRY;
      for (;;) {
        try {
          await this.api.getBlocksSince(this.blocksSeq);
          break;
        } catch {
          this.offline = true;
          this.app.changed();
          await this.waits.nap(wait);
          wait = Math.min(wait * 2, PROBE_RETRY_LONGEST);
        }
      }
      this.probing = false;
      if (this.offline) {
        this.offline = false;
        this.app.changed();
      }
      this.scheduleBlockChanges();
      void this.flush();
    })();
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
    // them for the next load of their space (the server refuses them when another space is open by then).
    if (this.space === null) this.api.sendOpsOnExit(ops);
    else this.api.sendOpsOnExit(ops, this.space);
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
