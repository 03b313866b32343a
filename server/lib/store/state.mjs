// The page's first load, read by the state's thread (state_worker.mjs) on a connection of its own.
import Database from 'better-sqlite3';
import { BLOCK_JSON } from './blocks.mjs';
import { public_file } from './files.mjs';
import { SPANS_JSON } from './spans.mjs';

// The state's blocks are read a page at a time, each page's JSON about STATE_PAGE_CHARS characters long: text that
// size is made and dropped in the engine's young memory, which serves page after page, whereas larger pages each
// take fresh memory, and touching fresh memory is most of what a large answer costs. The first page holds
// STATE_PAGE_FIRST blocks, each next one as many as the last page's blocks suggest.
const STATE_PAGE_CHARS = 64 * 1024;
const STATE_PAGE_FIRST = 100;
const STATE_PAGE_MAX = 2000;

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
