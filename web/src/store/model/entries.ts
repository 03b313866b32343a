// How a note's children are grouped into the entries they were written in.
import type { Block } from '../../api/types';

/** Children without an entry or a session fall into windows of this many milliseconds of their creation. */
export const ENTRY_WINDOW = 1_800_000;

/** How a note's children are grouped into entries: by entry, else by session, else by the time they were made. */
export function entryKeyOf(note: Block): (b: Block) => string {
  const keyOf = (b: Block) => b.entry_id ?? b.session_id ?? `t${Math.floor(b.created_at / ENTRY_WINDOW)}`;
  const noteKey = keyOf(note);
  // A child written in the note's own session, outside any entry, belongs to the note's entry.
  return (b) => (!b.entry_id && !note.entry_id && b.session_id && b.session_id === note.session_id ? noteKey : keyOf(b));
}
