// The example local plugin's UI half: a "Stats" lens on any file its background half counted (the "stats"
// reading): how many words and sentences, the minutes it takes to read, and the most frequent terms. Drawn with
// plain DOM into the element the file card gives it; the words come from the reading and are set as text only.
import type { Viewer, ViewerContext } from '../../web/src/files/viewers';
import type { UiHalf } from '../../web/src/uiHalves/registry';

interface Stats {
  words: number;
  sentences: number;
  readingMinutes: number;
  topTerms: { term: string; count: number }[];
  source: string;
}

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;

/** The counts of the "stats" reading, or null while there are none (or they are not counts). */
export function statsOf(context: ViewerContext): Stats | null {
  const data = context.rep('stats')?.data as Partial<Stats> | null | undefined;
  if (!data || !isCount(data.words) || !isCount(data.sentences) || !isCount(data.readingMinutes)) return null;
  const terms = Array.isArray(data.topTerms) ? data.topTerms : [];
  return {
    words: data.words,
    sentences: data.sentences,
    readingMinutes: data.readingMinutes,
    topTerms: terms.filter((t) => t && typeof t.term === 'string' && isCount(t.count)),
    source: typeof data.source === 'string' && data.source !== '' ? data.source : 'text',
  };
}

function el<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function draw(root: HTMLElement, context: ViewerContext): void {
  const doc = root.ownerDocument;
  const stats = statsOf(context);
  if (!stats) {
    root.replaceChildren(el(doc, 'div', 'fv-note', 'Counting…'));
    return;
  }
  const counts = el(doc, 'dl', 'ws-counts');
  for (const [value, label] of [
    [stats.words, 'words'],
    [stats.sentences, 'sentences'],
    [stats.readingMinutes, 'min read'],
  ] as const) {
    const item = el(doc, 'div', 'ws-count');
    item.append(el(doc, 'dt', 'ws-value', value.toLocaleString()), el(doc, 'dd', 'ws-label', label));
    counts.append(item);
  }
  const terms = el(doc, 'ol', 'ws-terms');
  terms.setAttribute('aria-label', 'Most frequent terms');
  for (const { term, count } of stats.topTerms) {
    const item = el(doc, 'li', 'ws-term');
    item.append(el(doc, 'span', 'ws-term-text', term), doc.createTextNode(' '), el(doc, 'span', 'ws-term-count', `${count}`));
    terms.append(item);
  }
  root.replaceChildren(counts, terms, el(doc, 'p', 'fv-note', `From the file's ${stats.source} reading.`));
}

const stats: Viewer = {
  id: 'stats',
  title: 'Stats',
  role: 'lens',
  match: (_file, reps) => (reps.some((r) => r.kind === 'stats') ? 3 : 0),
  mount(element, context) {
    const root = element.ownerDocument.createElement('div');
    root.className = 'ws-stats';
    element.appendChild(root);
    draw(root, context);
    return {
      update: (next) => draw(root, next),
      unmount: () => root.remove(),
    };
  },
};

const half: UiHalf = {
  id: 'example.word-stats',
  name: 'Word stats',
  version: '1.0.0',
  description: 'Example local plugin: counts words and finds the most frequent terms in any file with readable text.',
  author: 'you',
  viewers: [stats],
};

export default half;
