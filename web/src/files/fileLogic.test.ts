import { describe, expect, it } from 'vitest';
import { fileKind, isReadableText, parseCsv, scoreOf, sizeText } from './fileLogic';

describe('file cards and viewers', () => {
  it('writes sizes in bytes, kilobytes (whole on the card, one decimal in the info viewer) and megabytes', () => {
    expect([1023, 1536, 1_048_575, 1_572_864].map((n) => [sizeText(n, 0), sizeText(n, 1)])).toEqual([
      ['1023 B', '1023 B'],
      ['2 KB', '1.5 KB'],
      ['1024 KB', '1024.0 KB'],
      ['1.5 MB', '1.5 MB'],
    ]);
  });

  it.each([
    ['image/png', 'a.png', 'image', false],
    ['text/plain', 'data.tsv', 'sheet', true],
    ['application/octet-stream', 'book.XLSX', 'sheet', false],
    ['application/pdf', 'a.pdf', 'document', false],
    ['application/octet-stream', 'main.RS', 'file', true],
    ['application/json', 'x', 'file', true],
    ['application/zip', 'a.zip', 'file', false],
  ])('%s named %s is a %s file, readable as text: %s', (mime, name, kind, text) => {
    expect(fileKind({ mime, name })).toBe(kind);
    expect(isReadableText({ mime, name })).toBe(text);
  });

  it('reads CSV: quoted fields with doubled quotes, every line ending, and a last record only with content', () => {
    expect(parseCsv('a,"b ""c""",d\r\n1,"x,\ny",3\r4,5,6\n', ',')).toEqual([
      ['a', 'b "c"', 'd'],
      ['1', 'x,\ny', '3'],
      ['4', '5', '6'],
    ]);
    expect(parseCsv('a\tb\n"a""b"\t2', '\t')).toEqual([
      ['a', 'b'],
      ['a"b', '2'],
    ]);
    expect(parseCsv(Array.from({ length: 600 }, (_, i) => `${i}`).join('\n'), ',')).toHaveLength(501);
  });

  it('counts a viewer that throws or answers no number as not matching', () => {
    expect([scoreOf(() => 10), scoreOf(() => '10'), scoreOf(() => NaN), scoreOf(() => { throw new Error('x'); })]).toEqual([10, 0, 0, 0]);
  });
});
