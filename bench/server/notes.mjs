// Notes as a person keeps them, for the server benchmarks: top-level notes of nine paragraphs each; a fifth of the
// notes share one of ten everyday titles ("Meeting notes", "Journal", ...), the rest have titles of their own; one
// paragraph in eight names a shared title and one in twenty names another note's own title, as a person refers to
// their notes. Made from a fixed seed, so that every run and every version of the server gets the same notes.

const VOCABULARY = (
  'meeting garden budget travel lisbon recipe basil tomato invoice draft chapter lecture review project ' +
  'deadline client design sketch piano lesson running route harbour museum ticket account letter summary ' +
  'kitchen window paint shelf server backup release figure method result theory sample archive history ' +
  'we should ask about the next week before friday and then after lunch maybe call again with notes'
).split(' ');

export const SHARED_TITLES = [
  'Meeting notes', 'Weekly review', 'Ideas', 'Reading list', 'Journal',
  'Groceries', 'To do', 'Call notes', 'Standup', 'Travel plans',
];

const PARAGRAPHS_PER_NOTE = 9;

export function make_notes({ prefix = 'BN', seed = 11 } = {}) {
  let state = seed;
  const rand = (n) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return Math.floor(state / 65536) % n;
  };
  const words = (n) => Array.from({ length: n }, () => VOCABULARY[rand(VOCABULARY.length)]).join(' ');
  let counter = 0;
  const next_id = () => `01${prefix}${String(++counter).padStart(24 - prefix.length, '0')}`;
  const own_titles = [];
  let notes = 0;

  const paragraph = () => {
    const roll = rand(40);
    const text = words(6 + rand(14));
    if (roll < 5) return `${text}, as in ${SHARED_TITLES[rand(SHARED_TITLES.length)]}`;
    if (roll < 7 && own_titles.length > 0) return `${text} (see ${own_titles[rand(own_titles.length)]})`;
    return `${text}.`;
  };

  // The ops that make `n` more blocks: whole notes of a title and nine paragraphs.
  const creates = (n) => {
    const ops = [];
    while (ops.length < n) {
      notes += 1;
      let title;
      if (rand(5) === 0) {
        title = SHARED_TITLES[rand(SHARED_TITLES.length)];
      } else {
        title = `${words(2 + rand(3))} ${notes}`;
        title = title[0].toUpperCase() + title.slice(1);
        own_titles.push(title);
      }
      const note = next_id();
      ops.push({ type: 'create', id: note, parent_id: null, order_key: `a${String(notes).padStart(7, '0')}`, text: title, entry_id: null });
      for (let i = 0; i < PARAGRAPHS_PER_NOTE && ops.length < n; i += 1) {
        const order_key = `a${String(i).padStart(2, '0')}`;
        ops.push({ type: 'create', id: next_id(), parent_id: note, order_key, text: paragraph(), entry_id: null });
      }
    }
    return ops;
  };

  // `n` paragraphs added under one note, as a paste or an import sends them.
  const paragraphs_under = (parent, n) =>
    Array.from({ length: n }, (_, i) => ({
      type: 'create',
      id: next_id(),
      parent_id: parent,
      order_key: `b${String(i).padStart(6, '0')}`,
      text: paragraph(),
      entry_id: null,
    }));

  return { creates, paragraphs_under };
}
