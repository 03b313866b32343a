// The search surfaces' rules without a browser: matching, ranking, highlighting, the filter menu and the lines
// under the results.

export const GROUP_ORDER = [
  'Notes', 'For this paragraph', 'Views', 'Actions', 'Settings', 'Plugins', 'Gather', 'Things', 'Facts', 'Types',
  'Computations',
] as const;

export interface SearchItem {
  id: string;
  group: string;
  label: string;
  hint?: string;
  keywords?: string;
  suggest?: boolean;
  /** Block results get their own icon when nested. */
  nested?: boolean;
  run: () => void;
}

/** One verdict of the notes server on a filter term of the query. */
export interface FilterVerdict {
  negated: boolean;
  key: string;
  value: string;
  ok: boolean;
  note: string | null;
}

export interface QueryResult {
  items: { block_id: string }[];
  total: number;
  filters: FilterVerdict[];
}

/** Every whitespace-separated word of the lower-cased query occurs in the lower-cased text. */
export function matches(text: string, query: string): boolean {
  const hay = text.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((word) => hay.includes(word));
}

/** How close a label is to the query: 0 (no query, a note, or equal), 1 starts with it, 2 holds it, 3 otherwise. */
export function closeness(item: Pick<SearchItem, 'group' | 'label'>, q: string): number {
  const label = item.label.toLowerCase();
  const query = q.toLowerCase();
  if (query === '' || item.group === 'Notes' || label === query) return 0;
  if (label.startsWith(query)) return 1;
  if (label.includes(query)) return 2;
  return 3;
}

const groupRank = (group: string) => {
  const at = (GROUP_ORDER as readonly string[]).indexOf(group);
  return at < 0 ? GROUP_ORDER.length : at;
};

/** Items ordered by group, then by closeness to the query, then in the order they were built. */
export function rankItems(items: readonly SearchItem[], q: string): SearchItem[] {
  return items
    .map((item, order) => ({ item, order, g: groupRank(item.group), c: closeness(item, q) }))
    .sort((a, b) => a.g - b.g || a.c - b.c || a.order - b.order)
    .map((x) => x.item);
}

/** The last query's pattern: every drawn row of a list highlights the same query. */
let lastPattern: { q: string; pattern: RegExp | null } = { q: '', pattern: null };

/** The pattern of the query's words longer than one character without ":", or null when there are none. */
function highlightPattern(q: string): RegExp | null {
  if (lastPattern.q === q) return lastPattern.pattern;
  const words = q
    .split(/\s+/)
    .map((w) => w.replaceAll('"', ''))
    .filter((w) => w.length > 1 && !w.includes(':'));
  const pattern =
    words.length === 0 ? null : new RegExp(`(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'gi');
  lastPattern = { q, pattern };
  return pattern;
}

/** The text split into plain and highlighted parts for the query's words longer than one character without ":". */
export function highlightParts(text: string, q: string): { text: string; hit: boolean }[] {
  const pattern = highlightPattern(q);
  if (pattern === null) return [{ text, hit: false }];
  const parts: { text: string; hit: boolean }[] = [];
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    if (m[0] === '') continue;
    if (m.index > last) parts.push({ text: text.slice(last, m.index), hit: false });
    parts.push({ text: m[0], hit: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last), hit: false });
  return parts;
}

/** The terms of the filter menu with their hints. */
export const FILTER_TERMS: readonly { term: string; hint: string }[] = [
  { term: 'under:""', hint: 'Inside a note' },
  { term: 'has:children', hint: 'With nested paragraphs' },
  { term: 'has:files', hint: 'With files' },
  { term: 'has:links', hint: 'With links' },
  { term: 'depth:0', hint: 'Notes only' },
  { term: 'after:7d', hint: 'Last 7 days' },
  { term: 'is:question', hint: 'Questions' },
  { term: 'concept:""', hint: 'About a concept' },
  { term: 'by:me', hint: 'Yours' },
  { term: 'by:plugins', hint: 'From plugins' },
  { term: '-has:children', hint: 'Exclude a filter' },
];

/** A picked filter term appended to the query: the new text and where the caret goes (between the quotes, if any). */
export function appendTerm(query: string, term: string): { text: string; caret: number } {
  const base = query.trim();
  const text = base === '' ? term : `${base} ${term}`;
  const quotes = term.indexOf('""');
  return { text, caret: quotes < 0 ? text.length : text.length - term.length + quotes + 1 };
}

/** A filter term as written: "-" when negated, then "key:value". */
export function filterTerm(f: FilterVerdict): string {
  return `${f.negated ? '-' : ''}${f.key}:${f.value}`;
}

/** The line of filters the server could not use, or null when every filter was usable. */
export function invalidFiltersText(filters: readonly FilterVerdict[]): string | null {
  const bad = filters.filter((f) => !f.ok);
  if (bad.length === 0) return null;
  return bad.map((f) => `${filterTerm(f)}${f.note ? ` · ${f.note}` : ''}`).join('  ');
}

/** The first line of a text. */
export function firstLine(text: string): string {
  const end = text.indexOf('\n');
  return end < 0 ? text : text.slice(0, end);
}
