// What the table, board and calendar show of a view's model, without a browser: the model's shapes, how a cell's
// value reads, its title, whether it can be edited, the layouts a spec offers and the calendar's months.
import type { ViewSpec } from '../store/slices/pages';

export type WriteKind = 'words' | 'fact' | 'fact-or-words' | 'move' | 'read-only';

export interface ModelField {
  name: string;
  label: string;
  valueType: string | null;
  options: string[] | null;
  write: WriteKind;
}

export interface Cell {
  value: unknown;
  byYou?: boolean;
  quote?: string;
}

export interface ModelRow {
  id: string;
  title: string;
  readOnly?: boolean;
  fields: Record<string, Cell | undefined>;
}

export interface ModelType {
  id: string;
  label: string;
  title: string | null;
  canAdd: boolean;
}

export interface TableModel {
  type: ModelType;
  fields: ModelField[];
  columns: string[];
  rows: ModelRow[];
}

export interface BoardColumn {
  value: string;
  label: string;
  rows: ModelRow[];
}

export interface BoardModel {
  type: ModelType;
  fields: ModelField[];
  groupBy: string;
  orderBy: string | null;
  columns: BoardColumn[];
}

export interface CalendarItem {
  date: string;
  blockId: string;
  attribute: string;
  label: string;
  title: string;
  quote: string | null;
  byYou: boolean;
}

export interface CalendarModel {
  month: string;
  from: string;
  to: string;
  items: CalendarItem[];
}

/** What an edit of a field does, as the table's column titles say. */
export const EDIT_MEANING: Record<WriteKind, string> = {
  words: 'Edits change your words',
  fact: 'Edits are set by you',
  'fact-or-words': 'Edits rewrite your words where it came from them',
  move: 'Edits move it in the outline',
  'read-only': 'Worked out, not editable',
};

export const MONTH_SHORT = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const MONTH_LONG = [
  'January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December',
];
const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_START = /^(\d{4})-(\d{2})-(\d{2})/;

const pad = (n: number) => String(n).padStart(2, '0');

/** A local calendar day, YYYY-MM-DD. */
export function dayString(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function monthString(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
}

/** The month "YYYY-MM" moved by `by` months. */
export function shiftMonth(month: string, by: number): string {
  const [y, m] = month.split('-').map(Number);
  return monthString(new Date(y, m - 1 + by, 1));
}

/** A field is editable when its row is not read-only and an edit writes a fact or the person's words. */
export function isEditable(field: ModelField, row: Pick<ModelRow, 'readOnly'>): boolean {
  return !row.readOnly && (field.write === 'fact' || field.write === 'fact-or-words' || field.write === 'words');
}

function titled(v: unknown): v is { title: unknown } {
  return v !== null && typeof v === 'object' && 'title' in v;
}

/** How a cell's value reads. */
export function valueText(value: unknown, now: Date = new Date()): string {
  if (value === null || value === undefined || value === '') return '';
  if (Array.isArray(value)) {
    return value.map((v) => (titled(v) ? String(v.title ?? '') : valueText(v, now))).filter((t) => t !== '').join(', ');
  }
  if (titled(value)) return String(value.title ?? '');
  if (typeof value === 'string') {
    const m = DAY_START.exec(value);
    if (m && Number(m[2]) >= 1 && Number(m[2]) <= 12) {
      const day = `${MONTH_SHORT[Number(m[2]) - 1]} ${Number(m[3])}`;
      return Number(m[1]) === now.getFullYear() ? day : `${day}, ${m[1]}`;
    }
    return value;
  }
  if (value === true) return 'yes';
  if (value === false) return 'no';
  if (typeof value === 'number') return String(value);
  return JSON.stringify(value);
}

/** A date number reads as a local date; other values as `valueText`. */
export function fieldValueText(field: Pick<ModelField, 'valueType'>, value: unknown, now: Date = new Date()): string {
  if (field.valueType === 'date' && typeof value === 'number') return valueText(dayString(new Date(value)), now);
  return valueText(value, now);
}

/** A cell's title: the field's label, who set the value or the words it came from, and what an edit does. */
export function cellTitle(field: ModelField, cell: Cell | undefined): string {
  const value = cell?.value;
  if (value === null || value === undefined || value === '') return field.label;
  const parts = [field.label];
  if (cell?.quote) parts.push(`from “${cell.quote}” in your note`);
  else if (cell?.byYou === true) parts.push('set by you');
  else if (cell?.byYou === false) parts.push('found by a plugin');
  if (field.write === 'fact-or-words') parts.push('editing rewrites your words when it came from them');
  else if (field.write === 'read-only') parts.push('derived, not editable here');
  return parts.join(' · ');
}

/** A day string before today is late. */
export function isLate(value: unknown, today: string): boolean {
  return typeof value === 'string' && DAY_RE.test(value) && value < today;
}

/** The value an edited text input sets: the trimmed text, a number for number fields; undefined when unchanged or bad. */
export function editedValue(field: Pick<ModelField, 'valueType'>, text: string, before: string): unknown {
  const trimmed = text.trim();
  if (trimmed === before.trim()) return undefined;
  if (field.valueType === 'number') {
    if (trimmed === '') return null;
    const n = Number(trimmed);
    return Number.isFinite(n) ? n : undefined;
  }
  return trimmed === '' ? null : trimmed;
}

export type Layout = 'core.table' | 'core.board' | 'core.calendar';
const LAYOUT_LABELS: Record<Layout, string> = { 'core.table': 'Table', 'core.board': 'Board', 'core.calendar': 'Calendar' };

/** The layouts a spec of a data type offers: Board with a grouping, Table always, Calendar with a date field, and the current one. */
export function layoutOffers(spec: ViewSpec, fields: readonly Pick<ModelField, 'valueType'>[]): { id: Layout; label: string }[] {
  const settings = (spec.settings ?? {}) as { groupBy?: unknown };
  const offers = new Set<string>();
  if (typeof settings.groupBy === 'string' && settings.groupBy !== '') offers.add('core.board');
  offers.add('core.table');
  if (fields.some((f) => f.valueType === 'date')) offers.add('core.calendar');
  offers.add(spec.type);
  return (['core.board', 'core.table', 'core.calendar'] as Layout[])
    .filter((l) => offers.has(l))
    .map((id) => ({ id, label: LAYOUT_LABELS[id] }));
}

/** The days of a calendar model, `from` to `to` inclusive. */
export function calendarDays(from: string, to: string): string[] {
  const m = DAY_RE.exec(from);
  if (!m || !DAY_RE.test(to)) return [];
  const out: string[] = [];
  for (let d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])); out.length < 60; d.setDate(d.getDate() + 1)) {
    const day = dayString(d);
    if (day > to) break;
    out.push(day);
  }
  return out;
}
