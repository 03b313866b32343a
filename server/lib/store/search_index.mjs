// The search index: the full-text index of the live blocks' text, and the searches run on it and on the blocks'
// filters (see query.mjs).
import { InputError, StoreArea } from './common.mjs';

// The full-text index of live blocks' text. It holds no copy of the text (the blocks table is its content) and the
// triggers keep it in step with every write in the same transaction: a block enters when it is made or undeleted,
// changes with its text and leaves when it is deleted.
// Edits and deletions reach it through triggers; new blocks are added by the store once per write, in the same
// transaction (see `add`): a trigger per new row costs each row a flush of the index's pending terms, which made a
// batch of creates several times slower.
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

// A store made before the search index gets it, filled from its live blocks, in one transaction; a store made while
// new rows reached the index by a trigger loses the trigger: the store adds them itself now.
function make_index(db) {
  const indexed = db.prepare("SELECT 1 FROM sqlite_master WHERE name = 'blocks_fts'").get();
  if (!indexed) db.transaction(() => db.exec(SEARCH_INDEX))();
  db.exec('DROP TRIGGER IF EXISTS blocks_fts_insert');
}

export class SearchIndex extends StoreArea {
  // Statements of the search's few shapes, kept once made.
  #statements = new Map();

  constructor(store) {
    super(store, make_index, (db) => ({
      index_blocks: db.prepare(
        `INSERT INTO blocks_fts (rowid, text)
         SELECT rowid, text FROM blocks WHERE rowid IN (SELECT value FROM json_each(?)) AND deleted_at IS NULL`,
      ),
      // The first page of blocks whose text matches, best ranked first, the latest change first among equals, each
      // row with how many match. The rank of each match is worked out once, and the matches are counted from the
      // same list rather than looked up in the index again; only those ranked at least as high as the page's last
      // are joined to their blocks (when fewer match, all are).
      search_words: db
        .prepare(
          `WITH ranked AS MATERIALIZED (SELECT rowid AS r, rank AS k FROM blocks_fts WHERE blocks_fts MATCH @match)
           SELECT b.id, (SELECT count(*) FROM ranked) AS total FROM ranked JOIN blocks b ON b.rowid = ranked.r
           WHERE ranked.k <= IFNULL((SELECT k FROM ranked ORDER BY k LIMIT 1 OFFSET @limit - 1), 9e999)
             AND b.deleted_at IS NULL
           ORDER BY ranked.k, b.updated_at DESC LIMIT @limit`,
        )
        .raw(),
    }));
  }

  /** Adds the blocks with these rowids (JSON) that are live to the index, in one statement. */
  add(rowids) {
    this.q.index_blocks.run(rowids);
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
      const rows = this.q.search_words.all({ match, limit });
      return { ids: rows.map(([id]) => id), total: rows.length === 0 ? 0 : rows[0][1] };
    });
  }

  // Runs a search's reads at one point in time; a query the index cannot take is the person's error.
  #search_read(fn) {
    try {
      return this.store.read_transaction(fn)();
    } catch (err) {
      // The words are passed as FTS strings, so only a query the index cannot take at all ends here.
      if (err && err.code === 'SQLITE_ERROR' && /fts5/.test(err.message)) throw new InputError('the search words could not be read');
      throw err;
    }
  }

  #cached(sql) {
    let statement = this.#statements.get(sql);
    if (!statement) {
      if (this.#statements.size > 200) this.#statements.clear();
      statement = this.store.db.prepare(sql);
      this.#statements.set(sql, statement);
    }
    return statement;
  }
}
