import { describe, expect, it } from 'vitest';
import {
  countingFact,
  displayText,
  glyphKind,
  isGlyph,
  GLYPHS,
  tagSettings,
  tagTitle,
  taggedFacts,
  typeFieldFacts,
  valueText,
  whoLong,
  whoText,
  type AttributeDef,
  type Fact,
} from './factDisplay';

const ctx = { blockLine: (id: string) => ({ b1: 'A very long first line that goes on and on past forty' })[id], year: 2026 };
const attr = (ident: string, valueType: string, more: Partial<AttributeDef> = {}): AttributeDef => ({
  ident,
  valueType,
  owner: 'core',
  label: ident.split('/')[1],
  ...more,
});
const fact = (attribute: string, value: unknown, more: Partial<Fact> = {}): Fact => ({
  id: `${attribute}=${JSON.stringify(value)}`,
  entity: 'b',
  attribute,
  value,
  source: 'user',
  ...more,
});

describe('value text', () => {
  it.each([
    ['a date this year', attr('x/due', 'date'), fact('x/due', '2026-03-05'), 'Mar 5'],
    ['a date of another year', attr('x/due', 'date'), fact('x/due', '2024-03-05T10:00'), 'Mar 5, 2024'],
    ['a date that is no date', attr('x/due', 'date'), fact('x/due', 'soon'), 'soon'],
    ['a true flag', attr('x/pinned', 'bool', { label: 'Pinned' }), fact('x/pinned', true), 'Pinned'],
    ['a false flag', attr('x/pinned', 'bool', { label: 'Pinned' }), fact('x/pinned', false), 'not pinned'],
    ['a reference to a known block', attr('x/see', 'ref'), fact('x/see', 'b1', { ref: 'b1' }), 'A very long first line that goes on and…'],
    ['a reference to an unknown thing', attr('x/see', 'ref'), fact('x/see', 'E9', { ref: 'E9' }), 'E9'],
    ['JSON', attr('x/raw', 'json'), fact('x/raw', { list: [1, 2, 3], words: 'more than forty characters here' }), '{"list":[1,2,3],"words":"more than fort…'],
    ['a number', attr('x/n', 'number'), fact('x/n', 3), '3'],
    ['nothing', attr('x/t', 'text'), fact('x/t', null), ''],
  ])('%s', (_, a, f, want) => {
    expect(valueText(a, f, ctx)).toBe(want);
  });

  it('fills the first {label} and {value} of the display template, or "{label}: {value}" without one', () => {
    expect(displayText(attr('core/due', 'date', { label: 'Due', display: 'due {value}' }), fact('core/due', '2026-12-24'), ctx)).toBe('due Dec 24');
    expect(displayText(attr('x/stars', 'number', { label: 'Stars' }), fact('x/stars', 4), ctx)).toBe('Stars: 4');
    // A value is text, never a replacement pattern.
    expect(displayText(attr('x/t', 'text', { display: '{value} / {value}' }), fact('x/t', '$& $1'), ctx)).toBe('$& $1 / {value}');
  });
});

describe('who said it', () => {
  it.each([
    ['user', {}, 'You', 'You'],
    ['plugin:test.shelf', { 'plugin:test.shelf': 'Shelf' }, 'You', 'You'],
    ['computation:shelf.read@2', { 'computation:shelf.read@2': 'Shelf' }, 'Shelf', 'Shelf plugin'],
    ['computation:core.read@1', {}, 'Tovrin', 'Tovrin'],
  ])('%s reads %s', (source, writers, who, long) => {
    expect(whoText(source, writers)).toBe(who);
    expect(whoLong(who)).toBe(long);
  });

  it('falls back from the facts answer to the derived data', () => {
    expect(whoText('computation:a@1', {}, { 'computation:a@1': 'Atlas' })).toBe('Atlas');
  });

  it('titles a found fact with its confidence and anchor, the person\'s without a confidence', () => {
    const found = fact('x/n', 1, { source: 'computation:a@1', confidence: 0.8, anchor: { start: 0, end: 3, quote: 'one' } });
    expect(tagTitle('Stars', found, 'Atlas')).toBe('Stars · Atlas · 80% · from “one”');
    expect(tagTitle('Stars', fact('x/n', 1, { source: 'plugin:p', confidence: 0.5 }), 'You')).toBe('Stars · You');
  });
});

describe('glyphs and kinds', () => {
  it('knows exactly the 28 glyphs', () => {
    expect(GLYPHS).toHaveLength(28);
    expect(isGlyph('bookmark-check')).toBe(true);
    expect(isGlyph('rocket')).toBe(false);
  });

  it.each([
    [attr('x/due', 'date'), 'date'],
    [attr('x/done', 'bool'), 'type'],
    [attr('x/see', 'ref'), 'link'],
    [attr('x/status', 'text'), 'state'],
    [attr('x/kind', 'enum', { options: ['a'] }), 'state'],
    [attr('x/title', 'text'), 'plain'],
  ])('%o is drawn as %s', (a, kind) => {
    expect(glyphKind(a)).toBe(kind);
  });
});

describe('tag settings', () => {
  it('lets the plugin whose namespace the fact is in win, else the first that declared it', () => {
    const map = tagSettings([
      { id: 'other', ui: { blockTags: [{ fact: 'reading/book', show: 'hidden' }, { fact: 'misc/x', show: 'quiet' }] } },
      { id: 'reading', ui: { blockTags: [{ fact: 'reading/book', label: 'Book', icon: 'bookmark' }] } },
      { id: 'third', ui: { blockTags: [{ fact: 'misc/x', show: 'tag' }] } },
    ]);
    expect(map.get('reading/book')).toMatchObject({ pluginId: 'reading', label: 'Book', show: 'tag' });
    expect(map.get('misc/x')).toMatchObject({ pluginId: 'other', show: 'quiet' });
  });
});

describe('which facts get a tag', () => {
  const attributes = new Map<string, AttributeDef>([
    ['core/due', attr('core/due', 'date', { display: 'due {value}' })],
    ['reading/book', attr('reading/book', 'bool', { owner: 'reading', display: '{label}' })],
    ['reading/pages', attr('reading/pages', 'number', { owner: 'reading', display: '{value} pages' })],
    ['reading/quiet', attr('reading/quiet', 'text', { owner: 'reading', display: '{value}' })],
    ['reading/plain', attr('reading/plain', 'text', { owner: 'reading' })],
    ['core/flag', attr('core/flag', 'bool', { display: '{label}' })],
  ]);
  const settings = tagSettings([{ id: 'reading', ui: { blockTags: [{ fact: 'reading/quiet', show: 'quiet' }] } }]);
  const typeFields = typeFieldFacts([
    { membership: { attribute: 'reading/book' }, fields: [{ def: { fact: 'reading/pages' } }, { def: { fact: 'reading/book' } }] },
  ]);
  const tagged = (...facts: Fact[]) => taggedFacts(facts, { attributes, settings, typeFields }).map((f) => f.attribute);

  it.each([
    ['a display template gives a tag', [fact('core/due', '2026-01-01')], ['core/due']],
    ['no template, no setting: no tag', [fact('reading/plain', 'x')], []],
    ['a quiet setting beats the template', [fact('reading/quiet', 'x')], []],
    ['an unknown attribute gets no tag', [fact('nobody/x', 'x')], []],
    ['a type\'s flag alone stays', [fact('reading/book', true)], ['reading/book']],
    ['a type\'s flag goes when one of its fields shows', [fact('reading/book', true), fact('reading/pages', 300)], ['reading/pages']],
    ['the core flag stays beside other core facts', [fact('core/flag', true), fact('core/due', '2026-01-01')], ['core/flag', 'core/due']],
  ])('%s', (_, facts, want) => {
    expect(tagged(...(facts as Fact[]))).toEqual(want);
  });

  it('reads a field\'s fact from its lineage when the declaration is not given', () => {
    const map = typeFieldFacts([{ membership: { attribute: 'a/is' }, fields: [{ name: 'n', lineage: [{ fact: 'a/n' }] }] }]);
    expect([...map.get('a/is')!]).toEqual(['a/n']);
  });
});

describe('the value that counts', () => {
  it('is the person\'s first, then the most confident (none counts as sure), then the newest', () => {
    const found = (value: number, confidence: number | null, createdAt: number) =>
      fact('x/n', value, { source: 'computation:a@1', confidence, createdAt });
    expect(countingFact([found(1, 0.9, 1), found(2, null, 0), found(3, 0.95, 2)], 'x/n')?.value).toBe(2);
    expect(countingFact([found(1, 0.5, 1), found(2, 0.5, 5)], 'x/n')?.value).toBe(2);
    expect(countingFact([found(1, null, 9), fact('x/n', 7, { source: 'plugin:p', createdAt: 0 })], 'x/n')?.value).toBe(7);
    expect(countingFact([found(1, null, 9)], 'x/other')).toBeNull();
  });
});
