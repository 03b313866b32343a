import { describe, expect, it } from 'vitest';
import { entryOffsets, listEntries, revealTop, visibleRange, type EntryHeights } from './resultWindow';

const H: EntryHeights = { head: 20, row: 30, skeleton: 10 };
const items = (groups: string[]) => groups.map((group, i) => ({ id: `i${i}`, group }));

describe('the palette list as entries', () => {
  it('puts a header before the first item of each group and the loading notes first', () => {
    const shape = (e: ReturnType<typeof listEntries>) => e.map((x) => (x.kind === 'row' ? x.index : `${x.kind}:${x.group}`));
    expect(shape(listEntries(items(['Notes', 'Notes', 'Actions', 'Settings', 'Settings']), false))).toEqual([
      'head:Notes', 0, 1, 'head:Actions', 2, 'head:Settings', 3, 4,
    ]);
    expect(shape(listEntries(items(['Actions']), true))).toEqual(['head:Notes', 'skeleton:Notes', 'skeleton:Notes', 'head:Actions', 0]);
    expect(listEntries([], false)).toEqual([]);
  });

  it('keeps every key unique, also when a group name looks like an item id', () => {
    const entries = listEntries([{ id: 'head:0:Notes', group: 'Notes' }, { id: 'x', group: 'Notes' }], true);
    expect(new Set(entries.map((e) => e.key)).size).toBe(entries.length);
  });
});

describe('the drawn part of the palette list', () => {
  // A header and 20 rows: the header at 0, row k at 20 + 30k; the list is 620 high.
  const offsets = entryOffsets(listEntries(items(Array(20).fill('Notes')), false), H);

  it.each([
    { top: 0, height: 100, overscan: 0, want: { start: 0, end: 4 } },
    { top: 0, height: 100, overscan: 50, want: { start: 0, end: 6 } },
    { top: 200, height: 100, overscan: 0, want: { start: 7, end: 11 } },
    { top: 590, height: 100, overscan: 0, want: { start: 20, end: 21 } },
    { top: 2000, height: 100, overscan: 0, want: { start: 21, end: 21 } },
  ])('at $top with $height shown and $overscan more drawn: entries $want.start to $want.end', ({ top, height, overscan, want }) => {
    expect(offsets[offsets.length - 1]).toBe(620);
    expect(visibleRange(offsets, top, height, overscan)).toEqual(want);
  });

  it.each([
    { what: 'an entry already shown', entry: 2, top: 0, want: 0 },
    { what: 'an entry above the shown part', entry: 2, top: 200, want: 50 },
    { what: 'an entry below it', entry: 10, top: 0, want: 220 },
    { what: 'the last entry', entry: 20, top: 0, want: 520 },
    { what: 'an entry cut at the bottom', entry: 3, top: 0, want: 10 },
  ])('scrolls $what into view: $want', ({ entry, top, want }) => {
    const next = revealTop(offsets, entry, top, 100);
    expect(next).toBe(want);
    const { start, end } = visibleRange(offsets, next, 100, 0);
    expect(entry >= start && entry < end).toBe(true);
  });
});
