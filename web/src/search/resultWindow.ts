// The palette's result list is drawn only near the part its scroller shows: the list as entries (a group's header,
// a result row, a loading placeholder), each of its kind's height, their offsets, the entries to draw for a scroll
// position, and where to scroll so that the active row shows.

export type EntryKind = 'head' | 'row' | 'skeleton';

export interface ListEntry {
  kind: EntryKind;
  key: string;
  /** The item's index for a row; the group's first item for a header; -1 for a placeholder. */
  index: number;
  group: string;
}

export type EntryHeights = Record<EntryKind, number>;

/** Estimates until the drawn list is measured: a header, a one-line row, a placeholder with its margin. */
export const DEFAULT_HEIGHTS: EntryHeights = { head: 29, row: 33, skeleton: 22 };

/**
 * The entries of a list of items: a header before the first item of each group, then the item; while notes are still
 * loading and none are listed, a "Notes" header with two placeholders comes first.
 */
export function listEntries(items: readonly { id: string; group: string }[], notesLoading: boolean): ListEntry[] {
  const out: ListEntry[] = [];
  if (notesLoading) {
    out.push({ kind: 'head', key: 'loading:head', index: -1, group: 'Notes' });
    out.push({ kind: 'skeleton', key: 'loading:1', index: -1, group: 'Notes' });
    out.push({ kind: 'skeleton', key: 'loading:2', index: -1, group: 'Notes' });
  }
  items.forEach((item, i) => {
    if (i === 0 || items[i - 1].group !== item.group) out.push({ kind: 'head', key: `head:${i}:${item.group}`, index: i, group: item.group });
    out.push({ kind: 'row', key: `row:${item.id}`, index: i, group: item.group });
  });
  return out;
}

/** The top of every entry, and the list's whole height as the last element. */
export function entryOffsets(entries: readonly ListEntry[], heights: EntryHeights): number[] {
  const out = new Array<number>(entries.length + 1);
  let y = 0;
  for (let i = 0; i < entries.length; i++) {
    out[i] = y;
    y += heights[entries[i].kind];
  }
  out[entries.length] = y;
  return out;
}

/** The entries [start, end) that meet the shown part [top, top + height) widened by `overscan` on each side. */
export function visibleRange(offsets: readonly number[], top: number, height: number, overscan: number): { start: number; end: number } {
  const n = offsets.length - 1;
  const from = top - overscan;
  const to = top + height + overscan;
  let start = 0;
  while (start < n && offsets[start + 1] <= from) start++;
  let end = start;
  while (end < n && offsets[end] < to) end++;
  return { start, end };
}

/** The scroll position nearest to `top` at which the entry is wholly shown (the entry's own top when it is taller). */
export function revealTop(offsets: readonly number[], entry: number, top: number, height: number): number {
  const y = offsets[entry];
  const bottom = offsets[entry + 1];
  if (y < top || bottom - y > height) return y;
  if (bottom > top + height) return bottom - height;
  return top;
}
