// The "stats" reading of a text file: how many words and sentences it holds, how long it takes to read, and its most
// frequent terms. It stands in for the background half of the example local plugin "Word stats", whose page half
// (its `stats` viewer) ships in the repository's plugins folder.
export const WORD_STATS_PLUGIN = 'example.word-stats';

// A word: letters and digits, joined by an apostrophe or a hyphen, and a number by its decimal point ("2.5").
const WORD_RE = /[\p{L}\p{N}]+(?:(?:['’-]|(?<=\p{N})[.,](?=\p{N}))[\p{L}\p{N}]+)*/gu;
// A sentence ends at ".", "!" or "?" (repeated or not) followed by white space or the end of the text.
const SENTENCE_END_RE = /[.!?]+(?=\s|$)/gu;
const WORDS_PER_MINUTE = 200;
const TOP_TERMS = 10;
const MIN_TERM_LENGTH = 3;
// Words too common to say anything about a text.
const STOP_WORDS = new Set(
  (
    'the and for are but not you all any can had her was one our out has him his how its may new now old see two way who ' +
    'did let put say she too use that with have this will your from they been were said each which their there what ' +
    'about would these other into more some could them than then also only over such just like when where while shall ' +
    'should because those very after before being both does doing here most own same so why yes yet off upon'
  ).split(' '),
);

/** The statistics of a text: `words`, `sentences`, `readingMinutes` and `topTerms` [{term, count}], most frequent first. */
export function word_stats(text) {
  const words = String(text).match(WORD_RE) ?? [];
  let sentences = 0;
  let last = 0;
  for (const m of String(text).matchAll(SENTENCE_END_RE)) {
    // Only a stretch that holds a word counts ("..." after a sentence is not another one).
    if (/[\p{L}\p{N}]/u.test(text.slice(last, m.index))) sentences += 1;
    last = m.index + m[0].length;
  }
  if (/[\p{L}\p{N}]/u.test(String(text).slice(last))) sentences += 1;
  const counts = new Map();
  for (const word of words) {
    const term = word.toLowerCase();
    if (term.length < MIN_TERM_LENGTH || STOP_WORDS.has(term) || /^\p{N}+$/u.test(term)) continue;
    counts.set(term, (counts.get(term) ?? 0) + 1);
  }
  const topTerms = [...counts]
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))
    .slice(0, TOP_TERMS)
    .map(([term, count]) => ({ term, count }));
  const readingMinutes = words.length === 0 ? 0 : Math.max(1, Math.round(words.length / WORDS_PER_MINUTE));
  return { words: words.length, sentences, readingMinutes, topTerms };
}

/** The "stats" reading made from a file's text reading. */
export function stats_reading(text, source = 'text') {
  return {
    kind: 'stats',
    title: 'Word stats',
    plugin_id: WORD_STATS_PLUGIN,
    status: 'done',
    error: null,
    text: null,
    data: { ...word_stats(text), source },
  };
}
