import { describe, expect, it } from 'vitest';
import { appendTerm, closeness, highlightParts, invalidFiltersText, matches, rankItems, type SearchItem } from './searchLogic';

const item = (group: string, label: string): SearchItem => ({ id: `${group}:${label}`, group, label, run: () => {} });

describe('search rules', () => {
  it('matches when every word of the query is in the text, in any order and case', () => {
    expect(matches('New note create', 'NOTE new')).toBe(true);
    expect(matches('New note', 'note old')).toBe(false);
    expect(matches('anything', '   ')).toBe(true);
  });

  it('ranks by group order, then closeness, then build order; unknown groups go last', () => {
    const built = [
      item('Settings', 'Keyboard settings'),
      item('Odd', 'Keys'),
      item('Actions', 'Show keys'),
      item('Settings', 'Keys'),
      item('Settings', 'Keyboard'),
      item('Notes', 'zzz'),
    ];
    expect(rankItems(built, 'keys').map((i) => i.id)).toEqual([
      'Notes:zzz', 'Actions:Show keys', 'Settings:Keys', 'Settings:Keyboard settings', 'Settings:Keyboard', 'Odd:Keys',
    ]);
    expect([
      closeness(item('Actions', 'Keys'), ''),
      closeness(item('Notes', 'other'), 'keys'),
      closeness(item('Actions', 'KEYS'), 'keys'),
      closeness(item('Actions', 'Keys list'), 'keys'),
      closeness(item('Actions', 'My keys'), 'keys'),
      closeness(item('Actions', 'Other'), 'keys'),
    ]).toEqual([0, 0, 0, 1, 2, 3]);
  });

  it('highlights words longer than one character, skipping filter terms, with the text kept whole', () => {
    const parts = highlightParts('A (b) garden plan (draft)', 'garden a has:files (draft) "plan');
    expect(parts.filter((p) => p.hit).map((p) => p.text)).toEqual(['garden', 'plan', '(draft)']);
    expect(parts.map((p) => p.text).join('')).toBe('A (b) garden plan (draft)');
    expect(highlightParts('text', 'x y:z')).toEqual([{ text: 'text', hit: false }]);
  });

  it('appends a filter term with one space, the caret between its quotes', () => {
    expect(appendTerm('  garden ', 'under:""')).toEqual({ text: 'garden under:""', caret: 14 });
    expect(appendTerm('', 'by:me')).toEqual({ text: 'by:me', caret: 5 });
  });

  it('writes the unusable filters, negated with "-", each with its note', () => {
    const f = (negated: boolean, key: string, value: string, ok: boolean, note: string | null) => ({ negated, key, value, ok, note });
    expect(invalidFiltersText([f(false, 'by', 'me', true, null)])).toBeNull();
    expect(invalidFiltersText([f(true, 'has', 'x', false, 'has: takes children'), f(false, 'after', 'y', false, null)])).toBe(
      '-has:x · has: takes children  after:y',
    );
  });
});
