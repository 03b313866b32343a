import { describe, expect, it } from 'vitest';
import { calendarDays, cellTitle, editedValue, isEditable, isLate, layoutOffers, shiftMonth, valueText, type ModelField } from './viewLogic';
import { gatheredSections, gatherMeta } from './gatherLogic';

const field = (over: Partial<ModelField> = {}): ModelField => ({ name: 'f', label: 'Due', valueType: 'date', options: null, write: 'fact', ...over });
const NOW = new Date(2026, 2, 10);

describe('cells', () => {
  it('reads values as the table shows them', () => {
    const cases: [unknown, string][] = [
      [null, ''],
      ['', ''],
      ['2026-03-04', 'Mar 4'],
      ['2025-12-31', 'Dec 31, 2025'],
      [true, 'yes'],
      [false, 'no'],
      [12, '12'],
      [{ id: 'B1', title: 'Plans' }, 'Plans'],
      [[{ id: 'A', title: 'Ada' }, 'loose', { id: 'B', title: 'Bo' }], 'Ada, loose, Bo'],
    ];
    for (const [value, text] of cases) expect(valueText(value, NOW), JSON.stringify(value)).toBe(text);
  });

  it('titles a cell with who set it and what an edit does', () => {
    expect(cellTitle(field(), { value: null })).toBe('Due');
    expect(cellTitle(field(), { value: '2026-03-04', byYou: true })).toBe('Due · set by you');
    expect(cellTitle(field({ write: 'read-only' }), { value: 'x', byYou: false })).toBe('Due · found by a plugin · derived, not editable here');
    expect(cellTitle(field({ write: 'fact-or-words' }), { value: 'x', quote: 'next week' })).toBe(
      'Due · from “next week” in your note · editing rewrites your words when it came from them',
    );
  });

  it('edits only facts and words of rows that are not read-only; marks yesterday late, not today', () => {
    expect(isEditable(field(), {})).toBe(true);
    expect(isEditable(field({ write: 'read-only' }), {})).toBe(false);
    expect(isEditable(field({ write: 'move' }), {})).toBe(false);
    expect(isEditable(field(), { readOnly: true })).toBe(false);
    expect(isLate('2026-03-09', '2026-03-10')).toBe(true);
    expect(isLate('2026-03-10', '2026-03-10')).toBe(false);
  });

  it('sends a number for number fields, the trimmed text otherwise, and nothing when unchanged', () => {
    expect(editedValue(field({ valueType: 'number' }), '12', '')).toBe(12);
    expect(editedValue(field({ valueType: 'number' }), 'twelve', '')).toBeUndefined();
    expect(editedValue(field({ valueType: 'text' }), ' Ada ', 'Bo')).toBe('Ada');
    expect(editedValue(field({ valueType: 'text' }), 'Bo ', 'Bo')).toBeUndefined();
  });
});

describe('layouts and months', () => {
  it('offers Board only with a grouping and Calendar only with a date field', () => {
    const ids = (spec: object, fields: ModelField[]) => layoutOffers({ type: 'core.table', ...spec }, fields).map((o) => o.label);
    expect(ids({ settings: { type: 'x/T' } }, [field({ valueType: 'text' })])).toEqual(['Table']);
    expect(ids({ settings: { type: 'x/T', groupBy: 'status' } }, [field()])).toEqual(['Board', 'Table', 'Calendar']);
  });

  it('moves months across years and lists the days of a calendar', () => {
    expect(shiftMonth('2026-01', -1)).toBe('2025-12');
    expect(shiftMonth('2026-12', 1)).toBe('2027-01');
    const days = calendarDays('2026-02-23', '2026-04-05');
    expect(days).toHaveLength(42);
    expect(days[6]).toBe('2026-03-01');
  });
});

describe('gathered pages', () => {
  const blocks = new Map([
    ['N', { id: 'N', parent_id: null, text: 'Trip', created_at: 1 }],
    ['A', { id: 'A', parent_id: 'N', text: 'Ferry', created_at: 2 }],
    ['C', { id: 'C', parent_id: 'A', text: 'Cabin', created_at: 3 }],
  ]);
  const store = {
    blocks,
    path: (id: string) => {
      const out: string[] = [];
      for (let p = blocks.get(id)?.parent_id ?? null; p; p = blocks.get(p)?.parent_id ?? null) out.unshift(p);
      return out;
    },
  } as never;

  it('shows a gathered child only inside its gathered parent, and the meta still counts both', () => {
    const data = { sections: [{ role: 'found', label: 'trip', items: [{ block_id: 'C' }, { block_id: 'A' }, { block_id: 'GONE' }] }] };
    const sections = gatheredSections(store, data);
    expect(sections.map((s) => s.items.map((i) => [i.id, i.note]))).toEqual([[['A', 'Trip']]]);
    expect(gatherMeta(store, data)).toBe('2 paragraphs from 1 note');
  });
});

describe('board moves', async () => {
  const { movedColumns, placeOf } = await import('./BoardView');
  const row = (id: string) => ({ id, title: id, fields: {} });
  const cols = [
    { value: 'todo', label: 'To do', rows: [row('A'), row('B'), row('C')] },
    { value: 'done', label: 'Done', rows: [row('D')] },
  ];
  const ids = (c: typeof cols) => c.map((x) => x.rows.map((r) => r.id).join(''));

  it('shows a move at once: into another column before a card or last, and within its own column', () => {
    expect(ids(movedColumns(cols, { id: 'B', group: 'done', before: 'D' }))).toEqual(['AC', 'BD']);
    expect(ids(movedColumns(cols, { id: 'A', group: 'done', before: null }))).toEqual(['BC', 'DA']);
    expect(ids(movedColumns(cols, { id: 'C', group: 'todo', before: 'A' }))).toEqual(['CAB', 'D']);
  });

  it('knows where a card is, so that putting it back where it was sends nothing', () => {
    expect(placeOf(cols, 'B')).toEqual({ id: 'B', group: 'todo', before: 'C' });
    expect(placeOf(cols, 'D')).toEqual({ id: 'D', group: 'done', before: null });
  });
});
