// The files kept for the notes (their records: the bytes live in the file store, files.mjs), what the server read out
// of each (its readings), and which blocks hold which files, in their order.
import { InputError, StoreArea } from './common.mjs';

const SCHEMA = `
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
`;

export function public_file(row) {
  return { id: row.id, name: row.name, mime: row.mime, size: row.size, created_at: row.created_at };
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

export class FileRecords extends StoreArea {
  constructor(store) {
    super(store, SCHEMA, (db) => ({
      file: db.prepare('SELECT * FROM files WHERE id = ?'),
      insert_file: db.prepare(
        'INSERT INTO files (id, name, mime, size, sha256, created_at) VALUES (@id, @name, @mime, @size, @sha256, @created_at)',
      ),
      files_named: db.prepare(
        `SELECT * FROM files WHERE instr(lower(name), lower(?)) > 0
         ORDER BY lower(name) = lower(?) DESC, created_at DESC LIMIT ?`,
      ),
      file_ids: db.prepare('SELECT id FROM files').pluck(),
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
    }));
  }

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
    return this.store.write(() => {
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
    return this.store.write(() => {
      const now = this.store.now();
      const old = this.q.file.get(old_id);
      if (!old) throw new InputError(`no file ${old_id}`, 404);
      this.q.insert_file.run(record);
      const holders = this.q.live_holders.all(old_id).map((r) => r.block_id);
      for (const block_id of holders) {
        this.q.replace_attachment.run(record.id, block_id, old_id);
        this.store.blocks.touch(block_id, now);
        this.store.versions.add(block_id, 'attached', now, { note: record.name });
      }
      return { file: public_file(record), holders };
    });
  }

  /** The files attached to live blocks: {block_id, asset_id}, each block's in their order. */
  live_attachments() {
    return this.q.live_attachments.all();
  }

  attach(block_id, asset_id) {
    return this.store.write(() => {
      const now = this.store.now();
      this.store.blocks.live(block_id);
      const file = this.q.file.get(asset_id);
      if (!file) throw new InputError(`no file ${asset_id}`, 404);
      if (this.q.attachment.get(block_id, asset_id)) return { changed: false };
      this.q.attach.run(block_id, asset_id, this.q.next_position.get(block_id).p);
      this.store.blocks.touch(block_id, now);
      this.store.versions.add(block_id, 'attached', now, { note: file.name });
      return { changed: true };
    });
  }

  detach(block_id, asset_id) {
    return this.store.write(() => {
      const now = this.store.now();
      this.store.blocks.live(block_id);
      const file = this.q.file.get(asset_id);
      if (!this.q.attachment.get(block_id, asset_id)) throw new InputError(`file ${asset_id} is not attached`, 404);
      this.q.detach.run(block_id, asset_id);
      this.store.blocks.touch(block_id, now);
      this.store.versions.add(block_id, 'detached', now, { note: file ? file.name : null });
      return { changed: true };
    });
  }

  file_ids() {
    return this.q.file_ids.all();
  }
}
