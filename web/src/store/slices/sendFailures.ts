// What the send loop does when a send fails: a refusal for good loses only the refused op, whose words are put back
// on the page (a batch refused without naming the op is taken apart to find it), and a send that did not reach the
// server is tried again after a wait that grows with each try.
import { errorMessage } from '../model/api';
import type { Block, BlockOp } from '../../api/types';

/** The first wait after a send that did not reach the server; each further one doubles it, up to the longest. */
const SEND_RETRY = 2000;
const SEND_RETRY_LONGEST = 10_000;

/**
 * Whether a failed send was refused for good (a 4xx other than 401, 408 and 429, and other than "another space is
 * open", which passes once the space is open again), with the index of the refused op when the server named it.
 */
export function refusal(e: unknown, size: number): { index: number | null; message: string } | null {
  const failure = e as { status?: unknown; body?: unknown } | null;
  const status = failure?.status;
  if (typeof status !== 'number' || status < 400 || status >= 500 || status === 401 || status === 408 || status === 429) {
    return null;
  }
  const body = (failure?.body ?? null) as { op?: unknown; space?: unknown } | null;
  if (status === 409 && typeof body?.space === 'string') return null;
  const index = Number.isInteger(body?.op) && (body!.op as number) >= 0 && (body!.op as number) < size ? (body!.op as number) : null;
  return { index, message: errorMessage(e).replace(/^op \d+: /, '') };
}

/** The words an op brings: the text of a create or an update, else none. */
const wordsOf = (op: BlockOp): string | null => (op.type === 'create' || op.type === 'update' ? op.text : null);

/** The waits of the send loop and of the asks whether the server is back; `wake` ends them early. */
export class Waits {
  /** The next wait of the send loop after a send that did not reach the server. */
  private sendRetry = SEND_RETRY;
  private wakers = new Set<() => void>();

  /** A send reached the server: the next failure waits the shortest again. */
  reset(): void {
    this.sendRetry = SEND_RETRY;
  }

  /** Waits before the next try, each wait longer than the last. */
  beforeRetry(): Promise<void> {
    const wait = this.sendRetry;
    this.sendRetry = Math.min(wait * 2, SEND_RETRY_LONGEST);
    return this.nap(wait);
  }

  /** Waits `ms`, or less when `wake` is called meanwhile. */
  nap(ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.wakers.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.wakers.add(done);
    });
  }

  /** Ends every wait now (the server may be back). */
  wake(): void {
    for (const wake of [...this.wakers]) wake();
  }
}

/** What putting refused words back needs of the store. */
export interface RescueStore {
  readonly blocks: { has(id: string): boolean; get(id: string): Block | undefined };
  noteOf(id: string): string;
  appendChild(parentId: string, text: string): string;
  appendRoot(text: string): string;
  changed(structural?: boolean): void;
  toast(text: string, kind: 'error'): unknown;
}

/** The ops the server refused for good, and the words they brought, until those are back on the page. */
export class Refusals {
  /** How many of the next batches hold one op each: a refused batch whose server did not name the op is taken apart. */
  private singles = 0;
  /** Words of refused ops still to be put back on the page, with the note they were typed in (null: none left). */
  private rescues: { note: string | null; text: string; reason: string }[] = [];
  /** Paragraphs made to hold refused words: refused themselves, their words go into a new note. */
  private rescueIds = new Set<string>();

  constructor(private readonly app: RescueStore) {}

  /** How many of the `queued` ops the next batch takes. */
  batchSize(queued: number): number {
    return this.singles > 0 ? 1 : queued;
  }

  /** A batch was answered (taken, or refused with the op named). */
  answered(): void {
    if (this.singles > 0) this.singles--;
  }

  /** A batch of `size` ops was refused without naming the op: each is sent alone until the refused one is found. */
  takeApart(size: number): void {
    this.singles = size;
  }

  /** Whether refused words wait to be put back. */
  get waiting(): boolean {
    return this.rescues.length > 0;
  }

  /**
   * The server refused `op` for good: it is dropped, with the later ops of `queue` on the same block when it brought
   * words (they would be refused too), and the last words typed there are kept to be put back on the page. Answers
   * the dropped ops.
   */
  drop(op: BlockOp, reason: string, queue: readonly BlockOp[]): Set<BlockOp> {
    let words = wordsOf(op);
    const dropped = new Set<BlockOp>([op]);
    if (words !== null) {
      for (const later of queue) {
        if (later.id !== op.id) continue;
        dropped.add(later);
        words = wordsOf(later) ?? words;
      }
    }
    if (words === null || words.trim() === '') return dropped;
    const app = this.app;
    const rescued = this.rescueIds.has(op.id);
    const note = rescued || !app.blocks.has(op.id) ? null : app.noteOf(op.id);
    if (rescued && app.blocks.get(op.id)?.parent_id === null) {
      // Not even a note of their own could hold them.
      app.toast(`Couldn't save these words (${reason}): ${words.slice(0, 200)}`, 'error');
      return dropped;
    }
    this.rescues.push({ note: note === op.id ? null : note, text: words, reason });
    return dropped;
  }

  /**
   * Puts refused words back: each as a new paragraph at the end of the note it was typed in, or, when that note is
   * gone, all of them in one new note at the end of the notes; a toast says where.
   */
  place(): void {
    const rescues = this.rescues;
    this.rescues = [];
    const app = this.app;
    const homeless: string[] = [];
    let placed = 0;
    for (const r of rescues) {
      if (r.note !== null && app.blocks.has(r.note)) {
        this.rescueIds.add(app.appendChild(r.note, r.text));
        placed++;
      } else {
        homeless.push(r.text);
      }
    }
    if (homeless.length > 0) {
      const note = app.appendRoot(homeless[0]);
      this.rescueIds.add(note);
      for (const text of homeless.slice(1)) this.rescueIds.add(app.appendChild(note, text));
    }
    app.changed(true);
    const where =
      homeless.length === 0
        ? 'at the end of its note'
        : placed === 0
          ? 'in a new note at the end of your notes'
          : 'at the end of their notes or in a new note';
    app.toast(`Tovrin couldn't save an edit (${rescues[0].reason}). Its words are kept ${where}.`, 'error');
  }
}
