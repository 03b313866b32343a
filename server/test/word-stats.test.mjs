// The counting behind a text file's "stats" reading.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { word_stats } from '../lib/word_stats.mjs';

test('counts words, sentences and reading time, and ranks the terms that say something', () => {
  const cases = [
    // text, words, sentences, minutes
    ['', 0, 0, 0],
    ['   \n\t ', 0, 0, 0],
    ['One sentence without an end', 5, 1, 1],
    ['Wait... what?! Yes. Done', 4, 4, 1],
    ["It's a well-known fact. Isn’t it?", 6, 2, 1],
    ['Version 2.5 is out. See v2.', 6, 2, 1],
    ['Ünïcödé wörds zählen. 日本 語', 5, 2, 1],
    [Array(700).fill('word').join(' '), 700, 1, 4],
  ];
  for (const [text, words, sentences, minutes] of cases) {
    const got = word_stats(text);
    assert.deepEqual([got.words, got.sentences, got.readingMinutes], [words, sentences, minutes], JSON.stringify(text.slice(0, 40)));
  }
  // Common words, short words and numbers are left out; ties go in alphabetical order; ten at most.
  const text = 'The river and the River bank. A bank, the bank! 42 42 42 ox ox ox. ' + 'abc bcd cde def efg fgh ghi hij ijk jkl';
  const { topTerms } = word_stats(text);
  assert.deepEqual(topTerms.slice(0, 4), [{ term: 'bank', count: 3 }, { term: 'river', count: 2 }, { term: 'abc', count: 1 }, { term: 'bcd', count: 1 }]);
  assert.equal(topTerms.length, 10);
});
