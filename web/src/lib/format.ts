// Date and text formats used across the page, in the person's locale.

import { CLOCK, DAY_NUMBERS, SHORT_DATE, SHORT_DATE_AND_CLOCK, SHORT_DATE_AND_YEAR } from './dateFormats';
import { formatKey, patternParts, patternText, type DatePattern } from './datePatterns';

type Time = number | string | Date;
const toDate = (t: Time) => (t instanceof Date ? t : new Date(t));

/** Locale used for formatting; undefined means the person's own. */
export interface FormatOptions {
  locale?: string;
  timeZone?: string;
}

type Formatter = Pick<Intl.DateTimeFormat, 'format' | 'formatToParts'>;

// Building a formatter costs far more than formatting with one, and lists format many stamps: each is built once.
const formatters = new Map<string, Formatter>();
let recorded: Record<string, DatePattern> | null = null;
const fmt = (o: Intl.DateTimeFormatOptions, opts?: FormatOptions): Formatter => {
  const key = JSON.stringify([opts?.locale ?? null, opts?.timeZone ?? null, o]);
  let f = formatters.get(key);
  if (!f) {
    const pattern = !opts?.locale && !opts?.timeZone ? recorded?.[formatKey(o)] : undefined;
    f = pattern
      ? { format: (d) => patternText(pattern, toDate(d ?? Date.now())), formatToParts: (d) => patternParts(pattern, toDate(d ?? Date.now())) as Intl.DateTimeFormatPart[] }
      : new Intl.DateTimeFormat(opts?.locale, { ...o, timeZone: opts?.timeZone });
    formatters.set(key, f);
  }
  return f;
};

/**
 * Spells the person's dates from a record made earlier (see datePatterns.ts) rather than with formatters, for the
 * formats it holds; for the page's first screen, painted before the locale's data is set up.
 */
export function spellDatesFromRecord(patterns: Record<string, DatePattern>): void {
  recorded = patterns;
  formatters.clear();
}

/** A time formatted with the given fields, by a formatter built once per locale and fields. */
export function formatTime(time: Time, fields: Intl.DateTimeFormatOptions, locale?: string): string {
  return fmt(fields, { locale }).format(toDate(time));
}

export function percentText(fraction: number | null | undefined): string {
  if (fraction === null || fraction === undefined || Number.isNaN(fraction)) return '';
  return `${Math.round(fraction * 100)}%`;
}

export function shortDate(time: Time, opts?: FormatOptions): string {
  return fmt(SHORT_DATE, opts).format(toDate(time));
}

export function dayAndTime(time: Time, opts?: FormatOptions): string {
  const d = toDate(time);
  const day = fmt({ weekday: 'short', month: 'short', day: 'numeric' }, opts).format(d);
  const clock = fmt(CLOCK, opts).format(d);
  return `${day} · ${clock}`;
}

export function dateTime(time: Time, opts?: FormatOptions): string {
  return fmt(SHORT_DATE_AND_CLOCK, opts).format(toDate(time));
}

/** Calendar day key (year, month, day) of a time in the formatter's zone. */
function dayParts(d: Date, opts?: FormatOptions): { y: string; m: string; d: string } {
  const parts = fmt(DAY_NUMBERS, opts).formatToParts(d);
  const get = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
  return { y: get('year'), m: get('month'), d: get('day') };
}

export function timeOrDate(time: Time, now: Time = Date.now(), opts?: FormatOptions): string {
  const d = toDate(time);
  const a = dayParts(d, opts);
  const b = dayParts(toDate(now), opts);
  if (a.y === b.y && a.m === b.m && a.d === b.d) return fmt(CLOCK, opts).format(d);
  if (a.y === b.y) return shortDate(d, opts);
  return fmt(SHORT_DATE_AND_YEAR, opts).format(d);
}

export function relativeTime(time: Time, now: Time = Date.now(), opts?: FormatOptions): string {
  const secs = Math.round((toDate(now).getTime() - toDate(time).getTime()) / 1000);
  if (secs < 60) return 'just now';
  if (secs < 3600) return `${Math.floor(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)}h ago`;
  if (secs < 604800) return `${Math.floor(secs / 86400)}d ago`;
  return shortDate(time, opts);
}

export function wasEdited(created: Time, updated: Time): boolean {
  return toDate(updated).getTime() - toDate(created).getTime() > 300_000;
}

export function longDay(time: Time, opts?: FormatOptions): string {
  return fmt({ weekday: 'long', month: 'short', day: 'numeric' }, opts).format(toDate(time));
}

/** The text cut to at most n characters (counted as code points), ending in "…" when cut. */
export function truncate(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  if (n <= 0) return '';
  return chars.slice(0, n - 1).join('') + '…';
}
