// The edits the server has not confirmed yet, kept in the page's storage so that they outlive the page: the ops
// of the queue (the batch in flight first) and the text of blocks whose typing timer still runs. The next load
// sends them again in order; the server takes an op it already has as a no-op.
//
// Edits belong to the space they were made in: each space keeps its own, and a page sends only those of the space
// it shows. What was typed before the page knew its space (its first answer had not come) is kept apart, under no
// space, and is taken by the space of the first answer.
import { readKey, removeKey, writeKey } from '../../lib/storage';
import type { BlockOp } from '../../api/types';
import { taskAfterFrame } from '../../lib/afterFrame';

/** Text typed into a block that no op carries yet, with the change of the block it was typed over when known. */
export interface TypedText {
  text: string;
  base?: number;
}

export interface JournalContent {
  ops: BlockOp[];
  /** Block id to the text typed into it that no op carries yet. */
  typing: Record<string, TypedText>;
}

/** A space's id, or null for edits made before the page knew its space. */
export type JournalSpace = string | null;

export interface EditJournal {
  read(space: JournalSpace): JournalContent;
  writeOps(space: JournalSpace, ops: readonly BlockOp[]): void;
  /** The text of every block typing now, written at once: a block started or stopped typing (none clears it). */
  writeTyping(space: JournalSpace, typing: Readonly<Record<string, TypedText>>): void;
  /**
   * Text was typed on into blocks that were already typing: `typing` is asked for the text of every block typing
   * when it is written, which may be later (a journal may gather the keys of a frame into one write).
   */
  typedOn(space: JournalSpace, typing: () => Readonly<Record<string, TypedText>>): void;
}

const OPS_KEY = 'tovrin.edits.ops';
const TYPING_KEY = 'tovrin.edits.typing';
const keyOf = (key: string, space: JournalSpace) => (space === null ? key : `${key}.${space}`);

const OP_FIELDS: Record<BlockOp['type'], readonly string[]> = {
  create: ['id', 'parent_id', 'order_key', 'text', 'entry_id'],
  update: ['id', 'text'],
  move: ['id', 'parent_id', 'order_key'],
  delete: ['id'],
};

/** An op as the page makes it, or null for anything else that storage may hold. */
export function journalOp(value: unknown): BlockOp | null {
  if (!value || typeof value !== 'object') return null;
  const op = value as Record<string, unknown>;
  const fields = typeof op.type === 'string' ? OP_FIELDS[op.type as BlockOp['type']] : undefined;
  if (!fields || typeof op.id !== 'string') return null;
  for (const field of fields) {
    const v = op[field];
    const nullable = field === 'parent_id' || field === 'entry_id';
    if (!(typeof v === 'string' || (nullable && v === null))) return null;
  }
  if (op.base !== undefined && !(Number.isSafeInteger(op.base) && (op.base as number) >= 0)) return null;
  return op as unknown as BlockOp;
}

/** The stored text read as JSON; null when nothing is stored (a first start: nothing is parsed or thrown) or unreadable. */
function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * Runs `write` after the next frame is on the screen: from a task posted by the frame's animation callback, so that
 * the storage write is not part of the work between a key and its paint. With no frames to wait for (a hidden page,
 * no window), at once.
 */
function afterFrame(write: () => void): void {
  const visible = typeof document !== 'undefined' && document.visibilityState === 'visible';
  if (!visible || typeof requestAnimationFrame !== 'function') {
    write();
    return;
  }
  taskAfterFrame(write);
}

/** Typing waiting for the frame, per storage key: where its text is read when it is written. */
const pendingTyping = new Map<string, () => Readonly<Record<string, TypedText>>>();
let frameAsked = false;
let leaveWatched = false;

function storeTyping(key: string, typing: Readonly<Record<string, TypedText>>): void {
  if (Object.keys(typing).length === 0) removeKey(key);
  else writeKey(key, JSON.stringify(typing));
}

function writeTypingNow(): void {
  frameAsked = false;
  for (const [key, typing] of pendingTyping) storeTyping(key, typing());
  pendingTyping.clear();
}

/** A page going away, or out of sight (where it may be ended without notice), writes what waits at once. */
function watchLeaving(): void {
  if (leaveWatched || typeof window === 'undefined' || typeof document === 'undefined') return;
  leaveWatched = true;
  window.addEventListener('pagehide', writeTypingNow);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') writeTypingNow();
  });
}

/**
 * The journal in the page's local storage. Ops are written synchronously, so an op is kept before it shows as made.
 * Text typed on into blocks already typing is read and written once per frame, after the frame (a key's storage write
 * would otherwise stand between every key and its paint); everything else at once: a block that starts or stops typing,
 * any op (typing waiting is written first, so it never lands after the op that carries it), a read, a page that is
 * hidden or goes.
 */
export const localEditJournal: EditJournal = {
  read(space) {
    writeTypingNow();
    const ops = parse(readKey(keyOf(OPS_KEY, space)));
    const typing = parse(readKey(keyOf(TYPING_KEY, space)));
    const content: JournalContent = { ops: [], typing: {} };
    if (Array.isArray(ops)) {
      for (const value of ops) {
        const op = journalOp(value);
        if (op) content.ops.push(op);
      }
    }
    if (typing && typeof typing === 'object' && !Array.isArray(typing)) {
      for (const [id, value] of Object.entries(typing)) {
        // An earlier page kept the text alone.
        if (typeof value === 'string') content.typing[id] = { text: value };
        else if (value && typeof value === 'object' && typeof value.text === 'string') {
          const base = (value as { base?: unknown }).base;
          content.typing[id] = Number.isSafeInteger(base) ? { text: value.text, base: base as number } : { text: value.text };
        }
      }
    }
    return content;
  },
  writeOps(space, ops) {
    writeTypingNow();
    if (ops.length === 0) removeKey(keyOf(OPS_KEY, space));
    else writeKey(keyOf(OPS_KEY, space), JSON.stringify(ops));
  },
  writeTyping(space, typing) {
    const key = keyOf(TYPING_KEY, space);
    pendingTyping.delete(key);
    storeTyping(key, typing);
  },
  typedOn(space, typing) {
    pendingTyping.set(keyOf(TYPING_KEY, space), typing);
    watchLeaving();
    if (!frameAsked) {
      frameAsked = true;
      afterFrame(writeTypingNow);
    }
  },
};
