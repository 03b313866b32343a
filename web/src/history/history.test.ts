import { describe, expect, it } from 'vitest';
import { DIFF_TOKEN_LIMIT, diffTokens, wordDiff } from './wordDiff';
import { meetsChange } from './DiffText';
import {
  byDay,
  describeChange,
  historyHeader,
  plainText,
  trashShown,
  versionViews,
  type ChangeEntry,
  type Names,
} from './historyLogic';

const words = (n: number, word = 'w') => Array.from({ length: n }, (_, i) => `${word}${i}`).join(' ');
const kinds = (older: string, newer: string) => wordDiff(older, newer).map((p) => `${p.kind}:${p.text}`);

describe('the word diff', () => {
  it('keeps white-space runs as tokens of their own', () => {
    expect(diffTokens('  a  b\n')).toEqual(['  ', 'a', '  ', 'b', '\n']);
    expect(diffTokens('')).toEqual([]);
  });

  it.each([
    ['a word replaced', 'the quick fox', 'the slow fox', ['same:the ', 'del:quick', 'ins:slow', 'same: fox']],
    ['white space changed alone', 'a b', 'a  b', ['same:a', 'del: ', 'ins:  ', 'same:b']],
    ['written from nothing', '', 'new text', ['ins:new text']],
    ['all taken away', 'old', '', ['del:old']],
    ['the same', 'x y', 'x y', ['same:x y']],
  ])('%s', (_, older, newer, want) => {
    expect(kinds(older, newer)).toEqual(want);
  });

  it('sets apart a change that meets a change of the other kind with no white space between them', () => {
    const apart = (older: string, newer: string) => {
      const pieces = wordDiff(older, newer);
      return pieces.filter((_, i) => meetsChange(pieces, i)).map((p) => `${p.kind}:${p.text}`);
    };
    // Words replaced in place: "lid," by "larch", "cedar" by "sides,", "sides" by "hinged".
    expect(kinds('lid, cedar sides', 'larch sides, hinged')).toEqual(['del:lid,', 'ins:larch', 'same: ', 'del:cedar', 'ins:sides,', 'same: ', 'del:sides', 'ins:hinged']);
    expect(apart('lid, cedar sides', 'larch sides, hinged')).toEqual(['ins:larch', 'ins:sides,', 'ins:hinged']);
    // White space at the meeting already keeps them apart; a change next to unchanged text is never set apart.
    expect(apart('a b', 'a  b')).toEqual([]);
    expect(apart('one two', 'one')).toEqual([]);
  });

  it('keeps as many tokens unchanged as the longest common subsequence allows, and rebuilds both texts', () => {
    // A small seeded generator over a few words, so that texts share beginnings, endings and repeats.
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const text = () => Array.from({ length: next(9) }, () => ['a', 'b', 'c', 'a b'][next(4)]).join([' ', '  '][next(2)]);
    const lcs = (a: string[], b: string[]): number => {
      const row = new Array<number>(b.length + 1).fill(0);
      for (const x of a) {
        let diagonal = 0;
        for (let j = 1; j <= b.length; j++) {
          const up = row[j];
          row[j] = x === b[j - 1] ? diagonal + 1 : Math.max(row[j], row[j - 1]);
          diagonal = up;
        }
      }
      return row[b.length];
    };
    for (let round = 0; round < 300; round++) {
      const older = text();
      const newer = next(3) === 0 ? `${older} c` : text();
      const pieces = wordDiff(older, newer);
      const join = (keep: string) => pieces.filter((p) => p.kind === 'same' || p.kind === keep).map((p) => p.text).join('');
      expect([join('del'), join('ins')]).toEqual([older, newer]);
      const same = pieces.filter((p) => p.kind === 'same').flatMap((p) => diffTokens(p.text)).length;
      expect(same).toBe(lcs(diffTokens(older), diffTokens(newer)));
    }
  });

  it('compares two texts of 500 tokens each, and shows two of 600 tokens as one deletion and one addition', () => {
    // n tokens: words and the single spaces between them, and a trailing space when n is even.
    const tokens = (n: number, word = 'w') => `${words(Math.ceil(n / 2), word)}${n % 2 === 0 ? ' ' : ''}`;
    expect(500 * 500).toBe(DIFF_TOKEN_LIMIT);
    const big = tokens(500);
    expect(diffTokens(big)).toHaveLength(500);
    expect(wordDiff(big, big.replace('w7 ', 'x7 ')).map((p) => p.kind)).toEqual(['same', 'del', 'ins', 'same']);
    const older = tokens(600);
    const newer = older.replace('w7 ', 'x7 ');
    expect(diffTokens(newer)).toHaveLength(600);
    expect(kinds(older, newer)).toEqual([`del:${older}`, `ins:${newer}`]);
  });
});

describe('a paragraph\'s history', () => {
  const entry = (hlc: string, kind: string, text: string | null): ChangeEntry => ({ hlc, kind, text, at: 0, until: 0 });
  const entries = [
    entry('5', 'edited', 'three'),
    entry('4', 'moved', null),
    entry('3', 'edited', 'two'),
    entry('2', 'created', 'one'),
  ];

  it('counts versions and other changes', () => {
    expect(historyHeader(entries)).toBe('3 versions · 1 other change');
    expect(historyHeader([entry('1', 'created', 'a')])).toBe('1 version · 0 other changes');
  });

  it('compares each version with the next older one, marks the newest current and offers Restore on the others that differ', () => {
    const views = versionViews(entries, 'three');
    expect(views.map((v) => [v.entry.hlc, v.older, v.current, v.restorable])).toEqual([
      ['5', 'two', true, false],
      ['4', null, false, false],
      ['3', 'one', false, true],
      ['2', null, false, true],
    ]);
    // An older version identical to the present text has no Restore either.
    expect(versionViews(entries, 'one').map((v) => v.restorable)).toEqual([false, false, true, false]);
  });

  it('offers words set aside for a newer change to restore, and never as the current text', () => {
    const entries: ChangeEntry[] = [
      { kind: 'kept', hlc: '3', text: 'sent late', at: 3, until: 3 },
      { kind: 'edited', hlc: '2', text: 'newer', at: 2, until: 2 },
      { kind: 'created', hlc: '1', text: 'first', at: 1, until: 1 },
    ];
    expect(versionViews(entries, 'newer').map((v) => [v.entry.hlc, v.current, v.restorable])).toEqual([
      ['3', false, true],
      ['2', true, false],
      ['1', false, true],
    ]);
  });
});

describe('the words of a change', () => {
  const names: Names = { block: (id) => ({ P: 'Parent note', E: '' })[id] ?? null };
  const change = (kind: string, more: Partial<ChangeEntry> = {}): ChangeEntry => ({ kind, hlc: '1', text: null, at: 0, until: 0, ...more });

  it.each([
    ['moved', { from_id: null, to_id: 'P' }, 'from top level to Parent note'],
    ['moved', { from_id: 'GONE', to_id: 'E' }, 'from a deleted note to (file)'],
    ['linked', { detail: 'the plan', other_id: 'P', source: 'user' }, '“the plan” → Parent note · by you'],
    ['unlinked', { detail: 'x', other_id: 'P', source: 'ai' }, '“x” → Parent note · by Tovrin'],
    ['referenced', { detail: 'see above', other_id: 'P' }, 'Parent note (“see above”)'],
    ['related', { detail: 'supports:in', other_id: 'P', confidence: 0.82, source: 'ai' }, 'supported by Parent note · 82% · by Tovrin'],
    ['unrelated', { detail: 'revises:out', other_id: 'P', confidence: 0.5 }, 'revises Parent note'],
    ['link_rejected', { detail: 'that one', other_id: 'P' }, '“that one” is not Parent note'],
    ['attached', { note: 'photo.jpg' }, 'photo.jpg'],
    ['deleted', {}, ''],
  ])('%s: %o', (kind, more, want) => {
    expect(plainText(describeChange(change(kind, more as Partial<ChangeEntry>), names))).toBe(want);
  });

  it('keeps the named blocks as links', () => {
    expect(describeChange(change('moved', { from_id: null, to_id: 'P' }), names)).toEqual(['from ', 'top level', ' to ', { id: 'P', text: 'Parent note' }]);
  });
});

describe('the History page', () => {
  it('groups changes under Today, Yesterday and the day', () => {
    const now = new Date(2026, 11, 14, 12).getTime();
    const at = (d: number, h: number) => new Date(2026, 11, d, h).getTime();
    const groups = byDay(
      [at(14, 9), at(14, 1), at(13, 22), at(9, 8)].map((t, i) => ({ kind: 'edited', hlc: String(i), text: 'x', at: t, until: t })),
      now,
    );
    expect(groups.map((g) => [g.label, g.changes.length])).toEqual([
      ['Today', 2],
      ['Yesterday', 1],
      [expect.stringMatching(/Wednesday/), 1],
    ]);
  });

  it('shows the trash under All and Writing only', () => {
    const trash = [{ id: 'x', text: 't', children: 0, deleted_at: 0 }];
    expect(['all', 'writing', 'links', 'files'].map((f) => trashShown(f as never, trash))).toEqual([true, true, false, false]);
    expect(trashShown('all', [])).toBe(false);
  });
});
