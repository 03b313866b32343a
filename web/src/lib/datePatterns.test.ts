import { describe, expect, it } from 'vitest';
import {
  DATE_PATTERNS_KEY,
  FIRST_SCREEN_DATE_FORMATS,
  formatKey,
  patternText,
  readDatePatterns,
  recordDatePatterns,
  recordPattern,
  storeDatePatterns,
} from './datePatterns';

/** Every day of two years, each at another hour and minute. */
const days = Array.from({ length: 2 * 366 }, (_, i) => new Date(2025, 0, 1 + i, (i * 5) % 24, (i * 11) % 60));

describe('a recorded format spells dates as its formatter does', () => {
  it.each(['en-US', 'en-GB', 'de-DE', 'fr-FR', 'es-ES', 'ru-RU', 'ja-JP', 'zh-CN', 'ko-KR', 'hi-IN'])('%s', (locale) => {
    for (const options of FIRST_SCREEN_DATE_FORMATS) {
      const pattern = recordPattern(options, locale);
      expect(pattern, `${locale} ${formatKey(options)}`).not.toBeNull();
      const format = new Intl.DateTimeFormat(locale, options);
      for (const d of days) expect(patternText(pattern!, d)).toBe(format.format(d));
    }
  });

  it('refuses an invalid date as the formatter does', () => {
    const pattern = recordPattern({ month: 'short', day: 'numeric' }, 'en-US')!;
    expect(() => patternText(pattern, new Date(NaN))).toThrow(RangeError);
  });

  it.each([
    ['a year in other digits', 'ar-EG', { month: 'short', day: 'numeric', year: 'numeric' }],
    ['another calendar', 'th-TH-u-ca-buddhist', { month: 'short', day: 'numeric', year: 'numeric' }],
    ['a field it does not spell', 'en-US', { weekday: 'short', month: 'short', day: 'numeric' }],
  ] as const)('is not recorded with %s', (_name, locale, options) => {
    expect(recordPattern(options, locale)).toBeNull();
  });
});

describe('the stored record', () => {
  const nav = (languages: string[], userAgent = 'Browser/1') => ({ languages, language: languages[0], userAgent }) as unknown as Navigator;
  const memory = () => {
    const items = new Map<string, string>();
    return {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
    } as unknown as Storage;
  };

  it('is read back by the browser build and for the languages it was made for, and by no other', () => {
    const storage = memory();
    storeDatePatterns(storage, recordDatePatterns(nav(['en-US', 'en']), FIRST_SCREEN_DATE_FORMATS));
    const read = readDatePatterns(storage, nav(['en-US', 'en']));
    expect(Object.keys(read ?? {}).sort()).toEqual(FIRST_SCREEN_DATE_FORMATS.map(formatKey).sort());
    expect(readDatePatterns(storage, nav(['de-DE']))).toBeNull();
    expect(readDatePatterns(storage, nav(['en-US', 'en'], 'Browser/2'))).toBeNull();
  });

  it.each([
    ['not JSON', '{'],
    ['another version', JSON.stringify({ v: 0, languages: 'en', agent: 'Browser/1', formats: {} })],
    ['no formats', JSON.stringify({ v: 1, languages: 'en', agent: 'Browser/1' })],
  ])('is not used when %s', (_name, text) => {
    const storage = memory();
    storage.setItem(DATE_PATTERNS_KEY, text);
    expect(readDatePatterns(storage, nav(['en']))).toBeNull();
  });

  it('drops a format whose tables are not whole', () => {
    const storage = memory();
    const record = recordDatePatterns(nav(['en']), FIRST_SCREEN_DATE_FORMATS);
    const key = formatKey({ month: 'short', day: 'numeric' });
    record.formats[key] = { ...record.formats[key], month: ['Jan'] };
    storeDatePatterns(storage, record);
    const read = readDatePatterns(storage, nav(['en']))!;
    expect(key in read).toBe(false);
    expect(Object.keys(read)).toHaveLength(FIRST_SCREEN_DATE_FORMATS.length - 1);
  });
});
