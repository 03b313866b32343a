// What the renderer of plugin views works out before drawing: the model read defensively (it comes from a plugin's
// manifest through the server), the rows grouped as the view says, and each row's caption time.
import { formatTime, longDay, shortDate } from '../lib/format';

export interface PluginViewInput {
  label: string;
  placeholder: string | null;
}

export interface PluginViewInfo {
  id: string;
  label: string;
  layout: 'list' | 'cards';
  group: string | null;
  empty: string | null;
  input: PluginViewInput | null;
}

export interface PluginViewRow {
  block: string;
  text: string;
  at: number;
  noteTitle: string;
  reason: string | null;
  group: string;
}

export interface PluginAsk {
  id: string;
  text: string;
  at: number | null;
  done: number | null;
  error: string | null;
}

export interface PluginViewModel {
  plugin: string;
  view: PluginViewInfo;
  rows: PluginViewRow[];
  asks: PluginAsk[];
  request: PluginAsk | null;
  plain: boolean;
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const numOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export function asAsk(v: unknown): PluginAsk | null {
  if (!isObject(v) || typeof v.id !== 'string') return null;
  return { id: v.id, text: text(v.text), at: numOrNull(v.at), done: numOrNull(v.done), error: textOrNull(v.error) };
}

/** The model as the renderer uses it; null when it is not a plugin view's model. */
export function asPluginViewModel(model: unknown): PluginViewModel | null {
  if (!isObject(model) || !isObject(model.view) || typeof model.view.id !== 'string') return null;
  const v = model.view as Record<string, unknown> & { id: string };
  const input = isObject(v.input) ? { label: text(v.input.label, 'Ask'), placeholder: textOrNull(v.input.placeholder) } : null;
  const rows = (Array.isArray(model.rows) ? model.rows : []).filter(isObject).flatMap((r): PluginViewRow[] =>
    typeof r.block === 'string'
      ? [{ block: r.block, text: text(r.text), at: numOrNull(r.at) ?? 0, noteTitle: text(r.noteTitle), reason: textOrNull(r.reason), group: text(r.group) }]
      : [],
  );
  return {
    plugin: text(model.plugin),
    view: {
      id: v.id,
      label: text(v.label, v.id),
      layout: v.layout === 'cards' ? 'cards' : 'list',
      group: textOrNull(v.group),
      empty: textOrNull(v.empty),
      input,
    },
    rows,
    asks: (Array.isArray(model.asks) ? model.asks : []).map(asAsk).filter((a): a is PluginAsk => a !== null),
    request: asAsk(model.request),
    plain: model.plain === true,
  };
}

const DAY_MS = 86_400_000;
const startOfDay = (t: number) => {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};
/** Whole calendar days from `at` to `now` (0 today, 1 yesterday), by the local calendar. */
function daysBefore(at: number, now: number): number {
  return Math.round((startOfDay(now) - startOfDay(at)) / DAY_MS);
}

/** The label of the day of `at`: "Today", "Yesterday", else the long weekday, short month and day. */
export function dayLabel(at: number, now: number = Date.now()): string {
  const days = daysBefore(at, now);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  return longDay(at);
}

export interface RowGroup {
  key: string;
  label: string | null;
  rows: PluginViewRow[];
}

/** The rows grouped by the view's `group`: by day, by the row's group value ("Other" when empty), or one unlabelled group. */
export function groupRows(rows: readonly PluginViewRow[], group: string | null, now: number = Date.now()): RowGroup[] {
  if (!group) return rows.length > 0 ? [{ key: '', label: null, rows: [...rows] }] : [];
  const out = new Map<string, RowGroup>();
  for (const row of rows) {
    const key = group === 'day' ? String(startOfDay(row.at)) : row.group;
    const label = group === 'day' ? dayLabel(row.at, now) : row.group === '' ? 'Other' : row.group;
    let g = out.get(key);
    if (!g) {
      g = { key, label, rows: [] };
      out.set(key, g);
    }
    g.rows.push(row);
  }
  return [...out.values()];
}

/** The time in a row's caption: today the hour and minutes, within six days the short weekday, else the day. */
export function captionTime(at: number, now: number = Date.now()): string {
  const days = daysBefore(at, now);
  if (days === 0) return formatTime(at, { hour: 'numeric', minute: '2-digit' });
  if (days > 0 && days <= 6) return formatTime(at, { weekday: 'short' });
  if (new Date(at).getFullYear() === new Date(now).getFullYear()) return shortDate(at);
  return formatTime(at, { month: 'short', day: 'numeric', year: 'numeric' });
}

/** The full date a caption's time stands for (its title). */
export function fullTime(at: number): string {
  return formatTime(at, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}
