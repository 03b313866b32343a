import { describe, expect, it } from 'vitest';
import {
  dateTime,
  dayAndTime,
  longDay,
  percentText,
  relativeTime,
  shortDate,
  timeOrDate,
  truncate,
  wasEdited,
} from './format';

const en = { locale: 'en-US', timeZone: 'UTC' };
const now = Date.UTC(2026, 11, 14, 15, 30, 0);
const ago = (s: number) => now - s * 1000;

describe('percentText', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [Number.NaN, ''],
    [0, '0%'],
    [0.424, '42%'],
    [0.425, '43%'],
    [1, '100%'],
  ])('%s → %j', (fraction, text) => expect(percentText(fraction)).toBe(text));
});

describe('relativeTime', () => {
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [59.6, '1m ago'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [61 * 60, '1h ago'],
    [86399, '23h ago'],
    [86400, '1d ago'],
    [604799, '6d ago'],
    [8 * 86400, 'Dec 6'],
    [-30, 'just now'],
  ])('%s s ago is %j', (secs, text) => expect(relativeTime(ago(secs), now, en)).toBe(text));
});

describe('wasEdited', () => {
  it.each([
    [0, false],
    [300_000, false],
    [300_001, true],
    [-1_000_000, false],
  ])('updated %i ms after creation: %s', (delta, edited) => expect(wasEdited(now, now + delta)).toBe(edited));
  it('accepts ISO strings', () => expect(wasEdited('2026-01-01T00:00:00Z', '2026-01-01T00:05:01Z')).toBe(true));
});

describe('date formats in the person locale', () => {
  const t = Date.UTC(2026, 2, 5, 9, 7);
  it.each([
    ['shortDate', shortDate(t, en), 'Mar 5'],
    ['dayAndTime', dayAndTime(t, en), 'Thu, Mar 5 · 9:07 AM'],
    ['dateTime', dateTime(t, en), 'Mar 5, 9:07 AM'],
    ['longDay', longDay(t, en), 'Thursday, Mar 5'],
    ['timeOrDate today', timeOrDate(now - 60_000, now, en), '3:29 PM'],
    ['timeOrDate this year', timeOrDate(t, now, en), 'Mar 5'],
    ['timeOrDate another year', timeOrDate(Date.UTC(2025, 11, 31, 23, 0), now, en), 'Dec 31, 2025'],
    ['24-hour locale', dateTime(t, { locale: 'en-GB', timeZone: 'UTC' }), '5 Mar, 9:07'],
  ])('%s', (_name, got, want) => expect(got.replace(/\u202f|\u00a0/g, ' ')).toBe(want));

  it('decides "today" in the formatting time zone, not UTC', () => {
    // 23:30 UTC on the 13th is already the 14th in Tokyo, where "now" (15:30 UTC on the 14th) is also the 15th.
    const tokyo = { locale: 'en-US', timeZone: 'Asia/Tokyo' };
    expect(timeOrDate(Date.UTC(2026, 11, 13, 23, 30), now, tokyo)).toBe('Dec 14');
    expect(timeOrDate(Date.UTC(2026, 11, 14, 15, 1), now, tokyo).replace(/\u202f/g, ' ')).toBe('12:01 AM');
  });
});

describe('truncate', () => {
  it.each([
    ['abcdefghij', 10, 'abcdefghij'],
    ['abcdefghij', 9, 'abcdefgh…'],
    ['abc', 1, '…'],
    ['abc', 0, ''],
    ['', 3, ''],
    ['😀😀😀😀', 3, '😀😀…'],
  ])('%j to %i is %j', (text, n, out) => expect(truncate(text, n)).toBe(out));
});
