// The notes store: blocks, their change history and files, in one SQLite file.
// Every write runs in a transaction; every statement is parameterised.
import Database from 'better-sqlite3';
import crypto from 'node:crypto';
import { EventLog, PERSON } from './event_log.mjs';
import { StateThread } from './state_thread.mjs';

export class InputError extends Error {
  constructor(message, status = 400) {
    super(message);
    this.status = status;
  }
}

// Ids the page makes are ULIDs; plugin homes begin "bh_". Anything that is not a
// short run of these characters cannot be an id of ours.
export const ID_RE = /^[A-Za-z0-9_-]{1,128}$/;
const MAX_TEXT = 1_000_000;
const MAX_ORDER_KEY = 256;
const SESSION_GAP_MS = 30 * 60 * 1000;
const EDIT_MERGE_MS = 60 * 1000;
// The state's blocks are read a page at a time, each page's JSON about STATE_PAGE_CHARS characters long: text that
// size is made and dropped in the engine's young memory, which serves page after page, whereas larger pages each
// take fresh memory, and touching fresh memory is most of what a large answer costs. The first page holds
// STATE_PAGE_FIRST blocks, each next one as many as the last page's blocks suggest.
const STATE_PAGE_CHARS = 64 * 1024;
const STATE_PAGE_FIRST = 100;
const STATE_PAGE_MAX = 2000;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS blocks (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  order_key TEXT NOT NULL,
  text TEXT NOT NULL,
  entry_id TEXT,
  made_by TEXT,
  made_by_label TEXT,
  session_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  deleted_with TEXT,
  seq INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS blocks_by_seq ON blocks (seq);
CREATE INDEX IF NOT EXISTS blocks_by_parent ON blocks (parent_id);
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  block_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at INTEGER NOT NULL,
  until INTEGER NOT NULL,
  text TEXT,
  from_id TEXT,
  to_id TEXT,
  note TEXT
);
CREATE INDEX IF NOT EXISTS history_by_block ON history (block_id, id);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
  block_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (block_id, asset_id)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('local', 'synced')),
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER,
  synced_at INTEGER,
  request TEXT UNIQUE,
  settings TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS file_reps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT,
  plugin_id TEXT,
  status TEXT NOT NULL,
  error TEXT,
  text TEXT,
  data TEXT
);
CREATE INDEX IF NOT EXISTS file_reps_by_file ON file_reps (file_id, id);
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
CREATE TABLE IF NOT EXISTS sign_in_completions (
  id INTEGER PRIMARY KEY,
  code TEXT,
  state TEXT,
  received_at INTEGER NOT NULL
);
`;

// The full-text index of live blocks' text. It holds no copy of the text (the blocks table is its content) and the
// triggers keep it in step with every write in the same transaction: a block enters when it is made or undeleted,
// changes with its text and leaves when it is deleted.
// The index of the blocks' text. Edits and deletions reach it through triggers; new blocks are added by the store
// once per write, in the same transaction (see #index_created): a trigger per new row costs each row a flush of the
// index's pending terms, which made a batch of creates several times slower.
const SEARCH_INDEX = `
CREATE VIRTUAL TABLE blocks_fts USING fts5(text, content='blocks', content_rowid='rowid',
  tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER blocks_fts_update AFTER UPDATE OF text, deleted_at ON blocks
  WHEN old.text IS NOT new.text OR (old.deleted_at IS NULL) <> (new.deleted_at IS NULL) BEGIN
  INSERT INTO blocks_fts (blocks_fts, rowid, text) SELECT 'delete', old.rowid, old.text WHERE old.deleted_at IS NULL;
  INSERT INTO blocks_fts (rowid, text) SELECT new.rowid, new.text WHERE new.deleted_at IS NULL;
END;
CREATE TRIGGER blocks_fts_delete AFTER DELETE ON blocks WHEN old.deleted_at IS NULL BEGIN
  INSERT INTO blocks_fts (blocks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
INSERT INTO blocks_fts (rowid, text) SELECT rowid, text FROM blocks WHERE deleted_at IS NULL;
`;

const BLOCK_COLUMNS =
  'id, parent_id, order_key, text, entry_id, made_by, made_by_label, session_id, created_at, updated_at, deleted_at, deleted_with, seq';

// The public form of a block, built by SQLite itself: for large answers this is much
// faster than making an object per row. Must match public_block below.
const BLOCK_JSON = `json_object('id', id, 'text', text, 'parent_id', parent_id, 'order_key', order_key,
  'session_id', session_id, 'entry_id', entry_id, 'created_at', created_at, 'updated_at', updated_at,
  'author', COALESCE(made_by, 'user'), 'author_label', CASE WHEN made_by IS NULL THEN NULL ELSE made_by_label END,
  'made_by', made_by, 'made_by_label', made_by_label)`;

// The spans of live blocks still to show (linked and suggested ones, and those that found nothing), as one JSON
// text made by SQLite: a large store has tens of thousands.
const SPANS_JSON = `SELECT json_group_array(json_object('id', id, 'block_id', block_id, 'start', start, 'end', "end",
    'quote', quote, 'status', status, 'target_id', target_id, 'confidence', confidence,
    'candidates', json(candidates), 'decided', json(CASE WHEN decided = 1 THEN 'true' ELSE 'false' END)))
  FROM (SELECT s.* FROM spans s JOIN blocks b ON b.id = s.block_id
        WHERE b.deleted_at IS NULL AND s.status <> 'rejected' ORDER BY s.block_id, s.start)`;

// The state of a store's file as of one moment, on a read-only connection of its own: `begin()` takes the moment
// and answers the JSON around the blocks, `page()` the next page of live blocks' JSON text (null after the last),
// `spans()` the link spans' JSON text as of the moment, `end()` lets the moment go; the connection can take another
// moment after it. `spans_now()` reads the spans outside a moment. Used by the state's thread.
export class StateSnapshot {
  constructor(file) {
    const db = new Database(file, { readonly: true, fileMustExist: true });
    // The state is read once through the table: pages kept for later would be fresh memory touched for nothing.
    db.pragma('cache_size = -128');
    this.db = db;
    this.q = {
      seq: db.prepare("SELECT value FROM meta WHERE key = 'seq'").pluck(),
      files: db.prepare('SELECT * FROM files'),
      attachments: db.prepare(
        `SELECT a.block_id, a.asset_id FROM attachments a JOIN blocks b ON b.id = a.block_id
         WHERE b.deleted_at IS NULL ORDER BY a.block_id, a.position`,
      ),
      spans: db.prepare(SPANS_JSON).pluck(),
      // SQLite writes the JSON and joins a page of it, handed over as one text: no text per block is made here.
      // The join takes the rows in the order the inner query gives them (rowid), without sorting them again.
      page: db.prepare(
        `SELECT count(*) AS n, max(r) AS r, group_concat(j, ',') AS j
         FROM (SELECT rowid AS r, ${BLOCK_JSON} AS j FROM blocks WHERE rowid > ? AND deleted_at IS NULL
               ORDER BY rowid LIMIT ?)`,
      ),
    };
    this.done = true;
  }

  begin() {
    this.db.exec('BEGIN');
    try {
      const seq = Number(this.q.seq.get() ?? 0);
      const files = JSON.stringify(this.q.files.all().map(public_file));
      const attachments = JSON.stringify(this.q.attachments.all());
      this.after = 0;
      this.size = STATE_PAGE_FIRST;
      this.done = false;
      this.spans_text = null;
      return { head: `{"seq":${seq},"blocks":[`, tail: `],"files":${files},"attachments":${attachments}` };
    } catch (err) {
      this.db.exec('ROLLBACK');
      throw err;
    }
  }

  page() {
    if (this.done) return null;
    const page = this.q.page.get(this.after, this.size);
    if (page.n < this.size) this.done = true;
    if (page.n === 0) return null;
    this.after = page.r;
    this.size = Math.max(1, Math.min(STATE_PAGE_MAX, Math.floor((this.size * STATE_PAGE_CHARS) / page.j.length)));
    return page.j;
  }

  spans() {
    this.spans_text ??= this.q.spans.get();
    return this.spans_text;
  }

  spans_now() {
    return this.q.spans.get();
  }

  end() {
    this.done = true;
    this.spans_text = null;
    if (this.db.inTransaction) this.db.exec('COMMIT');
  }

  close() {
    this.db.close();
  }
}

// Facts about blocks and things, and the things themselves (people, works, concepts: entities without a block).
const FACTS_SCHEMA = `
CREATE TABLE IF NOT EXISTS facts (
  id TEXT PRIMARY KEY,
  entity TEXT NOT NULL,
  attribute TEXT NOT NULL,
  value TEXT,
  ref TEXT,
  source TEXT NOT NULL,
  confidence REAL,
  anchor TEXT,
  created_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX IF NOT EXISTS facts_by_entity ON facts (entity, attribute) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_by_attribute ON facts (attribute) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_by_ref ON facts (ref) WHERE ref IS NOT NULL AND ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_ended ON facts (entity, ended_at) WHERE ended_at IS NOT NULL;
-- Facts set aside while their writer is off (a plugin turned off): ended, and brought back when it is on again.
-- \`after\` is the last fact's rowid when they were set aside; anything said later on the same entity and attribute wins.
CREATE TABLE IF NOT EXISTS facts_set_aside (
  owner TEXT NOT NULL,
  fact TEXT NOT NULL,
  after INTEGER NOT NULL,
  PRIMARY KEY (owner, fact)
);
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT,
  merged_into TEXT,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS entities_by_kind ON entities (kind);
CREATE TABLE IF NOT EXISTS saved_views (
  id TEXT PRIMARY KEY,
  intent TEXT NOT NULL,
  type TEXT NOT NULL,
  spec TEXT NOT NULL,
  page TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
`;

function parse_json(text) {
  if (text === null || text === undefined) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function public_fact(row) {
  return {
    id: row.id,
    entity: row.entity,
    attribute: row.attribute,
    value: parse_json(row.value),
    ref: row.ref ?? null,
    source: row.source,
    confidence: row.confidence ?? null,
    anchor: parse_json(row.anchor),
    createdAt: row.created_at,
    endedAt: row.ended_at ?? null,
  };
}

/** Text as search compares it: lower case, without accents. */
function search_fold(text) {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function public_view(row) {
  return {
    id: row.id,
    intent: row.intent,
    type: row.type,
    spec: parse_json(row.spec),
    page: parse_json(row.page),
    created_at: row.created_at,
  };
}

function public_entity(row) {
  return {
    id: row.id,
    kind: row.kind,
    label: row.label,
    mergedInto: row.merged_into,
    deleted: row.deleted_at !== null,
  };
}

// Random bytes for ids, taken from the system's source a few thousand at a time: asking it for 16 bytes per id was
// a tenth of a large batch's time.
const id_random = { bytes: Buffer.alloc(4096), used: 4096 };

export function new_id(prefix = '') {
  // 26 characters of Crockford base 32 from the clock and randomness, like the page's ids.
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let time = Date.now();
  let out = '';
  for (let i = 0; i < 10; i += 1) {
    out = alphabet[time % 32] + out;
    time = Math.floor(time / 32);
  }
  if (id_random.used + 16 > id_random.bytes.length) {
    crypto.randomFillSync(id_random.bytes);
    id_random.used = 0;
  }
  const bytes = id_random.bytes;
  for (let i = id_random.used; i < id_random.used + 16; i += 1) out += alphabet[bytes[i] % 32];
  id_random.used += 16;
  return prefix + out;
}

function public_block(row) {
  return {
    id: row.id,
    text: row.text,
    parent_id: row.parent_id,
    order_key: row.order_key,
    session_id: row.session_id,
    entry_id: row.entry_id,
    created_at: row.created_at,
    updated_at: row.updated_at,
    author: row.made_by ? row.made_by : 'user',
    author_label: row.made_by ? row.made_by_label : null,
    made_by: row.made_by,
    made_by_label: row.made_by_label,
  };
}

function public_file(row) {
  return { id: row.id, name: row.name, mime: row.mime, size: row.size, created_at: row.created_at };
}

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

function public_rep(row) {
  return {
    id: String(row.id),
    kind: row.kind,
    title: row.title,
    plugin_id: row.plugin_id,
    status: row.status,
    error: row.error,
    text: row.text,
    data: row.data === null ? null : JSON.parse(row.data),
  };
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

// The SQL condition of one search filter over the blocks row `b`, with its parameters.
function filter_sql(f) {
  switch (f.kind) {
    case 'has_children':
      return ['EXISTS (SELECT 1 FROM blocks c WHERE c.parent_id = b.id AND c.deleted_at IS NULL)', []];
    case 'has_files':
      return ['EXISTS (SELECT 1 FROM attachments a WHERE a.block_id = b.id)', []];
    case 'has_links':
      return ["EXISTS (SELECT 1 FROM spans s WHERE s.block_id = b.id AND s.status = 'linked')", []];
    case 'depth':
      if (f.depth === 0) return ['b.parent_id IS NULL', []];
      return [
        `b.id IN (WITH RECURSIVE d (id, depth) AS (
           SELECT id, 0 FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL
           UNION ALL SELECT c.id, d.depth + 1 FROM blocks c JOIN d ON c.parent_id = d.id
             WHERE c.deleted_at IS NULL AND d.depth < ?)
         SELECT id FROM d WHERE depth = ?)`,
        [f.depth, f.depth],
      ];
    case 'after':
      return ['b.created_at >= ?', [f.at]];
    case 'before':
      return ['b.created_at < ?', [f.at]];
    case 'question':
      return ["rtrim(b.text) LIKE '%?'", []];
    case 'by_me':
      return ['b.made_by IS NULL', []];
    case 'by_plugins':
      return ['b.made_by IS NOT NULL', []];
    case 'by_plugin':
      return ['b.made_by = ?', [f.plugin]];
    case 'under':
      return [
        `b.id IN (WITH RECURSIVE u (id) AS (
           SELECT id FROM blocks WHERE parent_id IN (SELECT value FROM json_each(?)) AND deleted_at IS NULL
           UNION ALL SELECT c.id FROM blocks c JOIN u ON c.parent_id = u.id WHERE c.deleted_at IS NULL)
         SELECT id FROM u)`,
        [JSON.stringify(f.roots)],
      ];
    case 'concept':
      return ['b.id IN (SELECT value FROM json_each(?))', [JSON.stringify(f.members)]];
    case 'attr':
      return ['b.id IN (SELECT entity FROM facts WHERE attribute = ? AND ended_at IS NULL)', [f.ident]];
    default:
      throw new InputError(`unknown filter ${f.kind}`);
  }
}

function history_entry(row) {
  return {
    kind: row.kind,
    hlc: String(row.id),
    text: row.text,
    at: row.at,
    until: row.until,
    from_id: row.from_id,
    to_id: row.to_id,
    other_id: null,
    detail: null,
    source: 'user',
    confidence: null,
    note: row.note,
  };
}

// Field checks shared by the ops. Each throws an InputError naming the field.
function need_id(value, what) {
  if (typeof value !== 'string' || !ID_RE.test(value)) throw new InputError(`${what} must be an id`);
  return value;
}
function need_parent(op) {
  if (!('parent_id' in op)) throw new InputError('parent_id is missing (null for a note)');
  if (op.parent_id === null) return null;
  return need_id(op.parent_id, 'parent_id');
}
function need_text(value, what = 'text') {
  if (typeof value !== 'string') throw new InputError(`${what} must be text`);
  if (value.length > MAX_TEXT) throw new InputError(`${what} is too long`, 413);
  return value;
}
function need_order_key(value) {
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_ORDER_KEY) {
    throw new InputError('order_key must be non-empty text');
  }
  return value;
}
function need_entry(value) {
  if (value === null || value === undefined) return null;
  return need_id(value, 'entry_id');
}

/** Who changes a block: the plugin that made it, else the person. */
const made_by = (row) => (row?.made_by ? `plugin:${row.made_by}` : PERSON);

export class Store {
  constructor(file) {
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('synchronous = FULL');
    this.db.pragma('foreign_keys = ON');
    this.db.exec(SCHEMA);
    // A store made before the search index gets it, filled from its live blocks, in one transaction.
    const indexed = this.db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'blocks_fts'").get();
    if (!indexed) this.db.transaction(() => this.db.exec(SEARCH_INDEX))();
    // A store made while new rows reached the index by a trigger: the store adds them itself now.
    this.db.exec('DROP TRIGGER IF EXISTS blocks_fts_insert');
    this.#prepare();
    const stored = this.q.get_meta.get('seq');
    this.current_seq = stored ? Number(stored.value) : 0;
    this.session = { id: null, last: 0 };
    this.statements = new Map();
    // Moved only by the test mode's clock control, so that a test can make edits minutes apart. The stores of one
    // device's spaces share it.
    this.clock = { offset: 0 };
    this.#open_facts();
    this.events = new EventLog(this.db);
    this.#trim_crowded_spans();
  }

  get clock_offset() {
    return this.clock.offset;
  }

  set clock_offset(value) {
    this.clock.offset = value;
  }

  now() {
    return Date.now() + this.clock.offset;
  }

  close() {
    this.#state_thread?.close();
    this.db.close();
  }

  #prepare() {
    const db = this.db;
    this.q = {
      get_meta: db.prepare('SELECT value FROM meta WHERE key = ?'),
      spaces: db.prepare('SELECT * FROM spaces ORDER BY created_at, id'),
      space: db.prepare('SELECT * FROM spaces WHERE id = ?'),
      space_by_request: db.prepare('SELECT * FROM spaces WHERE request = ?'),
      add_space: db.prepare(
        `INSERT INTO spaces (id, name, kind, created_at, request, settings)
         VALUES (@id, @name, @kind, @created_at, @request, @settings)`,
      ),
      update_space: db.prepare(
        `UPDATE spaces SET name = @name, kind = @kind, last_opened_at = @last_opened_at, synced_at = @synced_at,
         settings = @settings WHERE id = @id`,
      ),
      remove_space: db.prepare('DELETE FROM spaces WHERE id = ?'),
      set_meta: db.prepare(
        'INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value',
      ),
      block: db.prepare(`SELECT ${BLOCK_COLUMNS} FROM blocks WHERE id = ?`),
      // The first page of blocks whose text matches, best ranked first, the latest change first among equals. The
      // rank of each match is worked out once; only those ranked at least as high as the page's last are joined
      // to their blocks (when fewer match, all are).
      search_words: db
        .prepare(
          `WITH ranked AS MATERIALIZED (SELECT rowid AS r, rank AS k FROM blocks_fts WHERE blocks_fts MATCH @match)
           SELECT b.id FROM ranked JOIN blocks b ON b.rowid = ranked.r
           WHERE ranked.k <= IFNULL((SELECT k FROM ranked ORDER BY k LIMIT 1 OFFSET @limit - 1), 9e999)
             AND b.deleted_at IS NULL
           ORDER BY ranked.k, b.updated_at DESC LIMIT @limit`,
        )
        .pluck(),
      count_words: db.prepare('SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?').pluck(),
      since_json: db.prepare(
        `SELECT json_group_array(${BLOCK_JSON}) AS j FROM blocks WHERE seq > ? AND deleted_at IS NULL`,
      ),
      since_gone: db.prepare('SELECT id FROM blocks WHERE seq > ? AND deleted_at IS NOT NULL'),
      live_children: db.prepare('SELECT id FROM blocks WHERE parent_id = ? AND deleted_at IS NULL'),
      // A block whose id is taken already is left as it is (changes 0).
      insert_block: db.prepare(
        `INSERT INTO blocks (id, parent_id, order_key, text, entry_id, made_by, made_by_label, session_id,
           created_at, updated_at, deleted_at, deleted_with, seq)
         VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, NULL, NULL, ?) ON CONFLICT (id) DO NOTHING`,
      ),
      // The history of the blocks with these rowids, made in this write: each was created then, under its parent.
      add_created_history: db.prepare(
        `INSERT INTO history (block_id, kind, at, until, text, from_id, to_id, note)
         SELECT id, 'created', created_at, created_at, text, NULL, parent_id, NULL FROM blocks
         WHERE rowid IN (SELECT value FROM json_each(?)) ORDER BY rowid`,
      ),
      set_text: db.prepare('UPDATE blocks SET text = ?, updated_at = ?, seq = ? WHERE id = ?'),
      index_blocks: db.prepare(
        `INSERT INTO blocks_fts (rowid, text)
         SELECT rowid, text FROM blocks WHERE rowid IN (SELECT value FROM json_each(?)) AND deleted_at IS NULL`,
      ),
      set_place: db.prepare('UPDATE blocks SET parent_id = ?, order_key = ?, updated_at = ?, seq = ? WHERE id = ?'),
      set_deleted: db.prepare('UPDATE blocks SET deleted_at = ?, deleted_with = ?, seq = ? WHERE id = ?'),
      deleted_children: db.prepare(
        'SELECT id FROM blocks WHERE parent_id = ? AND deleted_with = ? AND deleted_at IS NOT NULL',
      ),
      undelete: db.prepare('UPDATE blocks SET deleted_at = NULL, deleted_with = NULL, seq = ? WHERE id = ?'),
      set_parent_only: db.prepare('UPDATE blocks SET parent_id = ? WHERE id = ?'),
      set_made_by: db.prepare('UPDATE blocks SET made_by = ?, made_by_label = ? WHERE id = ?'),
      set_mine: db.prepare('UPDATE blocks SET made_by = NULL, made_by_label = NULL, updated_at = ?, seq = ? WHERE id = ?'),
      add_history: db.prepare(
        `INSERT INTO history (block_id, kind, at, until, text, from_id, to_id, note)
         VALUES (@block_id, @kind, @at, @at, @text, @from_id, @to_id, @note)`,
      ),
      last_history: db.prepare('SELECT * FROM history WHERE block_id = ? ORDER BY id DESC LIMIT 1'),
      merge_history: db.prepare('UPDATE history SET text = ?, until = ? WHERE id = ?'),
      history: db.prepare('SELECT * FROM history WHERE block_id = ? ORDER BY id DESC LIMIT 500'),
      version: db.prepare('SELECT * FROM history WHERE id = ? AND block_id = ? AND text IS NOT NULL'),
      recent_changes: db.prepare(
        `SELECT h.*, b.text AS current_text, b.deleted_at AS block_deleted_at
         FROM history h LEFT JOIN blocks b ON b.id = h.block_id
         ORDER BY h.id DESC LIMIT ?`,
      ),
      trash: db.prepare(
        `SELECT id, text, deleted_at,
           (SELECT COUNT(*) FROM blocks c WHERE c.deleted_with = b.id AND c.id <> b.id) AS children
         FROM blocks b WHERE deleted_at IS NOT NULL AND deleted_with = id
         ORDER BY deleted_at DESC LIMIT 200`,
      ),
      file: db.prepare('SELECT * FROM files WHERE id = ?'),
      insert_file: db.prepare(
        'INSERT INTO files (id, name, mime, size, sha256, created_at) VALUES (@id, @name, @mime, @size, @sha256, @created_at)',
      ),
      files_named: db.prepare(
        `SELECT * FROM files WHERE instr(lower(name), lower(?)) > 0
         ORDER BY lower(name) = lower(?) DESC, created_at DESC LIMIT ?`,
      ),
      reps: db.prepare('SELECT * FROM file_reps WHERE file_id = ? ORDER BY id'),
      delete_reps: db.prepare('DELETE FROM file_reps WHERE file_id = ?'),
      insert_rep: db.prepare(
        `INSERT INTO file_reps (file_id, kind, title, plugin_id, status, error, text, data)
         VALUES (@file_id, @kind, @title, @plugin_id, @status, @error, @text, @data)`,
      ),
      live_holders: db.prepare(
        `SELECT a.block_id FROM attachments a JOIN blocks b ON b.id = a.block_id
         WHERE a.asset_id = ? AND b.deleted_at IS NULL`,
      ),
      replace_attachment: db.prepare('UPDATE attachments SET asset_id = ? WHERE block_id = ? AND asset_id = ?'),
      attachment: db.prepare('SELECT * FROM attachments WHERE block_id = ? AND asset_id = ?'),
      live_attachments: db.prepare(
        `SELECT a.block_id, a.asset_id FROM attachments a JOIN blocks b ON b.id = a.block_id
         WHERE b.deleted_at IS NULL ORDER BY a.block_id, a.position`,
      ),
      next_position: db.prepare('SELECT COALESCE(MAX(position), -1) + 1 AS p FROM attachments WHERE block_id = ?'),
      attach: db.prepare('INSERT INTO attachments (block_id, asset_id, position) VALUES (?, ?, ?)'),
      detach: db.prepare('DELETE FROM attachments WHERE block_id = ? AND asset_id = ?'),
      notes_titled: db.prepare(
        `SELECT id FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL
           AND lower(trim(substr(text, 1, instr(text || char(10), char(10)) - 1))) = lower(trim(?))`,
      ),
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
      get_setting: db.prepare('SELECT value FROM settings WHERE key = ?'),
      set_setting: db.prepare(
        'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value',
      ),
      delete_setting: db.prepare('DELETE FROM settings WHERE key = ?'),
      add_sign_in_completion: db.prepare('INSERT INTO sign_in_completions (code, state, received_at) VALUES (?, ?, ?)'),
      sign_in_completions: db.prepare('SELECT code, state, received_at FROM sign_in_completions ORDER BY id'),
    };
  }

  seq() {
    return this.current_seq;
  }

  #next_seq() {
    this.current_seq += 1;
    return this.current_seq;
  }

  // Runs one write as a transaction. The sequence counter lives in memory while the
  // transaction runs and is stored once at its end; a failed write leaves it as it was.
  #write(fn) {
    const start = this.current_seq;
    // Inside a transaction of a caller's, which may still be rolled back after this write.
    const nested = this.db.inTransaction;
    try {
      return this.db.transaction(() => {
        this.events.begin();
        this.#live_ids.clear();
        this.#fresh.clear();
        this.#titles_changed = false;
        const result = fn();
        this.#index_created();
        if (this.current_seq !== start) this.q.set_meta.run('seq', String(this.current_seq));
        if (nested && this.#titles_changed) this.#titles = null;
        return result;
      })();
    } catch (err) {
      this.current_seq = start;
      // The rows were rolled back with the write, and with them what the titles learnt from it.
      this.#unindexed = [];
      this.#titles = null;
      throw err;
    }
  }

  // Blocks made in this write and not in the search index yet, by rowid.
  #unindexed = [];
  // Ids known to be live blocks in this write: parents already checked and blocks made in it. Emptied by a delete.
  #live_ids = new Set();
  // Blocks made in this write: none has link spans yet.
  #fresh = new Set();
  // The live blocks a batch of ops made, rewrote or moved, by id, as they are now ({id, parent_id, text}): the
  // lines whose link spans are read again after it.
  #to_read = new Map();
  // The notes by title (NoteTitles), made when first needed and kept in step by the writes that change a note;
  // null until then, and again after a write that failed or changed notes in ways not followed here.
  #titles = null;
  #titles_changed = false;

  // A note's title as it was (text, or null for a note that was not one) and as it is now (null for none).
  #retitle(id, before, after, at) {
    if (!this.#titles) return;
    this.#titles_changed = true;
    if (before !== null) this.#titles.remove(id, before);
    if (after !== null) this.#titles.add(id, after, at);
  }

  #note_titles() {
    this.#titles ??= new NoteTitles(this.q.note_titles.all());
    return this.#titles;
  }
  // Who the change being written is by, when not the person or the block's maker (a plugin making its own block).
  #acting = null;

  // Adds the blocks made since the last call to the search index, their history and their events, one statement
  // each (a statement per block costs a batch of creates several times as much). Runs before anything may change
  // or delete one of them (their triggers take the old text out of the index), before any other change is
  // recorded, and at the end of each write.
  #index_created() {
    if (this.#unindexed.length === 0) return;
    const rowids = JSON.stringify(this.#unindexed);
    const count = this.#unindexed.length;
    this.#unindexed = [];
    this.q.index_blocks.run(rowids);
    this.q.add_created_history.run(rowids);
    this.events.record_created(rowids, count, this.#acting ?? PERSON);
  }

  #session(now) {
    if (!this.session.id || now - this.session.last > SESSION_GAP_MS) this.session.id = new_id('s_');
    this.session.last = now;
    return this.session.id;
  }

  #live(id, what = 'block') {
    const row = this.q.block.get(id);
    if (!row || row.deleted_at !== null) throw new InputError(`no ${what} ${id}`, 404);
    return row;
  }

  #block_event(name, entity, at, origin, value) {
    this.#index_created();
    this.events.record({ at, origin, name, entity, value });
  }

  #fact_event(name, row, at, origin, value) {
    this.#index_created();
    this.events.record({ at, origin, name, entity: row.entity, attribute: row.attribute, value });
  }

  #history(block_id, kind, at, fields = {}) {
    this.q.add_history.run({
      block_id,
      kind,
      at,
      text: fields.text ?? null,
      from_id: fields.from_id ?? null,
      to_id: fields.to_id ?? null,
      note: fields.note ?? null,
    });
  }

  // The state as of one point in time, read off the event loop by a thread of this store's own (see
  // state_thread.mjs) on its own connection, so that the blocks are sent a page at a time while writes go on and
  // no read of them holds up other requests: `head` and `tail` as JSON text around `pages()`, the live blocks' JSON
  // as UTF-8 bytes, a page at a time in table order, each page's blocks joined by commas (the pages are to be
  // joined by commas too). `at_start` runs at the moment the state is taken, while this thread waits and so
  // writes nothing, so that what it reads from this store agrees with it; it gives the text to follow the files and
  // attachments, or a function that makes that text of the link spans' JSON as of the same moment (read by the
  // thread after the last page). `tail` is to be read after the last page. `close()` must follow, also when not
  // every page was read.
  // `sent(page)` gives a page's memory back once the socket has taken it.
  async state_reader(at_start = () => '') {
    return this.#state().open(at_start);
  }

  // Starts the state's thread ahead of the first state: its start costs as much CPU time as a whole state.
  prepare_state() {
    this.#state().prepare();
  }

  #state() {
    this.#state_thread ??= new StateThread(this.db.name);
    return this.#state_thread;
  }

  #state_thread = null;

  // The blocks changed after `since` as JSON text; `blocks` is null when that sequence is not one of ours.
  since_json(since) {
    const read = this.db.transaction(() => {
      const seq = this.seq();
      if (since > seq) return `{"seq":${seq},"blocks":null,"gone":[]}`;
      const blocks = this.q.since_json.get(since).j;
      const gone = JSON.stringify(this.q.since_gone.all(since).map((row) => row.id));
      return `{"seq":${seq},"blocks":${blocks},"gone":${gone}}`;
    });
    return read();
  }

  // Applies a batch of ops all or nothing. Returns the created blocks' server fields.
  apply_ops(ops) {
    if (!Array.isArray(ops)) throw new InputError('ops must be a list');
    if (ops.length > 10_000) throw new InputError('too many ops in one batch', 413);
    return this.#write(() => {
      const now = this.now();
      const created = [];
      let changed = false;
      this.#to_read.clear();
      ops.forEach((op, index) => {
        try {
          const result = this.#apply_one(op, now);
          if (result.created) created.push(result.created);
          if (result.changed) changed = true;
        } catch (err) {
          if (err instanceof InputError) err.message = `op ${index}: ${err.message}`;
          throw err;
        }
      });
      if (changed) this.#offer_spans([...this.#to_read.values()]);
      return { created, changed };
    });
  }

  #apply_one(op, now) {
    if (op === null || typeof op !== 'object' || Array.isArray(op)) throw new InputError('an op must be an object');
    const id = need_id(op.id, 'id');
    if (op.type !== 'create') this.#index_created();
    switch (op.type) {
      case 'create':
        return this.#create(id, op, now);
      case 'update':
        return this.#update(id, op, now);
      case 'move':
        return this.#move(id, op, now);
      case 'delete':
        return this.#delete(id, now);
      default:
        throw new InputError(typeof op.type === 'string' ? `unknown op type "${op.type.slice(0, 40)}"` : 'type is missing');
    }
  }

  #create(id, op, now) {
    const parent_id = need_parent(op);
    const order_key = need_order_key(op.order_key);
    const text = need_text(op.text);
    const entry_id = need_entry(op.entry_id);
    if (parent_id === id) throw new InputError(`no parent ${id}`, 404);
    const seq = this.#next_seq();
    const session_id = this.#session(now);
    const { changes, lastInsertRowid } = this.q.insert_block.run(id, parent_id, order_key, text, entry_id, session_id, now, now, seq);
    if (changes === 0) {
      // Ids are ULIDs made by the page, so a known id is a batch sent again after its
      // answer was lost. The create was applied then, and later ops may have changed
      // the block since: apply nothing and answer as the first time.
      this.current_seq -= 1;
      const existing = this.q.block.get(id);
      return { created: { id, session_id: existing.session_id, created_at: existing.created_at }, changed: false };
    }
    // Checked after the insert, which a missing parent rolls back with the whole write.
    if (parent_id !== null && !this.#live_ids.has(parent_id)) {
      this.#live(parent_id, 'parent');
      this.#live_ids.add(parent_id);
    }
    this.#live_ids.add(id);
    this.#fresh.add(id);
    this.#to_read.set(id, { id, parent_id, text });
    if (parent_id === null) this.#retitle(id, null, text, now);
    // Its search index entry, history and event follow with those of the other blocks made in this write.
    this.#unindexed.push(Number(lastInsertRowid));
    return { created: { id, session_id, created_at: now }, changed: true };
  }

  #update(id, op, now) {
    const text = need_text(op.text);
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    // Typing that reaches us after another client deleted the block changes nothing.
    if (row.deleted_at !== null || row.text === text) return { changed: false };
    const seq = this.#next_seq();
    this.q.set_text.run(text, now, seq, id);
    this.#to_read.set(id, { id, parent_id: row.parent_id, text });
    if (row.parent_id === null) this.#retitle(id, row.text, text, row.created_at);
    // Words typed into a plugin's block are the person's: the plugin's own rewrites come through update_plugin_block.
    this.#block_event('block.updated', id, now, this.#acting ?? PERSON, text);
    const last = this.q.last_history.get(id);
    if (last && (last.kind === 'edited' || last.kind === 'created') && now - last.until <= EDIT_MERGE_MS) {
      this.q.merge_history.run(text, now, last.id);
    } else {
      this.#history(id, 'edited', now, { text });
    }
    return { changed: true };
  }

  #move(id, op, now) {
    const parent_id = need_parent(op);
    const order_key = need_order_key(op.order_key);
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    if (row.deleted_at !== null) return { changed: false };
    if (parent_id !== null) {
      this.#live(parent_id, 'parent');
      // The new parent may not lie inside the block itself.
      let cursor = parent_id;
      const seen = new Set();
      while (cursor !== null && !seen.has(cursor)) {
        if (cursor === id) throw new InputError('a block cannot move inside itself');
        seen.add(cursor);
        cursor = this.q.block.get(cursor)?.parent_id ?? null;
      }
    }
    if (row.parent_id === parent_id && row.order_key === order_key) return { changed: false };
    const seq = this.#next_seq();
    this.q.set_place.run(parent_id, order_key, now, seq, id);
    this.#to_read.set(id, { id, parent_id, text: row.text });
    if ((row.parent_id === null) !== (parent_id === null)) {
      this.#retitle(id, row.parent_id === null ? row.text : null, parent_id === null ? row.text : null, row.created_at);
    }
    if (row.parent_id !== parent_id) this.#history(id, 'moved', now, { from_id: row.parent_id, to_id: parent_id });
    this.#block_event('block.moved', id, now, made_by(row), parent_id);
    return { changed: true };
  }

  #delete(id, now) {
    this.#live_ids.clear();
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    if (row.deleted_at !== null) return { changed: false };
    if (row.parent_id === null) this.#retitle(id, row.text, null, row.created_at);
    const stack = [id];
    while (stack.length > 0) {
      const current = stack.pop();
      for (const child of this.q.live_children.all(current)) stack.push(child.id);
      this.q.set_deleted.run(now, id, this.#next_seq(), current);
      this.#to_read.delete(current);
      this.#history(current, 'deleted', now);
      this.#block_event('block.deleted', current, now, made_by(current === id ? row : this.q.block.get(current)), null);
    }
    return { changed: true };
  }

  restore(id, hlc) {
    if (typeof hlc !== 'string' || !/^\d{1,15}$/.test(hlc)) throw new InputError('hlc must be a version of the block');
    return this.#write(() => {
      const now = this.now();
      this.#live(id);
      this.#titles = null;
      const version = this.q.version.get(Number(hlc), id);
      if (!version) throw new InputError(`block ${id} has no version ${hlc}`, 404);
      const seq = this.#next_seq();
      this.q.set_text.run(version.text, now, seq, id);
      this.#history(id, 'restored', now, { text: version.text });
      this.#block_event('block.restored', id, now, PERSON, version.text);
      return { block: public_block(this.q.block.get(id)) };
    });
  }

  undelete(id) {
    return this.#write(() => {
      const now = this.now();
      const row = this.q.block.get(id);
      if (!row) throw new InputError(`no block ${id}`, 404);
      if (row.deleted_at === null) return { blocks: [] };
      this.#titles = null;
      // The block comes back with the part of its subtree that went with it in the same delete.
      const group = [row];
      for (let i = 0; i < group.length; i += 1) {
        group.push(...this.q.deleted_children.all(group[i].id, row.deleted_with));
      }
      for (const member of group) {
        this.q.undelete.run(this.#next_seq(), member.id);
        this.#history(member.id, 'undeleted', now);
        this.#block_event('block.undeleted', member.id, now, PERSON, null);
      }
      // A block whose parent is still deleted comes back as a note of its own, so it stays visible.
      if (row.parent_id !== null) {
        const parent = this.q.block.get(row.parent_id);
        if (!parent || parent.deleted_at !== null) this.q.set_parent_only.run(null, id);
      }
      return { blocks: group.map((m) => public_block(this.q.block.get(m.id))) };
    });
  }

  /** A plugin's own block: made as a create op would make it, and marked as made by the plugin, in one transaction. */
  add_plugin_block({ id, parent_id, order_key, text, plugin, label }) {
    this.db.transaction(() => {
      this.#acting = `plugin:${plugin}`;
      try {
        this.apply_ops([{ type: 'create', id, parent_id, order_key, text, entry_id: null }]);
      } finally {
        this.#acting = null;
      }
      this.q.set_made_by.run(plugin, label, id);
    })();
  }

  /** A plugin rewrites the words of one of its own blocks. */
  update_plugin_block(id, text, plugin) {
    this.db.transaction(() => {
      this.#acting = `plugin:${plugin}`;
      try {
        this.apply_ops([{ type: 'update', id, text }]);
      } finally {
        this.#acting = null;
      }
    })();
  }

  /** How many live blocks the plugin made in this space, and how many of them the person has edited since. */
  plugin_block_counts(plugin) {
    return this.db
      .prepare(
        `SELECT COUNT(*) AS blocks,
                COALESCE(SUM(EXISTS (SELECT 1 FROM events e WHERE e.origin = ? AND e.name = 'block.updated' AND e.entity = b.id)), 0) AS edited
           FROM blocks b WHERE b.made_by = ? AND b.deleted_at IS NULL`,
      )
      .get(PERSON, plugin);
  }

  make_mine(id) {
    return this.#write(() => {
      const row = this.#live(id);
      if (row.made_by === null) return { block: public_block(row), changed: false };
      this.q.set_mine.run(this.now(), this.#next_seq(), id);
      return { block: public_block(this.q.block.get(id)), changed: true };
    });
  }

  history(id) {
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    return this.q.history.all(id).map(history_entry);
  }

  changes(limit = 300) {
    const read = this.db.transaction(() => ({
      changes: this.q.recent_changes.all(limit).map((row) => ({
        ...history_entry(row),
        block_id: row.block_id,
        current_text: row.current_text ?? null,
        deleted: row.block_deleted_at !== null,
      })),
      trash: this.q.trash.all().map((row) => ({
        id: row.id,
        text: row.text,
        children: row.children,
        deleted_at: row.deleted_at,
      })),
    }));
    return read();
  }

  // Files --------------------------------------------------------------
  add_file(record) {
    this.q.insert_file.run(record);
    return public_file(record);
  }

  file(id) {
    const row = this.q.file.get(id);
    return row ? { ...public_file(row), sha256: row.sha256 } : null;
  }

  // Files whose name holds `text` (ignoring case), exact names first, then the newest.
  files_named(text, limit = 50) {
    return this.q.files_named.all(text, text, limit).map(public_file);
  }

  // What the server read out of a file, oldest reading first.
  reps(file_id) {
    return this.q.reps.all(file_id).map(public_rep);
  }

  // Replaces a file's readings with `reps` (each kind, title, plugin_id, status, error, text, data).
  set_reps(file_id, reps) {
    return this.#write(() => {
      this.q.delete_reps.run(file_id);
      for (const rep of reps) {
        this.q.insert_rep.run({
          file_id,
          kind: rep.kind,
          title: rep.title ?? null,
          plugin_id: rep.plugin_id ?? null,
          status: rep.status,
          error: rep.error ?? null,
          text: rep.text ?? null,
          data: rep.data === undefined || rep.data === null ? null : JSON.stringify(rep.data),
        });
      }
      return this.reps(file_id);
    });
  }

  // A new version of file `old_id`: a new file record that takes the old one's place in every live block it is
  // attached to. The old file and its bytes stay. Returns the new file and the blocks that now hold it.
  add_file_version(old_id, record) {
    return this.#write(() => {
      const now = this.now();
      const old = this.q.file.get(old_id);
      if (!old) throw new InputError(`no file ${old_id}`, 404);
      this.q.insert_file.run(record);
      const holders = this.q.live_holders.all(old_id).map((r) => r.block_id);
      for (const block_id of holders) {
        this.q.replace_attachment.run(record.id, block_id, old_id);
        this.q.set_text.run(this.q.block.get(block_id).text, now, this.#next_seq(), block_id);
        this.#history(block_id, 'attached', now, { note: record.name });
      }
      return { file: public_file(record), holders };
    });
  }

  /** The files attached to live blocks: {block_id, asset_id}, each block's in their order. */
  live_attachments() {
    return this.q.live_attachments.all();
  }

  attach(block_id, asset_id) {
    return this.#write(() => {
      const now = this.now();
      this.#live(block_id);
      const file = this.q.file.get(asset_id);
      if (!file) throw new InputError(`no file ${asset_id}`, 404);
      if (this.q.attachment.get(block_id, asset_id)) return { changed: false };
      this.q.attach.run(block_id, asset_id, this.q.next_position.get(block_id).p);
      this.q.set_text.run(this.q.block.get(block_id).text, now, this.#next_seq(), block_id);
      this.#history(block_id, 'attached', now, { note: file.name });
      return { changed: true };
    });
  }

  detach(block_id, asset_id) {
    return this.#write(() => {
      const now = this.now();
      this.#live(block_id);
      const file = this.q.file.get(asset_id);
      if (!this.q.attachment.get(block_id, asset_id)) throw new InputError(`file ${asset_id} is not attached`, 404);
      this.q.detach.run(block_id, asset_id);
      this.q.set_text.run(this.q.block.get(block_id).text, now, this.#next_seq(), block_id);
      this.#history(block_id, 'detached', now, { note: file ? file.name : null });
      return { changed: true };
    });
  }

  // Search ---------------------------------------------------------------
  // Live notes whose id is `value` or whose first line is `value` (ignoring case).
  notes_called(value) {
    const row = this.q.block.get(value);
    if (row && row.deleted_at === null) return [row.id];
    return this.q.notes_titled.all(value).map((r) => r.id);
  }

  // Runs a parsed query (see query.mjs): the ids of the first `limit` matches, best first, and how many match.
  // Text matches are ordered by relevance, then by the newest change; filter-only queries by the newest change.
  search(plan, limit) {
    // Words alone (the palette's usual query): the index holds exactly the live blocks, so the count needs no
    // blocks, and only the blocks ranked as high as the last of the page need their change time for the order.
    if (plan.match && !plan.exclude && plan.filters.length === 0) return this.#search_words(plan.match, limit);
    const where = ['b.deleted_at IS NULL'];
    const params = [];
    for (const f of plan.filters) {
      const [sql, values] = filter_sql(f);
      where.push(f.negated ? `NOT (${sql})` : sql);
      params.push(...values);
    }
    if (plan.exclude) {
      where.push('b.rowid NOT IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?)');
      params.push(plan.exclude);
    }
    const from = plan.match
      ? 'blocks_fts f JOIN blocks b ON b.rowid = f.rowid'
      : 'blocks b';
    if (plan.match) {
      where.unshift('blocks_fts MATCH ?');
      params.unshift(plan.match);
    }
    const condition = where.join(' AND ');
    const order = plan.match ? 'f.rank, b.updated_at DESC' : 'b.updated_at DESC';
    return this.#search_read(() => {
      const ids = this.#cached(`SELECT b.id FROM ${from} WHERE ${condition} ORDER BY ${order} LIMIT ?`)
        .pluck()
        .all(...params, limit);
      const total = ids.length < limit ? ids.length : this.#cached(`SELECT count(*) FROM ${from} WHERE ${condition}`)
        .pluck()
        .get(...params);
      return { ids, total };
    });
  }

  #search_words(match, limit) {
    return this.#search_read(() => {
      const ids = this.q.search_words.all({ match, limit });
      const total = ids.length < limit ? ids.length : this.q.count_words.get(match);
      return { ids, total };
    });
  }

  // Runs a search's reads at one point in time; a query the index cannot take is the person's error.
  #search_read(fn) {
    try {
      return this.db.transaction(fn)();
    } catch (err) {
      // The words are passed as FTS strings, so only a query the index cannot take at all ends here.
      if (err && err.code === 'SQLITE_ERROR' && /fts5/.test(err.message)) throw new InputError('the search words could not be read');
      throw err;
    }
  }

  // Statements of the search's few shapes, kept once made.
  #cached(sql) {
    let statement = this.statements.get(sql);
    if (!statement) {
      if (this.statements.size > 200) this.statements.clear();
      statement = this.db.prepare(sql);
      this.statements.set(sql, statement);
    }
    return statement;
  }

  // Link spans ---------------------------------------------------------
  // The spans of live blocks still to show (linked and suggested ones, and those that found nothing), as JSON text,
  // read by the state's thread off the event loop.
  async spans_json() {
    return this.#state().spans();
  }

  // This server's reading of links: a line that names another note by its title (its first line, whole words,
  // ignoring case) gets a suggested span over the first place it does. The candidates are the newest notes of that
  // title, at most MAX_LINK_CANDIDATES, each as likely as any note of the title: a title shared by many notes
  // offers the latest few, so that what is kept and sent grows with the notes, not with their square. The spans
  // of each of `blocks` ({id, parent_id, text}) are read again; decided ones stay, and a quote once decided in a
  // block is not offered there again.
  #offer_spans(blocks) {
    if (blocks.length === 0) return;
    const titles = this.#note_titles();
    for (const block of blocks) {
      // A block made in this write has no spans yet, offered or decided.
      const fresh = this.#fresh.has(block.id);
      if (!fresh) this.q.delete_open_spans.run(block.id);
      if (titles.by_word.size === 0) continue;
      const lower = block.text.toLowerCase();
      // Lower-casing that changes lengths would move the offsets: such a line is not read.
      if (lower.length !== block.text.length) continue;
      const decided = fresh ? null : new Set(this.q.decided_quotes.all(block.id).map((r) => r.quote.toLowerCase()));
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
  #trim_crowded_spans() {
    const crowded = this.q.crowded_spans.all(MAX_LINK_CANDIDATES);
    if (crowded.length === 0) return;
    this.#write(() => {
      const blocks = crowded.map((id) => this.q.live_text.get(id)).filter((row) => row !== undefined);
      this.#offer_spans(blocks);
      // Those of deleted blocks keep their first candidates, in case the block comes back.
      this.q.trim_candidates.run(MAX_LINK_CANDIDATES, MAX_LINK_CANDIDATES);
    });
  }

  // Settles a span: accepted, it links to `target_id`; rejected, it is kept as rejected and no longer shown.
  decide_span(id, action, target_id) {
    return this.#write(() => {
      const row = this.q.span.get(id);
      if (!row) throw new InputError(`no span ${id}`, 404);
      this.#live(row.block_id);
      if (action === 'accept') {
        this.#live(target_id, 'target block');
        this.q.decide_span.run('linked', target_id, id);
      } else {
        this.q.decide_span.run('rejected', null, id);
      }
      return public_span(this.q.span.get(id));
    });
  }

  // Facts and entities -------------------------------------------------
  // A fact says something about an entity (a block or a thing without a block of its own): its attribute, its value
  // as JSON text, what it refers to, who said it and how sure. A fact is never deleted: a replaced or cleared one gets
  // `ended_at`, so earlier answers stay readable.
  #open_facts() {
    this.db.exec(FACTS_SCHEMA);
    const db = this.db;
    // Things are found by their label with case and accents ignored, as the notes' own index does.
    db.function('search_fold', { deterministic: true }, (text) => (text === null ? null : search_fold(text)));
    this.fq = {
      live: db.prepare('SELECT * FROM facts WHERE entity = ? AND ended_at IS NULL ORDER BY created_at, rowid'),
      all_live: db.prepare('SELECT * FROM facts WHERE ended_at IS NULL ORDER BY created_at, rowid'),
      // Facts set aside with a plugin that is off were not replaced: they show nowhere until it is on again.
      ended: db.prepare(
        `SELECT * FROM facts WHERE entity = ? AND ended_at IS NOT NULL AND id NOT IN (SELECT fact FROM facts_set_aside)
         ORDER BY ended_at DESC, rowid DESC LIMIT ?`,
      ),
      incoming: db.prepare(
        'SELECT * FROM facts WHERE ref = ? AND entity <> ? AND ended_at IS NULL ORDER BY created_at, rowid',
      ),
      of_attribute: db.prepare(
        'SELECT * FROM facts WHERE entity = ? AND attribute = ? AND ended_at IS NULL ORDER BY created_at, rowid',
      ),
      insert: db.prepare(
        `INSERT INTO facts (id, entity, attribute, value, ref, source, confidence, anchor, created_at, ended_at)
         VALUES (@id, @entity, @attribute, @value, @ref, @source, @confidence, @anchor, @created_at, NULL)`,
      ),
      end: db.prepare('UPDATE facts SET ended_at = ? WHERE id = ? AND ended_at IS NULL'),
      move_entity: db.prepare('UPDATE facts SET entity = ? WHERE entity = ? AND ended_at IS NULL'),
      move_ref: db.prepare('UPDATE facts SET ref = ?, value = ? WHERE ref = ? AND ended_at IS NULL'),
      entity: db.prepare('SELECT * FROM entities WHERE id = ?'),
      of_kind: db.prepare(
        `SELECT * FROM entities WHERE kind = ? AND merged_into IS NULL AND deleted_at IS NULL
         ORDER BY label COLLATE NOCASE, id LIMIT 1000`,
      ),
      insert_entity: db.prepare(
        `INSERT INTO entities (id, kind, label, merged_into, deleted_at, created_at) VALUES (?, ?, ?, NULL, NULL, ?)
         ON CONFLICT (id) DO NOTHING`,
      ),
      merge_entity: db.prepare('UPDATE entities SET merged_into = ? WHERE id = ?'),
      // Live things whose label holds the folded word; the other words are checked in turn on these few rows.
      labelled: db.prepare(
        `SELECT id, kind, label FROM entities
         WHERE merged_into IS NULL AND deleted_at IS NULL AND instr(search_fold(label), ?) > 0`,
      ),
      last_rowid: db.prepare('SELECT COALESCE(MAX(rowid), 0) AS r FROM facts'),
      by_id: db.prepare('SELECT * FROM facts WHERE id = ?'),
      set_aside: db.prepare('INSERT INTO facts_set_aside (owner, fact, after) VALUES (?, ?, ?) ON CONFLICT DO NOTHING'),
      aside_of: db.prepare(
        `SELECT a.fact, a.after, f.entity, f.attribute FROM facts_set_aside a JOIN facts f ON f.id = a.fact
         WHERE a.owner = ? AND f.ended_at IS NOT NULL`,
      ),
      // Live or ended, each half on its own partial index.
      said_since: db.prepare(
        `SELECT 1 FROM facts WHERE entity = @entity AND attribute = @attribute AND rowid > @after AND ended_at IS NULL
         UNION ALL
         SELECT 1 FROM facts WHERE entity = @entity AND attribute = @attribute AND rowid > @after AND ended_at IS NOT NULL
         LIMIT 1`,
      ),
      revive: db.prepare('UPDATE facts SET ended_at = NULL WHERE id = ?'),
      drop_aside: db.prepare('DELETE FROM facts_set_aside WHERE owner = ?'),
      live_counts: db.prepare('SELECT attribute, COUNT(*) AS live FROM facts WHERE ended_at IS NULL GROUP BY attribute'),
      with_attribute: db.prepare('SELECT * FROM facts WHERE attribute = ? AND ended_at IS NULL ORDER BY created_at, rowid'),
      views: db.prepare('SELECT id, intent, type, spec, page, created_at FROM saved_views ORDER BY created_at, id'),
      view: db.prepare('SELECT id, intent, type, spec, page, created_at FROM saved_views WHERE id = ?'),
      insert_view: db.prepare(
        'INSERT INTO saved_views (id, intent, type, spec, page, created_at) VALUES (@id, @intent, @type, @spec, @page, @created_at)',
      ),
      set_view_page: db.prepare('UPDATE saved_views SET page = ? WHERE id = ?'),
      delete_view: db.prepare('DELETE FROM saved_views WHERE id = ?'),
      last_top_key: db.prepare('SELECT MAX(order_key) AS k FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL'),
    };
  }

  /** The live facts of one attribute, on every entity, oldest first. */
  facts_with_attribute(attribute) {
    return this.fq.with_attribute.all(attribute).map(public_fact);
  }

  /** A live block's id, parent, text and creation time; null when it is deleted or unknown. */
  live_block(id) {
    const row = this.q.block.get(id);
    return row && row.deleted_at === null ? row : null;
  }

  /** The order key of the last live top-level block, or null. */
  last_top_level_key() {
    return this.fq.last_top_key.get().k ?? null;
  }

  // ---- Saved views: a gathered page kept with the paragraphs it holds, in their order ----

  saved_views() {
    return this.fq.views.all().map(public_view);
  }

  saved_view(id) {
    const row = this.fq.view.get(id);
    return row ? public_view(row) : null;
  }

  add_saved_view({ intent, type, spec, page }) {
    const row = { id: new_id('v_'), intent, type, spec: JSON.stringify(spec), page: JSON.stringify(page), created_at: this.now() };
    this.fq.insert_view.run(row);
    return public_view(row);
  }

  set_saved_view_page(id, page) {
    return this.fq.set_view_page.run(JSON.stringify(page), id).changes === 1;
  }

  delete_saved_view(id) {
    return this.fq.delete_view.run(id).changes === 1;
  }

  /** "block" for a live block, "entity" for a thing that is neither merged nor deleted, else null. */
  /** How many live facts each attribute has, by ident. */
  live_fact_counts() {
    return new Map(this.fq.live_counts.all().map((r) => [r.attribute, r.live]));
  }

  fact_subject(id) {
    const block = this.q.block.get(id);
    if (block) return block.deleted_at === null ? 'block' : null;
    const entity = this.fq.entity.get(id);
    return entity && entity.deleted_at === null && entity.merged_into === null ? 'entity' : null;
  }

  /** Whether facts were ever kept about this id: any block, live or deleted, or any entity. */
  knows_subject(id) {
    return this.q.block.get(id) !== undefined || this.fq.entity.get(id) !== undefined;
  }

  live_facts(entity) {
    return this.fq.live.all(entity).map(public_fact);
  }

  all_live_facts() {
    return this.fq.all_live.all().map(public_fact);
  }

  ended_facts(entity, limit = 50) {
    return this.fq.ended.all(entity, limit).map(public_fact);
  }

  incoming_facts(id) {
    return this.fq.incoming.all(id, id).map(public_fact);
  }

  facts_of(entity, attribute) {
    return this.fq.of_attribute.all(entity, attribute).map(public_fact);
  }

  /**
   * Records one fact. `replaces` picks the live facts of the same entity and attribute that it ends: "all" (a value
   * of cardinality one), "same" (only one with the same source and value) or "none".
   */
  add_fact({ entity, attribute, value, ref = null, source, confidence = null, anchor = null, replaces = 'all' }) {
    return this.#write(() => {
      const now = this.now();
      const value_json = JSON.stringify(value ?? null);
      // Nothing to end: the live facts there are not even read.
      for (const old of replaces === 'none' ? [] : this.fq.of_attribute.all(entity, attribute)) {
        if (replaces === 'all' || (replaces === 'same' && old.source === source && old.value === value_json)) {
          if (this.fq.end.run(now, old.id).changes > 0) this.#fact_event('fact.ended', old, now, source, 'replaced');
        }
      }
      return public_fact(this.#insert_fact({ entity, attribute, value, ref, source, confidence, anchor }, now));
    });
  }

  /**
   * Records many facts of one entity and attribute by one writer, ending none, as one write; answers their ids.
   * Each of `values` is { value, confidence, anchor }.
   */
  add_facts({ entity, attribute, source, values }) {
    return this.#write(() => {
      const now = this.now();
      return values.map(({ value, confidence = null, anchor = null }) => this.#insert_fact({ entity, attribute, value, ref: null, source, confidence, anchor }, now).id);
    });
  }

  #insert_fact({ entity, attribute, value, ref, source, confidence, anchor }, now) {
    const row = {
      id: new_id('f_'),
      entity,
      attribute,
      value: JSON.stringify(value ?? null),
      ref,
      source,
      confidence,
      anchor: anchor === null ? null : JSON.stringify(anchor),
      created_at: now,
    };
    this.fq.insert.run(row);
    this.#fact_event('fact.asserted', row, now, source, value ?? null);
    return row;
  }

  /** Ends the live facts with these ids, as one write; answers how many ended. */
  end_fact_ids(ids) {
    return this.#write(() => {
      const now = this.now();
      let ended = 0;
      for (const id of ids) {
        const old = this.fq.by_id.get(id);
        if (!old || this.fq.end.run(now, id).changes === 0) continue;
        this.#fact_event('fact.ended', old, now, old.source, 'cleared');
        ended += 1;
      }
      return ended;
    });
  }

  /** Ends the live facts of an entity and attribute that `keep` picks; answers how many ended. */
  end_facts(entity, attribute, pick) {
    return this.#write(() => {
      const now = this.now();
      let ended = 0;
      for (const old of this.fq.of_attribute.all(entity, attribute)) {
        if (!pick(public_fact(old))) continue;
        const changes = this.fq.end.run(now, old.id).changes;
        // Each caller ends only facts of the writer it acts for, so the fact's source is who ended it.
        if (changes > 0) this.#fact_event('fact.ended', old, now, old.source, 'cleared');
        ended += changes;
      }
      return ended;
    });
  }

  /**
   * Ends every live fact that \`pick\` chooses and keeps it aside under \`owner\` (a plugin turned off); answers how
   * many. \`bring_back(owner)\` makes them live again.
   */
  set_facts_aside(owner, pick) {
    return this.#write(() => {
      const now = this.now();
      const after = this.fq.last_rowid.get().r;
      let ended = 0;
      for (const row of this.fq.all_live.all()) {
        if (!pick(public_fact(row))) continue;
        this.fq.end.run(now, row.id);
        this.fq.set_aside.run(owner, row.id, after);
        this.#fact_event('fact.ended', row, now, row.source, 'set aside');
        ended += 1;
      }
      return ended;
    });
  }

  /**
   * Makes the facts kept aside under \`owner\` live again, except where something was said on the same entity and
   * attribute after they were set aside (that newer word stays). Answers how many came back.
   */
  bring_back(owner) {
    return this.#write(() => {
      let revived = 0;
      for (const f of this.fq.aside_of.all(owner)) {
        if (this.fq.said_since.get({ entity: f.entity, attribute: f.attribute, after: f.after })) continue;
        const changes = this.fq.revive.run(f.fact).changes;
        if (changes > 0) {
          const row = this.fq.by_id.get(f.fact);
          this.#fact_event('fact.asserted', row, this.now(), row.source, JSON.parse(row.value));
        }
        revived += changes;
      }
      this.fq.drop_aside.run(owner);
      return revived;
    });
  }

  entity(id) {
    const row = this.fq.entity.get(id);
    return row ? public_entity(row) : null;
  }

  /**
   * The live things whose label holds every word of the query (case and accents ignored): the label equal to the
   * query first, then those starting with it, then the rest, each by label; at most `limit`.
   */
  search_entities(query, limit) {
    const words = search_fold(query).split(/\s+/).filter(Boolean);
    if (words.length === 0) return [];
    // The longest word narrows the rows most.
    const [first, ...rest] = [...words].sort((a, b) => b.length - a.length);
    const whole = words.join(' ');
    const closeness = (label) => (label === whole ? 0 : label.startsWith(whole) ? 1 : 2);
    return this.fq.labelled
      .all(first)
      .map((row) => ({ row, folded: search_fold(row.label) }))
      .filter(({ folded }) => rest.every((w) => folded.includes(w)))
      .sort(
        (a, b) =>
          closeness(a.folded) - closeness(b.folded) ||
          a.folded.localeCompare(b.folded) ||
          (a.row.id < b.row.id ? -1 : a.row.id > b.row.id ? 1 : 0),
      )
      .slice(0, limit)
      .map(({ row }) => ({ id: row.id, kind: row.kind, label: row.label }));
  }

  entities_of_kind(kind) {
    return this.fq.of_kind.all(kind).map(public_entity);
  }

  /** Makes a thing unless it exists; answers whether it was made now. */
  ensure_entity({ id, kind, label }) {
    return this.fq.insert_entity.run(id, kind, label ?? null, this.now()).changes === 1;
  }

  /** Merges one thing into another of the same kind: its facts, and the facts pointing at it, move to the other. */
  merge_entity(id, into) {
    return this.#write(() => {
      const from = this.fq.entity.get(id);
      const to = this.fq.entity.get(into);
      if (!from || from.deleted_at !== null) throw new InputError(`no item ${id}`, 404);
      if (!to || to.deleted_at !== null) throw new InputError(`no item ${into}`, 404);
      if (from.merged_into !== null) throw new InputError('this item was merged already', 409);
      if (to.merged_into !== null) throw new InputError('the other item was merged into another', 409);
      if (from.kind !== to.kind) throw new InputError(`a ${from.kind} can only be merged into another ${from.kind}`);
      const moved = this.fq.move_entity.run(into, id).changes + this.fq.move_ref.run(into, JSON.stringify(into), id).changes;
      this.fq.merge_entity.run(into, id);
      return { into, moved };
    });
  }

  // Small settings kept as JSON text.
  // The sign-in completions the desktop program handed over (code and state, each text or null).
  add_sign_in_completion(code, state) {
    this.q.add_sign_in_completion.run(code, state, Date.now());
  }

  sign_in_completions() {
    return this.q.sign_in_completions.all();
  }

  // Network blocks and pauses -------------------------------------------
  // A block keeps a plugin (or, with plugin '', every plugin) from a host: in one space (`space` its id) or on this
  // device (`space` ''). A pause keeps a plugin off the network in one space.
  #net() {
    if (!this.nq) {
      this.db.exec(`
CREATE TABLE IF NOT EXISTS network_blocks (
  space TEXT NOT NULL,
  host TEXT NOT NULL,
  plugin TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (space, host, plugin)
);
CREATE TABLE IF NOT EXISTS network_pauses (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (space, plugin)
);`);
      this.nq = {
        blocks: this.db.prepare("SELECT * FROM network_blocks WHERE space = ? OR space = '' ORDER BY at, host, plugin"),
        block: this.db.prepare('INSERT INTO network_blocks (space, host, plugin, at) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING'),
        unblock: this.db.prepare('DELETE FROM network_blocks WHERE space = ? AND host = ? AND plugin = ?'),
        pauses: this.db.prepare('SELECT * FROM network_pauses WHERE space = ? ORDER BY at, plugin'),
        pause: this.db.prepare('INSERT INTO network_pauses (space, plugin, at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING'),
        unpause: this.db.prepare('DELETE FROM network_pauses WHERE space = ? AND plugin = ?'),
      };
    }
    return this.nq;
  }

  /** The blocks that hold in a space: its own and this device's (`space` ''); `plugin` '' for every plugin. */
  network_blocks(space) {
    return this.#net().blocks.all(space);
  }

  set_network_block({ space, host, plugin }, blocked) {
    if (blocked) this.#net().block.run(space, host, plugin, Date.now());
    else this.#net().unblock.run(space, host, plugin);
  }

  network_pauses(space) {
    return this.#net().pauses.all(space);
  }

  set_network_pause({ space, plugin }, paused) {
    if (paused) this.#net().pause.run(space, plugin, Date.now());
    else this.#net().unpause.run(space, plugin);
  }

  setting(key) {
    const row = this.q.get_setting.get(key);
    return row ? JSON.parse(row.value) : undefined;
  }

  set_setting(key, value) {
    if (value === undefined) this.q.delete_setting.run(key);
    else this.q.set_setting.run(key, JSON.stringify(value));
  }

  // The spaces on this device (kept in the device's own store; each space's notes live in a store of their own).
  spaces_list() {
    return this.q.spaces.all().map(space_row);
  }

  space_get(id) {
    const row = this.q.space.get(id);
    return row ? space_row(row) : null;
  }

  space_by_request(request) {
    const row = this.q.space_by_request.get(request);
    return row ? space_row(row) : null;
  }

  space_add({ id, name, kind = 'local', created_at, request = null, settings = {} }) {
    this.q.add_space.run({ id, name, kind, created_at, request, settings: JSON.stringify(settings) });
    return this.space_get(id);
  }

  /** Changes the given fields of a space (`name`, `kind`, `last_opened_at`, `synced_at`, `settings`). */
  space_update(id, fields) {
    const old = this.q.space.get(id);
    if (!old) return null;
    const next = { ...old, ...fields };
    if (fields.settings !== undefined) next.settings = JSON.stringify(fields.settings);
    this.q.update_space.run(next);
    return this.space_get(id);
  }

  space_remove(id) {
    return this.q.remove_space.run(id).changes > 0;
  }

  /** How many notes the space holds: live top-level blocks with text or with something under them. */
  note_count() {
    return this.db
      .prepare(
        `SELECT COUNT(*) FROM blocks b WHERE b.parent_id IS NULL AND b.deleted_at IS NULL
           AND (b.text <> '' OR EXISTS (SELECT 1 FROM blocks c WHERE c.parent_id = b.id AND c.deleted_at IS NULL))`,
      )
      .pluck()
      .get();
  }

  file_ids() {
    return this.db.prepare('SELECT id FROM files').pluck().all();
  }

  /** Removes every note, file record, fact and version from this store (the notes of a space that leaves). */
  wipe_notes() {
    this.#titles = null;
    this.db.transaction(() => {
      for (const table of ['attachments', 'file_reps', 'spans', 'history', 'events', 'facts', 'facts_set_aside', 'entities', 'blocks', 'files']) {
        this.db.prepare(`DELETE FROM ${table}`).run();
      }
    })();
  }
}

function space_row(row) {
  return {
    id: row.id,
    name: row.name,
    kind: row.kind,
    createdAt: row.created_at,
    lastOpenedAt: row.last_opened_at,
    syncedAt: row.synced_at,
    request: row.request,
    settings: JSON.parse(row.settings),
  };
}
