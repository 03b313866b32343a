// What the notes pages compute from the store: rows and their texts, day groups, row times, sessions, entries.
import { formatTime, truncate } from '../lib/format';
import type { Activity, AppStore } from '../store/appStore';
import type { Block } from '../api/types';

export const PAGE_SIZE = 60;
export const ROW_HEIGHT = 68;
export const LOAD_MARGIN = 1600;

const DAY = 86_400_000;

function startOfDay(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** Start of the calendar day `days` before the day of `now`, in local time. */
function dayStart(now: number, days: number): number {
  const d = new Date(startOfDay(now));
  d.setDate(d.getDate() - days);
  return d.getTime();
}

/** The day group of a time: "Today", "Yesterday", "This week", else the month (with the year when not this one). */
export function dayLabel(t: number, now = Date.now(), locale?: string): string {
  if (t >= dayStart(now, 0)) return 'Today';
  if (t >= dayStart(now, 1)) return 'Yesterday';
  if (t >= dayStart(now, 6)) return 'This week';
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  return formatTime(t, sameYear ? { month: 'long' } : { month: 'long', year: 'numeric' }, locale);
}

/** A row's time: today the clock time; within the last six days the weekday; else month and day (and year). */
export function rowTime(t: number, now = Date.now(), locale?: string): string {
  if (t >= dayStart(now, 0)) return formatTime(t, { hour: 'numeric', minute: '2-digit' }, locale);
  if (t >= dayStart(now, 6)) return formatTime(t, { weekday: 'short' }, locale);
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  return formatTime(t, sameYear ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' }, locale);
}

export const collapseSpace = (text: string) => text.replace(/\s+/g, ' ').trim();

export function noteTitle(note: Block, hasFiles: boolean): string {
  const first = note.text.split('\n')[0].trim();
  return truncate(first !== '' ? first : hasFiles ? 'File' : 'Untitled', 160);
}

export interface NoteRowData {
  note: Block;
  title: string;
  subtitle: string;
  activity: Activity;
  files: number;
  /** Every block under the note, for the filter. */
  descendants: Block[];
}

type Reads = Pick<AppStore, 'blocks' | 'children' | 'subtree' | 'activity' | 'filesOf' | 'isYourNote'>;

const isOwn = (b: Block) => b.author === undefined || b.author === null || b.author === 'user';

export function noteRow(s: Reads, note: Block): NoteRowData {
  const ids = s.subtree(note.id);
  const descendants: Block[] = [];
  let files = 0;
  for (const id of ids) {
    files += s.filesOf(id).length;
    if (id !== note.id) {
      const b = s.blocks.get(id);
      if (b) descendants.push(b);
    }
  }
  const activity = s.activity(note.id) ?? { at: Math.max(note.created_at, note.updated_at), block: note.id, kind: 'new' };
  let shown: Block | undefined = s.blocks.get(activity.block);
  if (shown && shown.id === note.id) shown = s.children(note.id).find(isOwn);
  let subtitle = '';
  if (shown) {
    const text = collapseSpace(shown.text);
    subtitle = truncate(text !== '' ? text : s.filesOf(shown.id).length > 0 ? 'File' : '', 280);
  }
  return { note, title: noteTitle(note, s.filesOf(note.id).length > 0), subtitle, activity, files, descendants };
}

/** The person's notes as rows, newest activity first. */
export function noteRows(s: Reads): NoteRowData[] {
  return s
    .children(null)
    .filter((n) => s.isYourNote(n))
    .map((n) => noteRow(s, n))
    .sort((a, b) => b.activity.at - a.activity.at);
}

/** Whether a row built again reads as before: the same blocks (a block is replaced, never changed in place), file count and activity. */
function sameRow(a: NoteRowData, b: NoteRowData): boolean {
  return (
    a.note === b.note &&
    a.title === b.title &&
    a.subtitle === b.subtitle &&
    a.files === b.files &&
    a.activity.at === b.activity.at &&
    a.activity.block === b.activity.block &&
    a.activity.kind === b.activity.kind &&
    a.descendants.length === b.descendants.length &&
    a.descendants.every((d, i) => d === b.descendants[i])
  );
}

/**
 * The rows built again, each kept as the same object while it reads as before (so that its drawing is left alone),
 * and the list itself kept when no row changed.
 */
export function keepRows(previous: readonly NoteRowData[], next: NoteRowData[]): NoteRowData[] {
  const before = new Map(previous.map((r) => [r.note.id, r]));
  let changed = previous.length !== next.length;
  const rows = next.map((row, i) => {
    const old = before.get(row.note.id);
    const kept = old && sameRow(old, row) ? old : row;
    if (kept !== previous[i]) changed = true;
    return kept;
  });
  return changed ? rows : (previous as NoteRowData[]);
}

/** A note matches when it or any block under it contains the filter text, ignoring case. */
export function filterRows(rows: NoteRowData[], filter: string): NoteRowData[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return rows;
  return rows.filter(
    (r) => r.note.text.toLowerCase().includes(needle) || r.descendants.some((b) => b.text.toLowerCase().includes(needle)),
  );
}

export interface DayGroup<T> {
  label: string;
  rows: T[];
}

export function groupByDay<T extends { activity: { at: number } }>(rows: T[], now = Date.now(), locale?: string): DayGroup<T>[] {
  const out: DayGroup<T>[] = [];
  for (const row of rows) {
    const label = dayLabel(row.activity.at, now, locale);
    const last = out[out.length - 1];
    if (last && last.label === label) last.rows.push(row);
    else out.push({ label, rows: [row] });
  }
  return out;
}

export interface Session {
  key: string;
  ids: string[];
  /** Creation time of the session's first block. */
  at: number;
}

/**
 * Top-level blocks grouped into writing sessions: a block with a session id opens a new group when the id differs
 * from the previous group's; a block without one joins the previous group (the first such block opens "new").
 */
export function sessionsOf(notes: Block[]): Session[] {
  const out: Session[] = [];
  for (const b of notes) {
    const last = out[out.length - 1];
    if (b.session_id) {
      if (last && last.key === b.session_id) last.ids.push(b.id);
      else out.push({ key: b.session_id, ids: [b.id], at: b.created_at });
    } else if (last) {
      last.ids.push(b.id);
    } else {
      out.push({ key: 'new', ids: [b.id], at: b.created_at });
    }
  }
  return out;
}

/** How many rows to show after the next load step. */
export function nextLimit(limit: number, total: number): number {
  return Math.min(total, limit + PAGE_SIZE);
}

export const EDIT_META_GAP = 60_000;

/** Moves boxes down so each top is at least `gap` below the previous box's bottom; returns the shift of each. */
export function stackShifts(boxes: { top: number; height: number }[], gap = 8): number[] {
  const order = boxes.map((b, i) => ({ ...b, i })).sort((a, b) => a.top - b.top);
  const shifts = new Array<number>(boxes.length).fill(0);
  let bottom = -Infinity;
  for (const box of order) {
    const top = Math.max(box.top, bottom + gap);
    shifts[box.i] = top - box.top;
    bottom = top + box.height;
  }
  return shifts;
}

export const DAY_MS = DAY;
