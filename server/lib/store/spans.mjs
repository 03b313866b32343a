// The link spans: this server's reading of links, a suggested span wherever a line names another note by its title,
// with the notes it may link to; the person accepts (links) or rejects each. The notes by title are kept in memory
// from one write to the next.
import { InputError, StoreArea, new_id } from './common.mjs';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS spans (
  id TEXT PRIMARY KEY,
  block_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  "end" INTEGER NOT NULL,
  quote TEXT NOT NULL,
  status TEXT NOT NULL,
  target_id TEXT,
  confidence REAL,
  candidates TEXT NOT NULL,
  decided INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS spans_by_block ON spans (block_id);
`;

// The spans of live blocks still to show (linked and suggested ones, and those that found nothing), as one JSON
// text made by SQLite: a large store has tens of thousands.
export const SPANS_JSON = `SELECT json_group_array(json_object('id', id, 'block_id', block_id, 'start', start, 'end', "end",
    'quote', quote, 'status', status, 'target_id', target_id, 'confidence', confidence,
    'candidates', json(candidates), 'decided', json(CASE WHEN decided = 1 THEN 'true' ELSE 'false' END)))
  FROM (SELECT s.* FROM spans s JOIN blocks b ON b.id = s.block_id
        WHERE b.deleted_at IS NULL AND s.status <> 'rejected' ORDER BY s.block_id, s.start)`;

// The titles the link reading looks for, in characters.
const MIN_TITLE = 3;
const MAX_TITLE = 200;
// The notes a suggested link offers at most: the newest of those with the title it names. The panel shows one
// row per candidate, so a person picks among a few; a title shared by thousands of notes must not make every
// line naming it list them all.
export const MAX_LINK_CANDIDATES = 5;

function first_line(text) {
  const end = text.indexOf('\n');
  return end < 0 ? text : text.slice(0, end);
}

const FIRST_WORD = /^[\p{L}\p{N}_]+/u;

const WORD_CHAR = /^[\p{L}\p{N}_]$/u;

// Pieces of text are compared by a 32-bit polynomial hash of their UTF-16 code units first, and by their text only
// when the hashes agree: a line is read without cutting a string out of it at every place a title might begin.
const HASH_BASE = 0x01000193;
const HASH_POWERS = new Int32Array(MAX_TITLE + 1);
HASH_POWERS[0] = 1;
for (let i = 1; i <= MAX_TITLE; i += 1) HASH_POWERS[i] = Math.imul(HASH_POWERS[i - 1], HASH_BASE);

function hash_of(text) {
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, HASH_BASE) + text.charCodeAt(i)) | 0;
  return h;
}

// The hash of the line's text from `start` to `end`, from the hashes of its beginnings (`prefix[i]`, of its first i
// code units).
function hash_between(prefix, start, end) {
  return (prefix[end] - Math.imul(prefix[start], HASH_POWERS[end - start])) | 0;
}

// The words of a line, found in one pass: `starts` and `stops` of each run of letters, digits and underscores,
// `ends`, 1 where a title may end (not inside a word: whole words only), and `prefix`, the hashes of the line's
// beginnings. Reused from line to line, since lines are read one at a time; ASCII is classed by its code, anything
// else by WORD_CHAR.
const line_words = {
  starts: new Int32Array(256),
  stops: new Int32Array(256),
  ends: new Uint8Array(1024),
  prefix: new Int32Array(1024),
  count: 0,
};

function read_words(text) {
  const w = line_words;
  if (w.ends.length < text.length + 1) {
    const size = Math.max(text.length + 1, w.ends.length * 2);
    w.ends = new Uint8Array(size);
    w.prefix = new Int32Array(size);
  }
  const prefix = w.prefix;
  let h = 0;
  for (let i = 0; i < text.length; i += 1) {
    h = (Math.imul(h, HASH_BASE) + text.charCodeAt(i)) | 0;
    prefix[i + 1] = h;
  }
  let count = 0;
  let start = -1;
  let i = 0;
  while (i <= text.length) {
    let word = false;
    let width = 1;
    if (i < text.length) {
      const c = text.charCodeAt(i);
      if (c < 0x80) {
        word = (c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39) || c === 0x5f || (c >= 0x41 && c <= 0x5a);
      } else {
        const point = text.codePointAt(i);
        width = point > 0xffff ? 2 : 1;
        word = WORD_CHAR.test(String.fromCodePoint(point));
      }
    }
    w.ends[i] = word ? 0 : 1;
    if (width === 2) w.ends[i + 1] = word ? 0 : 1;
    if (word && start < 0) start = i;
    if (!word && start >= 0) {
      if (count === w.starts.length) {
        const [starts, stops] = [new Int32Array(count * 2), new Int32Array(count * 2)];
        starts.set(w.starts);
        stops.set(w.stops);
        Object.assign(w, { starts, stops });
      }
      w.starts[count] = start;
      w.stops[count] = i;
      count += 1;
      start = -1;
    }
    i += width;
  }
  w.count = count;
  return w;
}

// A note's title as the link reading compares it (its first line, trimmed, lower case) and the title's first word,
// or null when it is too short or too long to be looked for.
function title_of(text) {
  const title = first_line(text).trim().toLowerCase();
  const first = FIRST_WORD.exec(title);
  if (!first || title.length < MIN_TITLE || title.length > MAX_TITLE) return null;
  return { title, word: first[0] };
}

// The live notes by title, for the link reading, kept from one write to the next: by the hash of a title's first
// word, the titles starting with such a word by length (shortest first, as a line holds them), and each title's
// notes newest first ({id, at}, by creation time, then id); beside them, how many titles have each hash. A line is
// read word by word, and at each word only one lookup per length of the titles starting with it, however many
// notes share that first word; a title's text is cut out of the line only where the line's hash there is a title's.
class NoteTitles {
  constructor(rows) {
    this.by_word = new Map(); // hash of the word -> [[length, Map(title -> notes)]], shortest first
    this.hashes = new Map(); // hash of a title -> how many titles have it
    // Rows come newest first: each is added at the end of its title's notes.
    for (const row of rows) this.add(row.id, row.text, row.created_at, true);
  }

  // The titles whose first word has the hash `word`, by length: [[length, Map(title -> notes)]], or null.
  lengths(word) {
    return this.by_word.get(word) ?? null;
  }

  // Whether some title has this hash.
  may_be_title(hash) {
    return this.hashes.has(hash);
  }

  add(id, text, at, last = false) {
    const key = title_of(text);
    if (!key) return;
    const word = hash_of(key.word);
    let lengths = this.by_word.get(word);
    if (!lengths) this.by_word.set(word, (lengths = []));
    let entry = lengths.find(([length]) => length === key.title.length);
    if (!entry) {
      entry = [key.title.length, new Map()];
      lengths.push(entry);
      lengths.sort((a, b) => a[0] - b[0]);
    }
    let notes = entry[1].get(key.title);
    if (!notes) {
      entry[1].set(key.title, (notes = []));
      const hash = hash_of(key.title);
      this.hashes.set(hash, (this.hashes.get(hash) ?? 0) + 1);
    }
    if (last) {
      notes.push({ id, at });
      return;
    }
    let i = 0;
    while (i < notes.length && (notes[i].at > at || (notes[i].at === at && notes[i].id > id))) i += 1;
    notes.splice(i, 0, { id, at });
  }

  remove(id, text) {
    const key = title_of(text);
    if (!key) return;
    const word = hash_of(key.word);
    const lengths = this.by_word.get(word);
    const entry = lengths?.find(([length]) => length === key.title.length);
    const notes = entry?.[1].get(key.title);
    const at = notes ? notes.findIndex((note) => note.id === id) : -1;
    if (at < 0) return;
    notes.splice(at, 1);
    if (notes.length > 0) return;
    entry[1].delete(key.title);
    const hash = hash_of(key.title);
    const left = this.hashes.get(hash) - 1;
    if (left > 0) this.hashes.set(hash, left);
    else this.hashes.delete(hash);
    if (entry[1].size > 0) return;
    lengths.splice(lengths.indexOf(entry), 1);
    if (lengths.length === 0) this.by_word.delete(word);
  }
}

function public_span(row) {
  return {
    id: row.id,
    block_id: row.block_id,
    start: row.start,
    end: row.end,
    quote: row.quote,
    status: row.status,
    target_id: row.target_id,
    confidence: row.confidence,
    candidates: JSON.parse(row.candidates),
    decided: row.decided === 1,
  };
}

export class LinkSpans extends StoreArea {
  // The notes by title (NoteTitles), made when first needed and kept in step by the writes that change a note;
  // null until then, and again after a write that failed or changed notes in ways not followed here.
  #titles = null;
  #titles_changed = false;

  constructor(store) {
    super(store, SCHEMA, (db) => ({
      span: db.prepare('SELECT * FROM spans WHERE id = ?'),
      // Newest first, so that each title's notes are listed in the order its spans offer them.
      note_titles: db.prepare(
        `SELECT id, substr(text, 1, ${MAX_TITLE + 1}) AS text, created_at FROM blocks
         WHERE parent_id IS NULL AND deleted_at IS NULL ORDER BY created_at DESC, id DESC`,
      ),
      crowded_spans: db
        .prepare('SELECT DISTINCT block_id FROM spans WHERE decided = 0 AND json_array_length(candidates) > ?')
        .pluck(),
      live_text: db.prepare('SELECT id, parent_id, text FROM blocks WHERE id = ? AND deleted_at IS NULL'),
      trim_candidates: db.prepare(
        `UPDATE spans SET candidates =
           (SELECT json_group_array(json(value)) FROM (SELECT value FROM json_each(spans.candidates) LIMIT ?))
         WHERE decided = 0 AND json_array_length(candidates) > ?`,
      ),
      delete_open_spans: db.prepare('DELETE FROM spans WHERE block_id = ? AND decided = 0'),
      decided_quotes: db.prepare('SELECT quote FROM spans WHERE block_id = ? AND decided = 1'),
      // An offered span: suggested, no target yet.
      insert_span: db.prepare(
        `INSERT INTO spans (id, block_id, start, "end", quote, status, target_id, confidence, candidates, decided)
         VALUES (?, ?, ?, ?, ?, 'suggested', NULL, NULL, ?, 0)`,
      ),
      decide_span: db.prepare('UPDATE spans SET status = ?, target_id = ?, decided = 1 WHERE id = ?'),
    }));
  }

  /** A write begins: it has changed no note's title yet. */
  begin_write() {
    this.#titles_changed = false;
  }

  /**
   * A write ends. Inside a transaction of a caller's, which may still be rolled back after it, what the titles
   * learnt from it is forgotten.
   */
  end_write(nested) {
    if (nested && this.#titles_changed) this.#titles = null;
  }

  /** The notes by title are read again when next needed (after a write that failed or that they do not follow). */
  forget_titles() {
    this.#titles = null;
  }

  // A note's title as it was (text, or null for a note that was not one) and as it is now (null for none).
  retitle(id, before, after, at) {
    if (!this.#titles) return;
    this.#titles_changed = true;
    if (before !== null) this.#titles.remove(id, before);
    if (after !== null) this.#titles.add(id, after, at);
  }

  #note_titles() {
    this.#titles ??= new NoteTitles(this.q.note_titles.all());
    return this.#titles;
  }

  // This server's reading of links: a line that names another note by its title (its first line, whole words,
  // ignoring case) gets a suggested span over the first place it does. The candidates are the newest notes of that
  // title, at most MAX_LINK_CANDIDATES, each as likely as any note of the title: a title shared by many notes
  // offers the latest few, so that what is kept and sent grows with the notes, not with their square. The spans
  // of each of `blocks` ({id, parent_id, text}) are read again (those in `fresh`, made in this write, have none yet); decided ones stay, and a quote once decided in a
  // block is not offered there again.
  offer(blocks, fresh = new Set()) {
    if (blocks.length === 0) return;
    const titles = this.#note_titles();
    for (const block of blocks) {
      // A block made in this write has no spans yet, offered or decided.
      const is_fresh = fresh.has(block.id);
      if (!is_fresh) this.q.delete_open_spans.run(block.id);
      if (titles.by_word.size === 0) continue;
      const lower = block.text.toLowerCase();
      // Lower-casing that changes lengths would move the offsets: such a line is not read.
      if (lower.length !== block.text.length) continue;
      const decided = is_fresh ? null : new Set(this.q.decided_quotes.all(block.id).map((r) => r.quote.toLowerCase()));
      // A note is among the notes of its own title, and no candidate of its own.
      const own = block.parent_id === null ? title_of(block.text)?.title : undefined;
      let offered = null;
      const words = read_words(lower);
      const prefix = words.prefix;
      for (let n = 0; n < words.count; n += 1) {
        const start = words.starts[n];
        const lengths = titles.lengths(hash_between(prefix, start, words.stops[n]));
        if (lengths === null) continue;
        for (let k = 0; k < lengths.length; k += 1) {
          const end = start + lengths[k][0];
          if (end > lower.length) break;
          if (words.ends[end] === 0 || !titles.may_be_title(hash_between(prefix, start, end))) continue;
          const named = lengths[k][1];
          const title = lower.slice(start, end);
          const notes = named.get(title);
          if (!notes || offered?.has(title) || decided?.has(title)) continue;
          const others = title === own ? notes.length - 1 : notes.length;
          if (others === 0) continue;
          const candidates = [];
          for (let i = 0; i < notes.length && candidates.length < MAX_LINK_CANDIDATES; i += 1) {
            if (notes[i].id !== block.id) candidates.push({ block_id: notes[i].id, p: Math.round(1000 / others) / 1000 });
          }
          (offered ??= new Set()).add(title);
          const quote = block.text.slice(start, end);
          this.q.insert_span.run(new_id('sp_'), block.id, start, end, quote, JSON.stringify(candidates));
        }
      }
    }
  }

  // Spans offered before their candidates were capped list every note of their title: they are read again once.
  trim_crowded() {
    const crowded = this.q.crowded_spans.all(MAX_LINK_CANDIDATES);
    if (crowded.length === 0) return;
    this.store.write(() => {
      const blocks = crowded.map((id) => this.q.live_text.get(id)).filter((row) => row !== undefined);
      this.offer(blocks);
      // Those of deleted blocks keep their first candidates, in case the block comes back.
      this.q.trim_candidates.run(MAX_LINK_CANDIDATES, MAX_LINK_CANDIDATES);
    });
  }

  // Settles a span: accepted, it links to `target_id`; rejected, it is kept as rejected and no longer shown.
  decide_span(id, action, target_id) {
    return this.store.write(() => {
      const row = this.q.span.get(id);
      if (!row) throw new InputError(`no span ${id}`, 404);
      this.store.blocks.live(row.block_id);
      if (action === 'accept') {
        this.store.blocks.live(target_id, 'target block');
        this.q.decide_span.run('linked', target_id, id);
      } else {
        this.q.decide_span.run('rejected', null, id);
      }
      return public_span(this.q.span.get(id));
    });
  }
}
