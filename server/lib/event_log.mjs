// The event log: one row for every change the notes store makes (a block created, changed, moved, deleted or
// brought back; a fact asserted or ended), numbered in the order they happened. Changes written in one transaction
// share a `tx`; `depth` is 0 for what the person did and 1 for what plugins and their computations wrote.
// It keeps the newest EVENTS_KEPT events (a thousand pages of the developer tools); older ones go, a batch at a time,
// except one edit by the person of each block a plugin made, which says that the person has edited it.

const SCHEMA = `
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  tx INTEGER NOT NULL,
  depth INTEGER NOT NULL,
  at INTEGER NOT NULL,
  origin TEXT NOT NULL,
  name TEXT NOT NULL,
  attribute TEXT,
  entity TEXT NOT NULL,
  value TEXT
);
`;
// An index by origin that no query of the log could use: each event paid for it.
const DROPPED = 'DROP INDEX IF EXISTS events_by_origin';

export const PERSON = 'user';
export const EVENTS_PAGE = 100;
export const EVENTS_KEPT = 100_000;
// Older events are dropped once per this many new ones (fewer for a small log), not on every write.
const TRIM_EVERY = 1000;

/** The depth of a change by its origin: the person's own at 0, what plugins wrote after it at 1. */
const depth_of = (origin) => (origin === PERSON ? 0 : 1);

export class EventLog {
  constructor(db, { keep = EVENTS_KEPT } = {}) {
    db.exec(SCHEMA);
    db.exec(DROPPED);
    this.keep = keep;
    this.trim_every = Math.max(1, Math.min(TRIM_EVERY, Math.ceil(keep / 10)));
    this.since_trim = 0;
    this.q = {
      insert: db.prepare(
        `INSERT INTO events (tx, depth, at, origin, name, attribute, entity, value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
      ),
      set_tx: db.prepare('UPDATE events SET tx = seq WHERE seq = ?'),
      // The seq the next event gets.
      next_seq: db
        .prepare(
          `SELECT MAX(IFNULL((SELECT seq FROM sqlite_sequence WHERE name = 'events'), 0),
             IFNULL((SELECT MAX(seq) FROM events), 0)) + 1`,
        )
        .pluck(),
      // The creation of the blocks with these rowids, in the order they were made.
      insert_created: db.prepare(
        `INSERT INTO events (tx, depth, at, origin, name, attribute, entity, value)
         SELECT @tx, @depth, created_at, @origin, 'block.created', NULL, id, json_quote(text) FROM blocks
         WHERE rowid IN (SELECT value FROM json_each(@rowids)) ORDER BY rowid`,
      ),
      page: db.prepare(
        `SELECT seq, tx, depth, at, origin, name, attribute, entity, value FROM events
         WHERE seq < @before AND (@origin IS NULL OR origin = @origin)
           AND (@name IS NULL OR name = @name) AND (@prefix IS NULL OR substr(name, 1, length(@prefix)) = @prefix)
         ORDER BY seq DESC LIMIT @limit`,
      ),
      clear: db.prepare('DELETE FROM events'),
      // Only the rows that go are looked at: of those, the newest edit of each plugin's block stays.
      trim: db.prepare(
        `DELETE FROM events WHERE seq <= @cutoff AND seq NOT IN (
           SELECT MAX(seq) FROM events e
           WHERE seq <= @cutoff AND origin = @person AND name = 'block.updated'
             AND EXISTS (SELECT 1 FROM blocks b WHERE b.id = e.entity AND b.made_by IS NOT NULL)
           GROUP BY entity)`,
      ),
    };
    this.tx = null;
  }

  /** Starts a transaction's changes: the next event opens a new `tx`. */
  begin() {
    this.tx = null;
  }

  record({ at, origin, name, entity, attribute = null, value = null }) {
    const json = value === null || value === undefined ? null : JSON.stringify(value);
    // Values by position: binding by name costs each of a large batch's events as much again.
    const { lastInsertRowid } = this.q.insert.run(this.tx ?? 0, depth_of(origin), at, origin, name, attribute, entity, json);
    // A transaction is numbered after its first event.
    if (this.tx === null) {
      this.q.set_tx.run(lastInsertRowid);
      this.tx = Number(lastInsertRowid);
    }
    this.#trim(1, Number(lastInsertRowid));
  }

  /** Records the creation of `count` blocks made in this transaction, by their rowids (JSON), in one statement. */
  record_created(rowids, count, origin) {
    this.tx ??= this.q.next_seq.get();
    const { lastInsertRowid } = this.q.insert_created.run({ tx: this.tx, depth: depth_of(origin), origin, rowids });
    this.#trim(count, Number(lastInsertRowid));
  }

  #trim(added, last) {
    this.since_trim += added;
    if (this.since_trim >= this.trim_every) {
      this.since_trim = 0;
      this.q.trim.run({ cutoff: last - this.keep, person: PERSON });
    }
  }

  /** One page of events, newest first, older than `before` (a seq). `pattern` is a name or "<kind>.*". */
  page({ before = null, limit = EVENTS_PAGE, origin = null, pattern = null } = {}) {
    let name = null;
    let prefix = null;
    if (pattern !== null) {
      if (pattern.endsWith('.*')) prefix = pattern.slice(0, -1);
      else name = pattern;
    }
    return this.q.page
      .all({ before: before ?? Number.MAX_SAFE_INTEGER, origin, name, prefix, limit })
      .map((row) => ({ ...row, value: row.value === null ? null : JSON.parse(row.value) }));
  }

  clear() {
    this.q.clear.run();
  }
}
