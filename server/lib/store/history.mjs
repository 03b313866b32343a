// The history of each block: made, edited (edits within a minute of each other as one version), moved, deleted,
// restored, brought back, files attached and detached; its versions, and the latest changes across the notes with
// what is in the trash.
import { InputError, StoreArea } from './common.mjs';

const EDIT_MERGE_MS = 60 * 1000;

const SCHEMA = `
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
`;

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

export class BlockVersions extends StoreArea {
  constructor(store) {
    super(store, SCHEMA, (db) => ({
      // The history of the blocks with these rowids, made in this write: each was created then, under its parent.
      add_created: db.prepare(
        `INSERT INTO history (block_id, kind, at, until, text, from_id, to_id, note)
         SELECT id, 'created', created_at, created_at, text, NULL, parent_id, NULL FROM blocks
         WHERE rowid IN (SELECT value FROM json_each(?)) ORDER BY rowid`,
      ),
      add: db.prepare(
        `INSERT INTO history (block_id, kind, at, until, text, from_id, to_id, note)
         VALUES (@block_id, @kind, @at, @at, @text, @from_id, @to_id, @note)`,
      ),
      last: db.prepare('SELECT * FROM history WHERE block_id = ? ORDER BY id DESC LIMIT 1'),
      merge: db.prepare('UPDATE history SET text = ?, until = ? WHERE id = ?'),
      of_block: db.prepare('SELECT * FROM history WHERE block_id = ? ORDER BY id DESC LIMIT 500'),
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
    }));
  }

  /** Records one change of a block: its kind, when, and the text, the places or the note that go with it. */
  add(block_id, kind, at, fields = {}) {
    this.q.add.run({
      block_id,
      kind,
      at,
      text: fields.text ?? null,
      from_id: fields.from_id ?? null,
      to_id: fields.to_id ?? null,
      note: fields.note ?? null,
    });
  }

  /** Records the creation of the blocks with these rowids (JSON), made in this write, in one statement. */
  add_created(rowids) {
    this.q.add_created.run(rowids);
  }

  /** Records an edit of a block's text: the same version as an edit or creation of it less than a minute before. */
  edited(id, text, now) {
    const last = this.q.last.get(id);
    if (last && (last.kind === 'edited' || last.kind === 'created') && now - last.until <= EDIT_MERGE_MS) {
      this.q.merge.run(text, now, last.id);
    } else {
      this.add(id, 'edited', now, { text });
    }
  }

  /** The version `hlc` of the block, when it holds text; undefined otherwise. */
  version(hlc, id) {
    return this.q.version.get(hlc, id);
  }

  history(id) {
    const row = this.store.blocks.q.block.get(id);
    if (!row) throw new InputError(`no block ${id}`, 404);
    return this.q.of_block.all(id).map(history_entry);
  }

  changes(limit = 300) {
    const read = this.store.read_transaction(() => ({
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
}
