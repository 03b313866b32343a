// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { block as baseBlock, fakeClockEachTest, storeWith as baseStoreWith } from '../editor/testStore';
import type { Block, FileRecord } from '../api/types';
import {
  dayLabel,
  filterRows,
  groupByDay,
  nextLimit,
  noteRows,
  PAGE_SIZE,
  rowTime,
  sessionsOf,
  stackShifts,
} from './notesLogic';

// Monday 14 December 2026, 15:30 local time.
const NOW = new Date(2026, 11, 14, 15, 30).getTime();
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m, d, h, min).getTime();

// Blocks made an hour before now unless told otherwise.
const block = (id: string, fields: Partial<Block> = {}): Block =>
  baseBlock(id, { created_at: NOW - 3600_000, updated_at: NOW - 3600_000, ...fields });

function storeWith(blocks: Block[], attachments: { block_id: string; asset_id: string }[] = []) {
  const files: FileRecord[] = attachments.map((a) => ({ id: a.asset_id, name: 'f', mime: 'text/plain', size: 1, created_at: NOW }) as FileRecord);
  return baseStoreWith(blocks, { files, attachments });
}

fakeClockEachTest(NOW);

describe('day labels and row times', () => {
  it.each([
    ['this morning', at(2026, 11, 14, 0, 1), 'Today'],
    ['late yesterday', at(2026, 11, 13, 23, 59), 'Yesterday'],
    ['the start of yesterday', at(2026, 11, 13, 0, 0), 'Yesterday'],
    ['six days ago', at(2026, 11, 8, 9), 'This week'],
    ['seven days ago', at(2026, 11, 7, 23), 'December'],
    ['last March', at(2025, 2, 10), 'March 2025'],
  ])('%s is "%s"', (_, t, want) => {
    expect(dayLabel(t, NOW, 'en-US')).toBe(want);
  });

  it.each([
    ['today shows the clock', at(2026, 11, 14, 9, 5), '9:05 AM'],
    ['within six days shows the weekday', at(2026, 11, 10, 9), 'Thu'],
    ['earlier this year shows month and day', at(2026, 5, 2), 'Jun 2'],
    ['another year adds the year', at(2025, 2, 10), 'Mar 10, 2025'],
  ])('%s', (_, t, want) => {
    expect(rowTime(t, NOW, 'en-US')).toBe(want);
  });
});

describe('note rows', () => {
  it('sort by activity and fall into their day groups', async () => {
    const store = await storeWith([
      block('old', { created_at: at(2025, 2, 10), updated_at: at(2025, 2, 10) }),
      block('fresh', { created_at: at(2026, 10, 1), updated_at: at(2026, 10, 1) }),
      block('child', { parent_id: 'fresh', text: 'edited today', created_at: at(2026, 10, 1), updated_at: NOW - 60_000 }),
    ]);
    const rows = noteRows(store);
    expect(rows.map((r) => r.note.id)).toEqual(['fresh', 'old']);
    expect(groupByDay(rows, NOW, 'en-US').map((g) => g.label)).toEqual(['Today', 'March 2025']);
    expect(rows[0].subtitle).toBe('edited today');
  });

  it('a filter finds a note by a word only found in a child paragraph', async () => {
    const store = await storeWith([
      block('Trip'),
      block('c', { parent_id: 'Trip', text: 'Pack the Passport' }),
      block('Other'),
    ]);
    const rows = noteRows(store);
    expect(filterRows(rows, '  passport ').map((r) => r.note.id)).toEqual(['Trip']);
    expect(filterRows(rows, '')).toHaveLength(2);
  });

  it('a note with an empty first line and an attachment is titled "File"; without one "Untitled"', async () => {
    const store = await storeWith(
      [block('f', { text: '' }), block('u', { text: '\nsecond line' }), block('x', { parent_id: 'u', text: 'x' })],
      [{ block_id: 'f', asset_id: 'file1' }],
    );
    const titles = Object.fromEntries(noteRows(store).map((r) => [r.note.id, r.title]));
    expect(titles).toEqual({ f: 'File', u: 'Untitled' });
    expect(noteRows(store).find((r) => r.note.id === 'f')?.files).toBe(1);
  });

  it('titles and subtitles are cut with an ellipsis', async () => {
    const store = await storeWith([block('n', { text: 'a'.repeat(200) }), block('c', { parent_id: 'n', text: 'b  \n '.repeat(100) })]);
    const [row] = noteRows(store);
    expect([...row.title]).toHaveLength(160);
    expect(row.title.endsWith('…')).toBe(true);
    expect(row.subtitle.length).toBeLessThanOrEqual(280);
    expect(row.subtitle).not.toMatch(/\s\s/);
  });

  it('130 notes page in as 60, 120, then 130', () => {
    const seen = [PAGE_SIZE];
    while (seen[seen.length - 1] < 130) seen.push(nextLimit(seen[seen.length - 1], 130));
    expect(seen).toEqual([60, 120, 130]);
  });
});

describe('sessions of the outline mode', () => {
  it('group by session id, with blocks without one joining the previous group', () => {
    const notes = [
      block('a'),
      block('b', { session_id: 's1' }),
      block('c'),
      block('d', { session_id: 's1' }),
      block('e', { session_id: 's2' }),
    ];
    expect(sessionsOf(notes).map((s) => [s.key, s.ids])).toEqual([
      ['new', ['a']],
      ['s1', ['b', 'c', 'd']],
      ['s2', ['e']],
    ]);
  });
});

describe('fact boxes in the margin', () => {
  it('are moved down so that each starts 8 px below the previous one', () => {
    expect(
      stackShifts([
        { top: 100, height: 30 },
        { top: 10, height: 20 },
        { top: 110, height: 10 },
        { top: 400, height: 10 },
      ]),
    ).toEqual([0, 0, 28, 0]);
  });
});
