// Dates spelled without a formatter. A page's first date formatter sets up the locale's data, some 15 to 30 ms, and
// the note's first screen, painted before the app's script has run, would wait for it. Once the app has formatters,
// it records how each format the first screen uses spells every month, day, hour and minute in the person's locale,
// checked against the formatter on a spread of times; on the next start the painter spells its dates from that
// record. A format the record cannot spell exactly (another calendar or digits, a text that changes with the value)
// is left out, and the painter builds a formatter for it as before.

import { CLOCK, DAY_NUMBERS, FULL_TIME, SHORT_DATE, SHORT_DATE_AND_CLOCK, SHORT_DATE_AND_YEAR } from './dateFormats';

export const DATE_PATTERNS_KEY = 'k3lto.datePatterns';
const VERSION = 1;

type Field = 'year' | 'month' | 'day' | 'hour' | 'minute' | 'dayPeriod';
const FIELDS: readonly string[] = ['year', 'month', 'day', 'hour', 'minute', 'dayPeriod'];

/** How one format spells a date: its parts in order, and each field's text for every value it can take. */
export interface DatePattern {
  /** A literal text as itself; a field as its name in a one-element list. */
  parts: (string | [Field])[];
  month?: string[];
  day?: string[];
  hour?: string[];
  dayPeriod?: string[];
  minute?: string[];
}

/** The formats of one locale, by `formatKey` of their options. */
export interface DatePatterns {
  v: number;
  /** The browser's languages and its build when recorded: a record made for others is not used. */
  languages: string;
  agent: string;
  formats: Record<string, DatePattern>;
}

/**
 * The date formats of the note's first screen (its stamps and their day, the meta line, the headings and their full
 * time; see lib/format.ts and editor/lineText.ts): recorded by the app for the next start's painter.
 */
export const FIRST_SCREEN_DATE_FORMATS: readonly Intl.DateTimeFormatOptions[] = [
  DAY_NUMBERS,
  CLOCK,
  SHORT_DATE,
  SHORT_DATE_AND_YEAR,
  SHORT_DATE_AND_CLOCK,
  FULL_TIME,
];

/** The key of a format's options (the same options give the same key). */
export const formatKey = (options: Intl.DateTimeFormatOptions): string => JSON.stringify(options);

const fieldValue = (d: Date, field: Field): number => {
  switch (field) {
    case 'year':
      return d.getFullYear();
    case 'month':
      return d.getMonth();
    case 'day':
      return d.getDate() - 1;
    case 'minute':
      return d.getMinutes();
    default:
      return d.getHours();
  }
};

/** The pattern's spelling of a date in the page's time zone, as its parts. */
export function patternParts(pattern: DatePattern, d: Date): { type: string; value: string }[] {
  // As a formatter does.
  if (Number.isNaN(d.getTime())) throw new RangeError('Invalid time value');
  return pattern.parts.map((part) => {
    if (typeof part === 'string') return { type: 'literal', value: part };
    const field = part[0];
    const n = fieldValue(d, field);
    return { type: field, value: field === 'year' ? String(n) : pattern[field]![n] };
  });
}

export const patternText = (pattern: DatePattern, d: Date): string =>
  patternParts(pattern, d)
    .map((p) => p.value)
    .join('');

const range = <T>(n: number, f: (i: number) => T): T[] => Array.from({ length: n }, (_, i) => f(i));

/**
 * Records how the person's locale spells dates with `options`: null when some date would be spelled otherwise than
 * the formatter does.
 */
export function recordPattern(options: Intl.DateTimeFormatOptions, locale?: string): DatePattern | null {
  const format = new Intl.DateTimeFormat(locale, options);
  const parts: DatePattern['parts'] = [];
  // The literals are taken from the formatted text, which may spell a space otherwise than its parts do.
  const first = new Date(2001, 0, 1, 0, 0);
  const text = format.format(first);
  let at = 0;
  for (const p of format.formatToParts(first)) {
    if (p.type === 'literal') parts.push(text.slice(at, at + p.value.length));
    else if (FIELDS.includes(p.type)) parts.push([p.type as Field]);
    else return null;
    at += p.value.length;
  }
  const valueOf = (d: Date, type: Field) => format.formatToParts(d).find((p) => p.type === type)?.value ?? '';
  const pattern: DatePattern = { parts };
  const has = (field: Field) => parts.some((p) => typeof p !== 'string' && p[0] === field);
  if (has('month')) pattern.month = range(12, (m) => valueOf(new Date(2001, m, 1), 'month'));
  if (has('day')) pattern.day = range(31, (d) => valueOf(new Date(2001, 0, d + 1), 'day'));
  if (has('hour') || has('dayPeriod')) {
    const hours = range(24, (h) => format.formatToParts(new Date(2001, 0, 1, h)));
    const pick = (type: Field) => hours.map((ps) => ps.find((p) => p.type === type)?.value ?? '');
    if (has('hour')) pattern.hour = pick('hour');
    if (has('dayPeriod')) pattern.dayPeriod = pick('dayPeriod');
  }
  if (has('minute')) pattern.minute = range(60, (m) => valueOf(new Date(2001, 0, 1, 0, m), 'minute'));
  // Every month and hour, days and minutes spread over them, and years around now: spelled as the formatter does.
  const year = new Date().getFullYear();
  const years = [year - 1, year, year + 1, 1999, 2001, 2040, year + 2];
  for (let i = 0; i < 96; i++) {
    const d = new Date(years[i % years.length], i % 12, 1 + ((i * 7) % 31), (i * 5) % 24, (i * 13) % 60);
    if (patternText(pattern, d) !== format.format(d)) return null;
  }
  return pattern;
}

const languagesOf = (nav: Navigator): string => (nav.languages?.length ? nav.languages.join(',') : (nav.language ?? ''));

/** An empty record for the browser's languages and build, to which `recordInto` adds formats. */
export const newDatePatterns = (nav: Navigator): DatePatterns => ({ v: VERSION, languages: languagesOf(nav), agent: nav.userAgent ?? '', formats: {} });

/** Adds one format to the record, unless it cannot be spelled exactly. */
export function recordInto(patterns: DatePatterns, options: Intl.DateTimeFormatOptions): void {
  const pattern = recordPattern(options);
  if (pattern) patterns.formats[formatKey(options)] = pattern;
}

/** Records the given formats for the browser's languages (those it cannot spell exactly are left out). */
export function recordDatePatterns(nav: Navigator, options: readonly Intl.DateTimeFormatOptions[]): DatePatterns {
  const patterns = newDatePatterns(nav);
  for (const o of options) recordInto(patterns, o);
  return patterns;
}

const isTexts = (x: unknown, n: number) => Array.isArray(x) && x.length === n && x.every((t) => typeof t === 'string');
const LENGTHS: Record<string, number> = { month: 12, day: 31, hour: 24, dayPeriod: 24, minute: 60 };

function isPattern(x: unknown): x is DatePattern {
  if (typeof x !== 'object' || x === null) return false;
  const p = x as Record<string, unknown>;
  if (!Array.isArray(p.parts)) return false;
  return p.parts.every((part) => {
    if (typeof part === 'string') return true;
    if (!Array.isArray(part) || part.length !== 1 || !FIELDS.includes(part[0])) return false;
    return part[0] === 'year' || isTexts(p[part[0]], LENGTHS[part[0]]);
  });
}

/**
 * The stored record's formats that are whole, when it was made for the browser's current languages by the same
 * browser build (whose locale data spelled them); otherwise null.
 */
export function readDatePatterns(storage: Storage, nav: Navigator): Record<string, DatePattern> | null {
  let stored: unknown;
  try {
    stored = JSON.parse(storage.getItem(DATE_PATTERNS_KEY) ?? 'null');
  } catch {
    return null;
  }
  if (typeof stored !== 'object' || stored === null) return null;
  const { v, languages, agent, formats } = stored as Partial<DatePatterns>;
  if (v !== VERSION || languages !== languagesOf(nav) || agent !== (nav.userAgent ?? '')) return null;
  if (typeof formats !== 'object' || formats === null) return null;
  const out: Record<string, DatePattern> = {};
  for (const [key, pattern] of Object.entries(formats)) if (isPattern(pattern)) out[key] = pattern;
  return out;
}

/** Stores the record when it differs from the one stored. */
export function storeDatePatterns(storage: Storage, patterns: DatePatterns): void {
  const text = JSON.stringify(patterns);
  try {
    if (storage.getItem(DATE_PATTERNS_KEY) !== text) storage.setItem(DATE_PATTERNS_KEY, text);
  } catch {
    // No storage, or it is full: the painter builds formatters as before.
  }
}
