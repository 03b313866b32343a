// The blocks (notes and their paragraphs) and the ops that change them: made, rewritten, moved, deleted, restored
// to a version, brought back; a plugin's own blocks; the change counter (`seq`) the page follows. Each change also
// reaches the blocks' history, the search index, the link spans and the event log through the store.
import { PERSON } from '../event_log.mjs';
import { ID_RE, InputError, StoreArea, new_id } from './common.mjs';

const MAX_TEXT = 1_000_000;
const MAX_ORDER_KEY = 256;
const SESSION_GAP_MS = 30 * 60 * 1000;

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
  seq INTEGER NOT NULL,
  text_seq INTEGER,
  back_seq INTEGER
);
CREATE INDEX IF NOT EXISTS blocks_by_seq ON blocks (seq);
CREATE INDEX IF NOT EXISTS blocks_by_parent ON blocks (parent_id);
-- The blocks plugins made (the person's own, most of them, stay out of it).
CREATE INDEX IF NOT EXISTS blocks_by_maker ON blocks (made_by) WHERE made_by IS NOT NULL;
`;

const BLOCK_COLUMNS =
  'id, parent_id, order_key, text, entry_id, made_by, made_by_label, session_id, created_at, updated_at, deleted_at, deleted_with, seq, text_seq, back_seq';

// `text_seq` is the change that last set a block's text and `back_seq` the one that last brought it back from the
// trash (null before either happened): an op that names the change it was made over (`base`) does not undo them.
const LATER_COLUMNS = ['text_seq', 'back_seq'];

function make_schema(db) {
  db.exec(SCHEMA);
  const have = new Set(db.prepare('PRAGMA table_info(blocks)').all().map((c) => c.name));
  for (const column of LATER_COLUMNS) if (!have.has(column)) db.exec(`ALTER TABLE blocks ADD COLUMN ${column} INTEGER`);
}

// The public form of a block, built by SQLite itself: for large answers this is much
// faster than making an object per row. Must match public_block below.
export const BLOCK_JSON = `json_object('id', id, 'text', text, 'parent_id', parent_id, 'order_key', order_key,
  'session_id', session_id, 'entry_id', entry_id, 'created_at', created_at, 'updated_at', updated_at,
  'author', COALESCE(made_by, 'user'), 'author_label', CASE WHEN made_by IS NULL THEN NULL ELSE made_by_label END,
  'made_by', made_by, 'made_by_label', made_by_label, 'seq', seq)`;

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
    seq: row.seq,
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
/** The change of the block that an op was made over (its `seq` as the sender last saw it), or null without one. */
function op_base(op) {
  if (op.base === undefined || op.base === null) return null;
  if (!Number.isSafeInteger(op.base) || op.base < 0) throw new InputError('base must be a change number of the block');
  return op.base;
}

/** Who changes a block: the plugin that made it, else the person. */
const made_by = (row) => (row?.made_by ? `plugin:${row.made_by}` : PERSON);

/** What one batch of ops learns as it is applied, op after op. */
class Batch {
  constructor(ops) {
    // Ids known to be live blocks: parents already checked and blocks made in it. Emptied by a delete.
    this.live_ids = new Set();
    // Blocks it made: none has link spans yet.
    this.fresh = new Set();
    // The live blocks it made, rewrote or moved, by id, as they are now ({id, parent_id, text}): the lines whose link
    // spans are read again after it.
    this.to_read = new Map();
    // Blocks it changed (or found as an op left them) over the change numbers their ops named: a later op of the
    // batch that names the same change builds on this batch's own change rather than undoing another's.
    this.built_on = new Map();
    // Blocks whose newer change an op of it did not undo, with the words it brought (null for a delete).
    this.kept = new Map();
    // The words the last update of each block in it brings (updates that name a change only): a block that holds them
    // already took this batch before (its answer was lost), and its earlier updates change nothing.
    this.last_words = new Map();
    for (const op of ops) {
      if (op?.type === 'update' && op.base !== undefined && op.base !== null) this.last_words.set(op.id, op.text);
    }
    // The change number each block its ops read or wrote has now, by id.
    this.seqs = new Map();
  }

  /** Whether an op made over change `base` of this block may set its text, given the change its text came from. */
  based(id, base, newer) {
    if (base === null) return true;
    const built = this.built_on.get(id);
    if (built !== undefined && base >= built) return true;
    if (newer !== null && newer > base) return false;
    if (built === undefined || base < built) this.built_on.set(id, base);
    return true;
  }
}

export class Blocks extends StoreArea {
  constructor(store) {
    super(store, make_schema, (db) => ({
      get_meta: db.prepare('SELECT value FROM meta WHERE key = ?'),
      set_meta: db.prepare(
        'INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value',
      ),
      block: db.prepare(`SELECT ${BLOCK_COLUMNS} FROM blocks WHERE id = ?`),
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
      set_text: db.prepare('UPDATE blocks SET text = ?, updated_at = ?, seq = ?, text_seq = ? WHERE id = ?'),
      touch: db.prepare('UPDATE blocks SET updated_at = ?, seq = ? WHERE id = ?'),
      set_seq: db.prepare('UPDATE blocks SET seq = ? WHERE id = ?'),
      set_place: db.prepare('UPDATE blocks SET parent_id = ?, order_key = ?, updated_at = ?, seq = ? WHERE id = ?'),
      set_deleted: db.prepare('UPDATE blocks SET deleted_at = ?, deleted_with = ?, seq = ? WHERE id = ?'),
      deleted_children: db.prepare(
        'SELECT id FROM blocks WHERE parent_id = ? AND deleted_with = ? AND deleted_at IS NOT NULL',
      ),
      undelete: db.prepare('UPDATE blocks SET deleted_at = NULL, deleted_with = NULL, seq = ?, back_seq = ? WHERE id = ?'),
      set_parent_only: db.prepare('UPDATE blocks SET parent_id = ? WHERE id = ?'),
      set_made_by: db.prepare('UPDATE blocks SET made_by = ?, made_by_label = ? WHERE id = ?'),
      set_mine: db.prepare('UPDATE blocks SET made_by = NULL, made_by_label = NULL, updated_at = ?, seq = ? WHERE id = ?'),
      notes_titled: db.prepare(
        `SELECT id FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL
           AND lower(trim(substr(text, 1, instr(text || char(10), char(10)) - 1))) = lower(trim(?))`,
      ),
      last_top_key: db.prepare('SELECT MAX(order_key) AS k FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL'),
    }));
    this.session = { id: null, last: 0 };
  }

  // Blocks made in this write whose search index entry, history and event are still to come, by rowid.
  #unindexed = [];
  // Who the change being written is by, when not the person or the block's maker (a plugin making its own block).
  #acting = null;

  /** The change counter as it was last stored. */
  stored_seq() {
    const stored = this.q.get_meta.get('seq');
    return stored ? Number(stored.value) : 0;
  }

  save_seq(seq) {
    this.q.set_meta.run('seq', String(seq));
  }

  /** A write failed: the blocks it made were rolled back with it. */
  write_failed() {
    this.#unindexed = [];
  }

  // Adds the blocks made since the last call to the search index, their history and their events, one statement
  // each (a statement per block costs a batch of creates several times as much). Runs before anything may change
  // or delete one of them (their triggers take the old text out of the index), before any other change is
  // recorded, and at the end of each write.
  flush_created() {
    if (this.#unindexed.length === 0) return;
    const rowids = JSON.stringify(this.#unindexed);
    const count = this.#unindexed.length;
    this.#unindexed = [];
    this.store.index.add(rowids);
    this.store.versions.add_created(rowids);
    this.store.events.record_created(rowids, count, this.#acting ?? PERSON);
  }

  #session(now) {
    if (!this.session.id || now - this.session.last > SESSION_GAP_MS) this.session.id = new_id('s_');
    this.session.last = now;
    return this.session.id;
  }

  /** The live block with this id; a 404 error names it as `what` when there is none. */
  live(id, what = 'block') {
    const row = this.q.block.get(id);
    if (!row || row.deleted_at !== null) throw new InputError(`no ${what} ${id}`, 404);
    return row;
  }

  #event(name, entity, at, origin, value) {
    this.store.event({ at, origin, name, entity, value });
  }

  // The blocks changed after `since` as JSON text; `blocks` is null when that sequence is not one of ours.
  since_json(since) {
    const read = this.store.read_transaction(() => {
      const seq = this.store.seq();
      if (since > seq) return `{"seq":${seq},"blocks":null,"gone":[]}`;
      const blocks = this.q.since_json.get(since).j;
      const gone = JSON.stringify(this.q.since_gone.all(since).map((row) => row.id));
      return `{"seq":${seq},"blocks":${blocks},"gone":${gone}}`;
    });
    return read();
  }

  // Applies a batch of ops all or nothing. Returns the created blocks' server fields, whether anything changed, the
  // change number (`seq`) each block the ops touched has after them (`seqs`, by id) and the blocks whose newer
  // change an op did not undo (`kept`). A refused op fails the batch with its index in the error (`op`).
  // `now` is the time the batch is applied at (the store's clock by default).
  apply_ops(ops, { now = null } = {}) {
    if (!Array.isArray(ops)) throw new InputError('ops must be a list');
    if (ops.length > 10_000) throw new InputError('too many ops in one batch', 413);
    return this.store.write(() => {
      now ??= this.store.now();
      const batch = new Batch(ops);
      const created = [];
      let changed = false;
      ops.forEach((op, index) => {
        try {
          const result = this.#apply_one(op, now, batch);
          if (result.created) created.push(result.created);
          if (result.changed) changed = true;
        } catch (err) {
          if (err instanceof InputError) {
            err.message = `op ${index}: ${err.message}`;
            err.extra = { ...(err.extra ?? {}), op: index };
          }
          throw err;
        }
      });
      const kept = [...batch.kept.keys()];
      if (kept.length > 0) {
        this.flush_created();
        changed = true;
        for (const [id, text] of batch.kept) this.#keep_aside(id, text, now);
      }
      if (changed) this.store.spans.offer([...batch.to_read.values()], batch.fresh);
      const seqs = {};
      for (const op of ops) if (!batch.kept.has(op.id)) seqs[op.id] = batch.seqs.get(op.id);
      return { created, changed, seqs, kept };
    });
  }

  // An op did not undo a newer change: the block stays as it is, its words (when it brought any) go into the block's
  // history, where they can be found and restored, and the block counts as changed so that pages read it again.
  #keep_aside(id, text, now) {
    if (text !== null) this.store.versions.add(id, 'kept', now, { text, note: 'a newer change was kept' });
    this.q.set_seq.run(this.store.next_seq(), id);
  }

  #apply_one(op, now, batch) {
    if (op === null || typeof op !== 'object' || Array.isArray(op)) throw new InputError('an op must be an object');
    const id = need_id(op.id, 'id');
    if (op.type !== 'create') this.flush_created();
    switch (op.type) {
      case 'create':
        return this.#create(id, op, now, batch);
      case 'update':
        return this.#update(id, op, now, batch);
      case 'move':
        return this.#move(id, op, now, batch);
      case 'delete':
        return this.#delete(id, op, now, batch);
      default:
        throw new InputError(typeof op.type === 'string' ? `unknown op type "${op.type.slice(0, 40)}"` : 'type is missing');
    }
  }

  #create(id, op, now, batch) {
    const parent_id = need_parent(op);
    const order_key = need_order_key(op.order_key);
    const text = need_text(op.text);
    const entry_id = need_entry(op.entry_id);
    if (parent_id === id) throw new InputError(`no parent ${id}`, 404);
    const seq = this.store.next_seq();
    const session_id = this.#session(now);
    const { changes, lastInsertRowid } = this.q.insert_block.run(id, parent_id, order_key, text, entry_id, session_id, now, now, seq);
    if (changes === 0) {
      // Ids are ULIDs made by the page, so a known id is a batch sent again after its
      // answer was lost. The create was applied then, and later ops may have changed
      // the block since: apply nothing and answer as the first time.
      this.store.current_seq -= 1;
      const existing = this.q.block.get(id);
      batch.seqs.set(id, existing.seq);
      return { created: { id, session_id: existing.session_id, created_at: existing.created_at }, changed: false };
    }
    // Checked after the insert, which a missing parent rolls back with the whole write.
    if (parent_id !== null && !batch.live_ids.has(parent_id)) {
      this.live(parent_id, 'parent');
      batch.live_ids.add(parent_id);
    }
    batch.seqs.set(id, seq);
    batch.live_ids.add(id);
    batch.fresh.add(id);
    batch.to_read.set(id, { id, parent_id, text });
    if (parent_id === null) this.store.spans.retitle(id, null, text, now);
    // Its search index entry, history and event follow with those of the other blocks made in this write.
    this.#unindexed.push(Number(lastInsertRowid));
    return { created: { id, session_id, created_at: now }, changed: true };
  }

  #update(id, op, now, batch) {
    const text = need_text(op.text);
    const base = op_base(op);
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    batch.seqs.set(id, row.seq);
    if (row.deleted_at !== null) {
      // Typing that reaches us after another client deleted the block changes nothing; words typed over a version of
      // it that the sender saw alive are refused, so that the sender can keep them elsewhere.
      if (base !== null && row.text !== text) throw new InputError(`block ${id} was deleted`, 410);
      return { changed: false };
    }
    if (row.text === text || (base !== null && row.text === batch.last_words.get(id))) {
      batch.based(id, base, null);
      return { changed: false };
    }
    if (!batch.based(id, base, row.text_seq)) {
      batch.kept.set(id, text);
      return { changed: false };
    }
    batch.kept.delete(id);
    const seq = this.store.next_seq();
    this.q.set_text.run(text, now, seq, seq, id);
    batch.seqs.set(id, seq);
    batch.to_read.set(id, { id, parent_id: row.parent_id, text });
    if (row.parent_id === null) this.store.spans.retitle(id, row.text, text, row.created_at);
    // Words typed into a plugin's block are the person's: the plugin's own rewrites come through update_plugin_block.
    this.#event('block.updated', id, now, this.#acting ?? PERSON, text);
    this.store.versions.edited(id, text, now);
    return { changed: true };
  }

  #move(id, op, now, batch) {
    const parent_id = need_parent(op);
    const order_key = need_order_key(op.order_key);
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    batch.seqs.set(id, row.seq);
    if (row.deleted_at !== null) return { changed: false };
    if (parent_id !== null) {
      this.live(parent_id, 'parent');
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
    const seq = this.store.next_seq();
    this.q.set_place.run(parent_id, order_key, now, seq, id);
    batch.seqs.set(id, seq);
    batch.to_read.set(id, { id, parent_id, text: row.text });
    if ((row.parent_id === null) !== (parent_id === null)) {
      this.store.spans.retitle(id, row.parent_id === null ? row.text : null, parent_id === null ? row.text : null, row.created_at);
    }
    if (row.parent_id !== parent_id) this.store.versions.add(id, 'moved', now, { from_id: row.parent_id, to_id: parent_id });
    this.#event('block.moved', id, now, made_by(row), parent_id);
    return { changed: true };
  }

  #delete(id, op, now, batch) {
    const base = op_base(op);
    batch.live_ids.clear();
    const row = this.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    batch.seqs.set(id, row.seq);
    if (row.deleted_at !== null) return { changed: false };
    // A delete made before the block was brought back does not send it to the trash again.
    if (base !== null && row.back_seq !== null && row.back_seq > base) {
      batch.kept.set(id, null);
      return { changed: false };
    }
    if (row.parent_id === null) this.store.spans.retitle(id, row.text, null, row.created_at);
    const stack = [id];
    while (stack.length > 0) {
      const current = stack.pop();
      for (const child of this.q.live_children.all(current)) stack.push(child.id);
      const seq = this.store.next_seq();
      this.q.set_deleted.run(now, id, seq, current);
      batch.seqs.set(current, seq);
      batch.to_read.delete(current);
      this.store.versions.add(current, 'deleted', now);
      this.#event('block.deleted', current, now, made_by(current === id ? row : this.q.block.get(current)), null);
    }
    return { changed: true };
  }

  restore(id, hlc) {
    if (typeof hlc !== 'string' || !/^\d{1,15}$/.test(hlc)) throw new InputError('hlc must be a version of the block');
    return this.store.write(() => {
      const now = this.store.now();
      this.live(id);
      this.store.spans.forget_titles();
      const version = this.store.versions.version(Number(hlc), id);
      if (!version) throw new InputError(`block ${id} has no version ${hlc}`, 404);
      const seq = this.store.next_seq();
      this.q.set_text.run(version.text, now, seq, seq, id);
      this.store.versions.add(id, 'restored', now, { text: version.text });
      this.#event('block.restored', id, now, PERSON, version.text);
      return { block: public_block(this.q.block.get(id)) };
    });
  }

  undelete(id) {
    return this.store.write(() => {
      const now = this.store.now();
      const row = this.q.block.get(id);
      if (!row) throw new InputError(`no block ${id}`, 404);
      if (row.deleted_at === null) return { blocks: [] };
      this.store.spans.forget_titles();
      // The block comes back with the part of its subtree that went with it in the same delete.
      const group = [row];
      for (let i = 0; i < group.length; i += 1) {
        group.push(...this.q.deleted_children.all(group[i].id, row.deleted_with));
      }
      for (const member of group) {
        const seq = this.store.next_seq();
        this.q.undelete.run(seq, seq, member.id);
        this.store.versions.add(member.id, 'undeleted', now);
        this.#event('block.undeleted', member.id, now, PERSON, null);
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
    this.store.transaction(() => {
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
    this.store.transaction(() => {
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
    // The person's edits are found in one pass over the event log, not one pass for each of the plugin's blocks.
    this.#counts ??= this.store.db.prepare(
      `SELECT (SELECT COUNT(*) FROM blocks WHERE made_by = @plugin AND deleted_at IS NULL) AS blocks,
              (SELECT COUNT(DISTINCT e.entity) FROM events e JOIN blocks b ON b.id = e.entity
                WHERE e.origin = @person AND e.name = 'block.updated' AND b.made_by = @plugin AND b.deleted_at IS NULL) AS edited`,
    );
    return this.#counts.get({ plugin, person: PERSON });
  }

  #counts = null;

  make_mine(id) {
    return this.store.write(() => {
      const row = this.live(id);
      if (row.made_by === null) return { block: public_block(row), changed: false };
      this.q.set_mine.run(this.store.now(), this.store.next_seq(), id);
      return { block: public_block(this.q.block.get(id)), changed: true };
    });
  }

  /** A block's files changed: it counts as changed, so that the page reads it again. */
  touch(id, now) {
    this.q.touch.run(now, this.store.next_seq(), id);
  }

  /** A live block's id, parent, text and creation time; null when it is deleted or unknown. */
  live_block(id) {
    const row = this.q.block.get(id);
    return row && row.deleted_at === null ? row : null;
  }

  /** The order key of the last live top-level block, or null. */
  last_top_level_key() {
    return this.q.last_top_key.get().k ?? null;
  }

  // Live notes whose id is `value` or whose first line is `value` (ignoring case).
  notes_called(value) {
    const row = this.q.block.get(value);
    if (row && row.deleted_at === null) return [row.id];
    return this.q.notes_titled.all(value).map((r) => r.id);
  }

  /** How many notes the space holds: live top-level blocks with text or with something under them. */
  note_count() {
    return this.store.db
      .prepare(
        `SELECT COUNT(*) FROM blocks b WHERE b.parent_id IS NULL AND b.deleted_at IS NULL
           AND (b.text <> '' OR EXISTS (SELECT 1 FROM blocks c WHERE c.parent_id = b.id AND c.deleted_at IS NULL))`,
      )
      .pluck()
      .get();
  }
}
