// The edits the server has not confirmed yet, kept in the page's storage so that they outlive the page: the ops
// of the queue (the batch in flight first) and the text of blocks whose typing timer still runs. The next load
// sends them again in order; the server takes an op it already has as a no-op.
import { readKey, removeKey, writeKey } from './storage';
import type { BlockOp } from './types';

export interface JournalContent {
  ops: BlockOp[];
  /** Block id to the text typed into it that no op carries yet. */
  typing: Record<string, string>;
}

export interface EditJournal {
  read(): JournalContent;
  writeOps(ops: readonly BlockOp[]): void;
  writeTyping(typing: Readonly<Record<string, string>>): void;
}

const OPS_KEY = 'tovrin.edits.ops';
const TYPING_KEY = 'tovrin.edits.typing';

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
  return op as unknown as BlockOp;
}

function parse(text: string | null): unknown {
  try {
    return JSON.parse(text ?? '');
  } catch {
    return null;
  }
}

/** The journal in the page's local storage (written synchronously, so an edit is kept before it shows as made). */
export const localEditJournal: EditJournal = {
  read() {
    const ops = parse(readKey(OPS_KEY));
    const typing = parse(readKey(TYPING_KEY));
    const content: JournalContent = { ops: [], typing: {} };
    if (Array.isArray(ops)) {
      for (const value of ops) {
        const op = journalOp(value);
        if (op) content.ops.push(op);
      }
    }
    if (typing && typeof typing === 'object' && !Array.isArray(typing)) {
      for (const [id, text] of Object.entries(typing)) if (typeof text === 'string') content.typing[id] = text;
    }
    return content;
  },
  writeOps(ops) {
    if (ops.length === 0) removeKey(OPS_KEY);
    else writeKey(OPS_KEY, JSON.stringify(ops));
  },
  writeTyping(typing) {
    if (Object.keys(typing).length === 0) removeKey(TYPING_KEY);
    else writeKey(TYPING_KEY, JSON.stringify(typing));
  },
};
