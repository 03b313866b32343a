// The search query language: words and quoted phrases are looked up in the full-text index of block text; filter
// terms ("key:value", "-key:value" to exclude) narrow the matches. Parsing gives the words, the filters to apply and a
// verdict per filter term, which the page shows; the store turns the plan into SQL.

const DAY = 24 * 60 * 60 * 1000;
const UNITS = { h: 60 * 60 * 1000, d: DAY, w: 7 * DAY, m: 30 * DAY, y: 365 * DAY };
const MAX_DEPTH = 64;
const PLUGIN_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const IDENT = /^[A-Za-z0-9][A-Za-z0-9._/:-]{0,255}$/;

// What the server says about a filter it could not use; the page shows the note beside the term.
export const FILTER_NOTES = {
  empty: 'this filter needs a value',
  has: 'has: takes children, files or links',
  depth: `depth: takes a whole number from 0 (notes) to ${MAX_DEPTH}`,
  time: 'use a span like 7d, 12h, 2w, 3m or 1y, or a date like 2025-01-31',
  is: 'is: takes question',
  by: "by: takes me, plugins or a plugin's id",
  attr: "attr: takes a fact's name, like core/status",
  no_attr: (value) => `no fact called “${value}”`,
  under: (value) => `no note called “${value}”`,
  concept: (value) => `no concept called “${value}”`,
};

const KEYS = new Set(['under', 'has', 'depth', 'after', 'before', 'is', 'concept', 'by', 'attr']);

// Splits the query into terms: runs of non-space characters, where a double-quoted stretch (which may hold spaces)
// belongs to the term it is in. An unclosed quote runs to the end.
export function split_terms(text) {
  const terms = [];
  let current = '';
  let quoted = false;
  let in_quotes = false;
  for (const ch of text) {
    if (ch === '"') {
      in_quotes = !in_quotes;
      quoted = true;
      current += ch;
    } else if (/\s/.test(ch) && !in_quotes) {
      if (current !== '') terms.push({ raw: current, quoted });
      current = '';
      quoted = false;
    } else {
      current += ch;
    }
  }
  if (current !== '') terms.push({ raw: current, quoted });
  return terms;
}

const unquote = (text) => text.replaceAll('"', '');

// The start of a local calendar day written YYYY-MM-DD, or null.
function day_start(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date.getTime();
}

// A time bound: "7d" is that long before now, a date is the start of that day.
export function time_bound(value, now) {
  const span = /^(\d{1,6})([hdwmy])$/.exec(value);
  if (span) return now - Number(span[1]) * UNITS[span[2]];
  return day_start(value);
}

/**
 * One filter term to its plan entry: { key, value, negated, ok, note, apply } where `apply` is what the store needs
 * (absent when the term is not usable). `lookup` answers what depends on the notes: `notes_called(title)` (note ids),
 * `concept(label)` (its members' block ids, null when there is no such concept) and `attribute(ident)` (whether
 * such a fact is declared).
 */
function filter_of(key, value, negated, { now, lookup }) {
  const verdict = (ok, note = null, apply = null) => ({ negated, key, value, ok, note, apply });
  if (value === '') return verdict(false, FILTER_NOTES.empty);
  switch (key) {
    case 'has':
      return ['children', 'files', 'links'].includes(value)
        ? verdict(true, null, { kind: `has_${value}` })
        : verdict(false, FILTER_NOTES.has);
    case 'depth': {
      if (!/^\d{1,3}$/.test(value) || Number(value) > MAX_DEPTH) return verdict(false, FILTER_NOTES.depth);
      return verdict(true, null, { kind: 'depth', depth: Number(value) });
    }
    case 'after':
    case 'before': {
      const at = time_bound(value, now);
      return at === null ? verdict(false, FILTER_NOTES.time) : verdict(true, null, { kind: key, at });
    }
    case 'is':
      return value === 'question' ? verdict(true, null, { kind: 'question' }) : verdict(false, FILTER_NOTES.is);
    case 'by':
      if (value === 'me') return verdict(true, null, { kind: 'by_me' });
      if (value === 'plugins') return verdict(true, null, { kind: 'by_plugins' });
      return PLUGIN_ID.test(value) ? verdict(true, null, { kind: 'by_plugin', plugin: value }) : verdict(false, FILTER_NOTES.by);
    case 'attr':
      if (!IDENT.test(value)) return verdict(false, FILTER_NOTES.attr);
      return lookup.attribute(value) ? verdict(true, null, { kind: 'attr', ident: value }) : verdict(false, FILTER_NOTES.no_attr(value));
    case 'under': {
      const roots = lookup.notes_called(value);
      return roots.length === 0 ? verdict(false, FILTER_NOTES.under(value)) : verdict(true, null, { kind: 'under', roots });
    }
    case 'concept': {
      const members = lookup.concept(value);
      return members === null
        ? verdict(false, FILTER_NOTES.concept(value))
        : verdict(true, null, { kind: 'concept', members });
    }
    default:
      return verdict(false, FILTER_NOTES.empty);
  }
}

// A word or phrase as an FTS5 string: quotes doubled. Words match as prefixes, so results follow typing.
function fts_string(text, prefix) {
  return `"${text.replaceAll('"', '""')}"${prefix ? '*' : ''}`;
}

const HAS_WORD = /[\p{L}\p{N}]/u;

/**
 * Parses a query. Returns { match, exclude, filters, verdicts }: `match` the FTS5 expression every result must
 * satisfy (null without words), `exclude` the expression no result may satisfy (null without excluded words), the
 * usable filters and the verdict of every filter term as the page shows it.
 */
export function parse_query(text, { now = Date.now(), lookup }) {
  const positive = [];
  const negative = [];
  const filters = [];
  const verdicts = [];
  for (const { raw, quoted } of split_terms(text)) {
    const negated = raw.length > 1 && raw.startsWith('-');
    const body = negated ? raw.slice(1) : raw;
    const colon = body.indexOf(':');
    const key = colon > 0 ? body.slice(0, colon).toLowerCase() : '';
    if (KEYS.has(key)) {
      const entry = filter_of(key, unquote(body.slice(colon + 1)).trim(), negated, { now, lookup });
      verdicts.push({ negated: entry.negated, key: entry.key, value: entry.value, ok: entry.ok, note: entry.note });
      if (entry.apply) filters.push({ ...entry.apply, negated });
      continue;
    }
    const words = unquote(body);
    if (!HAS_WORD.test(words)) continue;
    // A quoted stretch is a phrase; a bare word matches any word it begins.
    (negated ? negative : positive).push(fts_string(words, !quoted));
  }
  return {
    match: positive.length > 0 ? positive.join(' AND ') : null,
    exclude: negative.length > 0 ? negative.join(' OR ') : null,
    filters,
    verdicts,
  };
}
