// What the plugin host keeps in the device's SQLite file: each plugin's grant and whether it is on, its own
// key-value store and how far its work on the notes' changes is done (each of these per space: a plugin approved in
// one space is not approved in another), its outbound requests and its errors, and the shared places several
// plugins work in. Every statement is parameterised. A grant never holds a secret's value: secrets stay with the
// desktop's secret broker.
const SCHEMA = `
CREATE TABLE IF NOT EXISTS plugin_grants (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  grant_json TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  granted_at INTEGER NOT NULL,
  PRIMARY KEY (space, plugin)
);
CREATE TABLE IF NOT EXISTS plugin_store (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (space, plugin, key)
);
CREATE TABLE IF NOT EXISTS plugin_versions (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  computation TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (space, plugin, computation)
);
-- The things (entities) a plugin made with writes.ensureEntity: a plugin that reads only some notes may read and
-- write these too.
CREATE TABLE IF NOT EXISTS plugin_entities (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  entity TEXT NOT NULL,
  PRIMARY KEY (space, plugin, entity)
);
CREATE TABLE IF NOT EXISTS plugin_own_blocks (
  plugin TEXT NOT NULL,
  slot TEXT NOT NULL,
  under TEXT NOT NULL,
  block_id TEXT NOT NULL,
  PRIMARY KEY (plugin, slot, under)
);
CREATE TABLE IF NOT EXISTS plugin_suggestions (
  id TEXT PRIMARY KEY,
  plugin TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  place TEXT NOT NULL,
  body_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS plugin_suggestions_by_plugin ON plugin_suggestions (plugin, created_at);
CREATE TABLE IF NOT EXISTS plugin_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plugin TEXT NOT NULL,
  at INTEGER NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  host TEXT NOT NULL,
  status INTEGER,
  bytes_out INTEGER NOT NULL,
  bytes_in INTEGER NOT NULL,
  error TEXT,
  code TEXT
);
CREATE INDEX IF NOT EXISTS plugin_requests_by_plugin ON plugin_requests (plugin, id);
CREATE TABLE IF NOT EXISTS plugin_ai_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plugin TEXT NOT NULL,
  at INTEGER NOT NULL,
  call TEXT NOT NULL,
  purpose TEXT,
  answered INTEGER NOT NULL,
  reason TEXT
);
CREATE INDEX IF NOT EXISTS plugin_ai_calls_by_plugin ON plugin_ai_calls (plugin, id);
CREATE TABLE IF NOT EXISTS plugin_shared_places (
  place TEXT NOT NULL,
  plugin TEXT NOT NULL,
  PRIMARY KEY (place, plugin)
);
CREATE TABLE IF NOT EXISTS plugin_errors (
  plugin TEXT NOT NULL,
  message TEXT NOT NULL,
  file TEXT,
  at INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (plugin, message)
);
-- How far in a space's changes a plugin's work is done: every change up to \`seq\` was worked off (its facts
-- written). Moved on only once that work is done, so what changed after it is heard again when the plugin next
-- runs there: after it was off, taken back or moved to Tovrin Compute, and after the server ended, however it ended.
CREATE TABLE IF NOT EXISTS plugin_cursors (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY (space, plugin)
);
CREATE TABLE IF NOT EXISTS plugin_cloud_runs (
  space TEXT NOT NULL,
  plugin TEXT NOT NULL,
  since INTEGER NOT NULL,
  PRIMARY KEY (space, plugin)
);
`;

// Requests (and AI calls) kept per plugin; older ones go.
const KEEP_REQUESTS = 1000;
// A plugin's errors kept (the newest; the page shows at most 100), and the longest text kept of one: a plugin
// chooses its messages, and one that makes a new one at every call must not fill the disk.
const KEEP_ERRORS = 200;
const ERROR_CHARS = 2000;

// The tables that became per space, with the columns they had before: a device's rows from then move to the space
// open at the upgrade, the one they were given in.
const PER_SPACE = {
  plugin_grants: 'plugin, sha256, grant_json, enabled, granted_at',
  plugin_store: 'plugin, key, value',
  plugin_versions: 'plugin, computation, version',
};

function move_into_spaces(db, space) {
  const columns = (table) => db.prepare(`PRAGMA table_info(${table})`).all().map((c) => c.name);
  const old = Object.keys(PER_SPACE).filter((t) => {
    const names = columns(t);
    return names.length > 0 && !names.includes('space');
  });
  const paused = columns('plugin_paused').length > 0;
  if (old.length === 0 && !paused) return;
  db.transaction(() => {
    for (const table of old) db.exec(`ALTER TABLE ${table} RENAME TO ${table}_before_spaces`);
    db.exec(SCHEMA);
    for (const table of old) {
      const cols = PER_SPACE[table];
      db.prepare(`INSERT INTO ${table} (space, ${cols}) SELECT ?, ${cols} FROM ${table}_before_spaces`).run(space);
      db.exec(`DROP TABLE ${table}_before_spaces`);
    }
    // Where a runner stopped is where its work was done: the same cursor.
    if (paused) {
      db.exec('INSERT OR IGNORE INTO plugin_cursors (space, plugin, seq) SELECT space, plugin, seq FROM plugin_paused');
      db.exec('DROP TABLE plugin_paused');
    }
  })();
}

export class PluginRecords {
  /** `space()` names the open space: what a call without its own space acts on. */
  constructor(db, { space = () => 'local' } = {}) {
    this.space = space;
    move_into_spaces(db, space());
    db.exec(SCHEMA);
    // A ledger made before refusals carried their code gets the column.
    if (!db.prepare('PRAGMA table_info(plugin_requests)').all().some((c) => c.name === 'code')) {
      db.exec('ALTER TABLE plugin_requests ADD COLUMN code TEXT');
    }
    this.db = db;
    this.q = {
      grant: db.prepare('SELECT * FROM plugin_grants WHERE space = ? AND plugin = ?'),
      grants: db.prepare('SELECT space, plugin, grant_json FROM plugin_grants ORDER BY plugin, space'),
      grants_of: db.prepare('SELECT * FROM plugin_grants WHERE plugin = ? ORDER BY space'),
      turn_off: db.prepare('UPDATE plugin_grants SET enabled = 0 WHERE plugin = ?'),
      put_grant: db.prepare(
        `INSERT INTO plugin_grants (space, plugin, sha256, grant_json, enabled, granted_at) VALUES (?, ?, ?, ?, 1, ?)
         ON CONFLICT (space, plugin) DO UPDATE SET sha256 = excluded.sha256, grant_json = excluded.grant_json,
           enabled = 1, granted_at = excluded.granted_at`,
      ),
      drop_grant: db.prepare('DELETE FROM plugin_grants WHERE space = ? AND plugin = ?'),
      set_enabled: db.prepare('UPDATE plugin_grants SET enabled = ? WHERE space = ? AND plugin = ?'),
      cloud_on: db.prepare('SELECT 1 FROM plugin_cloud_runs WHERE space = ? AND plugin = ?'),
      put_cloud: db.prepare('INSERT OR IGNORE INTO plugin_cloud_runs (space, plugin, since) VALUES (?, ?, ?)'),
      drop_cloud: db.prepare('DELETE FROM plugin_cloud_runs WHERE space = ? AND plugin = ?'),
      cursor: db.prepare('SELECT seq FROM plugin_cursors WHERE space = ? AND plugin = ?'),
      put_cursor: db.prepare(
        `INSERT INTO plugin_cursors (space, plugin, seq) VALUES (?, ?, ?)
         ON CONFLICT (space, plugin) DO UPDATE SET seq = excluded.seq`,
      ),
      made_entity: db.prepare('SELECT 1 FROM plugin_entities WHERE space = ? AND plugin = ? AND entity = ?'),
      put_made_entity: db.prepare('INSERT OR IGNORE INTO plugin_entities (space, plugin, entity) VALUES (?, ?, ?)'),
      kv_get: db.prepare('SELECT value FROM plugin_store WHERE space = ? AND plugin = ? AND key = ?'),
      kv_set: db.prepare(
        `INSERT INTO plugin_store (space, plugin, key, value) VALUES (?, ?, ?, ?)
         ON CONFLICT (space, plugin, key) DO UPDATE SET value = excluded.value`,
      ),
      kv_delete: db.prepare('DELETE FROM plugin_store WHERE space = ? AND plugin = ? AND key = ?'),
      kv_keys: db.prepare(
        'SELECT key FROM plugin_store WHERE space = ? AND plugin = ? AND substr(key, 1, length(?)) = ? ORDER BY key',
      ),
      kv_size: db.prepare(
        `SELECT COUNT(*) AS n, COALESCE(SUM(length(CAST(key AS BLOB)) + length(CAST(value AS BLOB))), 0) AS bytes
         FROM plugin_store WHERE space = ? AND plugin = ?`,
      ),
      kv_clear: db.prepare('DELETE FROM plugin_store WHERE space = ? AND plugin = ?'),
      version: db.prepare('SELECT version FROM plugin_versions WHERE space = ? AND plugin = ? AND computation = ?'),
      put_version: db.prepare(
        `INSERT INTO plugin_versions (space, plugin, computation, version) VALUES (?, ?, ?, ?)
         ON CONFLICT (space, plugin, computation) DO UPDATE SET version = excluded.version`,
      ),
      own_block: db.prepare('SELECT block_id FROM plugin_own_blocks WHERE plugin = ? AND slot = ? AND under = ?'),
      put_own_block: db.prepare(
        `INSERT INTO plugin_own_blocks (plugin, slot, under, block_id) VALUES (?, ?, ?, ?)
         ON CONFLICT (plugin, slot, under) DO UPDATE SET block_id = excluded.block_id`,
      ),
      drop_own_block: db.prepare('DELETE FROM plugin_own_blocks WHERE plugin = ? AND slot = ? AND under = ?'),
      suggestion: db.prepare('SELECT id FROM plugin_suggestions WHERE id = ?'),
      add_suggestion: db.prepare(
        `INSERT INTO plugin_suggestions (id, plugin, kind, title, place, body_json, state, created_at)
         VALUES (@id, @plugin, @kind, @title, @place, @body_json, 'open', @created_at)`,
      ),
      suggestions_since: db.prepare('SELECT COUNT(*) AS n FROM plugin_suggestions WHERE plugin = ? AND created_at >= ?'),
      suggestions: db.prepare('SELECT * FROM plugin_suggestions WHERE plugin = ? ORDER BY created_at DESC, id LIMIT ?'),
      add_request: db.prepare(
        `INSERT INTO plugin_requests (plugin, at, method, url, host, status, bytes_out, bytes_in, error, code)
         VALUES (@plugin, @at, @method, @url, @host, @status, @bytes_out, @bytes_in, @error, @code)`,
      ),
      trim_requests: db.prepare(
        'DELETE FROM plugin_requests WHERE plugin = ? AND id <= (SELECT MAX(id) FROM plugin_requests WHERE plugin = ?) - ?',
      ),
      requests: db.prepare('SELECT * FROM plugin_requests WHERE plugin = ? ORDER BY id DESC LIMIT ?'),
      add_error: db.prepare(
        `INSERT INTO plugin_errors (plugin, message, file, at, count) VALUES (?, ?, ?, ?, 1)
         ON CONFLICT (plugin, message) DO UPDATE SET at = excluded.at, count = count + 1`,
      ),
      errors: db.prepare('SELECT * FROM plugin_errors WHERE plugin = ? ORDER BY at DESC LIMIT ?'),
      trim_errors: db.prepare(
        `DELETE FROM plugin_errors WHERE plugin = ? AND rowid NOT IN
           (SELECT rowid FROM plugin_errors WHERE plugin = ? ORDER BY at DESC, rowid DESC LIMIT ?)`,
      ),
      shared_places: db.prepare('SELECT place, plugin FROM plugin_shared_places ORDER BY place, plugin'),
      places_of: db.prepare('SELECT place FROM plugin_shared_places WHERE plugin = ?'),
      drop_place: db.prepare('DELETE FROM plugin_shared_places WHERE place = ?'),
      add_place_member: db.prepare('INSERT INTO plugin_shared_places (place, plugin) VALUES (?, ?)'),
    };
  }

  // Grants (a call without a space acts on the open one) -------------------------
  grant(plugin, space = this.space()) {
    const row = this.q.grant.get(space, plugin);
    if (!row) return null;
    return { sha256: row.sha256, grant: JSON.parse(row.grant_json), enabled: row.enabled === 1, at: row.granted_at };
  }

  /** Every plugin's grant in every space: [{ space, plugin, grant }]. */
  grants() {
    return this.q.grants.all().map((r) => ({ space: r.space, plugin: r.plugin, grant: JSON.parse(r.grant_json) }));
  }

  /** The plugin's grants in every space: [{ space, sha256, grant, enabled }]. */
  grants_of(plugin) {
    return this.q.grants_of.all(plugin).map((r) => ({ space: r.space, sha256: r.sha256, grant: JSON.parse(r.grant_json), enabled: r.enabled === 1 }));
  }

  /** Turns the plugin off in every space; its grants stay. */
  turn_off_everywhere(plugin) {
    return this.q.turn_off.run(plugin).changes;
  }

  put_grant(plugin, sha256, grant, space = this.space()) {
    this.q.put_grant.run(space, plugin, sha256, JSON.stringify(grant), Date.now());
  }

  drop_grant(plugin, space = this.space()) {
    this.q.drop_grant.run(space, plugin);
  }

  set_enabled(plugin, enabled, space = this.space()) {
    this.q.set_enabled.run(enabled ? 1 : 0, space, plugin);
  }

  /** Forgets what every plugin had in a space that is removed. */
  drop_space(space) {
    this.db.transaction(() => {
      for (const table of ['plugin_grants', 'plugin_store', 'plugin_versions', 'plugin_entities', 'plugin_cursors']) {
        this.db.prepare(`DELETE FROM ${table} WHERE space = ?`).run(space);
      }
    })();
  }

  // How far its work on a space's changes is done ------------------------------------
  cursor(space, plugin) {
    return this.q.cursor.get(space, plugin)?.seq ?? null;
  }

  put_cursor(space, plugin, seq) {
    this.q.put_cursor.run(space, plugin, seq);
  }

  // The things it made -------------------------------------------------------------
  made_entity(space, plugin, entity) {
    return this.q.made_entity.get(space, plugin, entity) !== undefined;
  }

  put_made_entity(space, plugin, entity) {
    this.q.put_made_entity.run(space, plugin, entity);
  }

  // The plugin's own store in a space (values are JSON text) -------------------------
  kv_get(plugin, key, space = this.space()) {
    const row = this.q.kv_get.get(space, plugin, key);
    return row ? JSON.parse(row.value) : null;
  }

  kv_set(plugin, key, value, space = this.space()) {
    if (value === null) this.q.kv_delete.run(space, plugin, key);
    else this.q.kv_set.run(space, plugin, key, JSON.stringify(value));
  }

  kv_keys(plugin, prefix, space = this.space()) {
    return this.q.kv_keys.all(space, plugin, prefix, prefix).map((r) => r.key);
  }

  kv_size(plugin, space = this.space()) {
    return this.q.kv_size.get(space, plugin);
  }

  kv_clear(plugin, space = this.space()) {
    return this.q.kv_clear.run(space, plugin).changes;
  }

  // The version of each computation whose every key has run in a space ------------------
  ran_version(plugin, computation, space = this.space()) {
    return this.q.version.get(space, plugin, computation)?.version ?? null;
  }

  put_ran_version(plugin, computation, version, space = this.space()) {
    this.q.put_version.run(space, plugin, computation, version);
  }

  // Its own blocks: which block holds each slot under a block ---------------------
  own_block(plugin, slot, under) {
    return this.q.own_block.get(plugin, slot, under)?.block_id ?? null;
  }

  put_own_block(plugin, slot, under, block_id) {
    this.q.put_own_block.run(plugin, slot, under, block_id);
  }

  drop_own_block(plugin, slot, under) {
    this.q.drop_own_block.run(plugin, slot, under);
  }

  // Suggestions it posted -----------------------------------------------------------
  has_suggestion(id) {
    return this.q.suggestion.get(id) !== undefined;
  }

  add_suggestion(entry) {
    this.q.add_suggestion.run(entry);
  }

  suggestions_since(plugin, at) {
    return this.q.suggestions_since.get(plugin, at).n;
  }

  suggestions(plugin, limit = 100) {
    return this.q.suggestions.all(plugin, limit);
  }

  // The outbound ledger and errors --------------------------------------------
  add_request(entry) {
    this.q.add_request.run({ status: null, error: null, code: null, ...entry });
    this.q.trim_requests.run(entry.plugin, entry.plugin, KEEP_REQUESTS);
  }

  // Every plugin's requests since `since`, oldest first.
  requests_since(since) {
    return this.db.prepare('SELECT * FROM plugin_requests WHERE at >= ? ORDER BY id').all(since);
  }

  /** Notes one AI call of a plugin: which call, its purpose (never its input) and whether it was answered. */
  add_ai_call({ plugin, at = Date.now(), call, purpose = null, answered, reason = null }) {
    this.db.prepare('INSERT INTO plugin_ai_calls (plugin, at, call, purpose, answered, reason) VALUES (?, ?, ?, ?, ?, ?)').run(plugin, at, call, purpose, answered ? 1 : 0, reason);
    this.db
      .prepare('DELETE FROM plugin_ai_calls WHERE plugin = ? AND id NOT IN (SELECT id FROM plugin_ai_calls WHERE plugin = ? ORDER BY id DESC LIMIT ?)')
      .run(plugin, plugin, KEEP_REQUESTS);
  }

  // Every plugin's AI calls since `since`, oldest first.
  ai_calls_since(since) {
    return this.db.prepare('SELECT * FROM plugin_ai_calls WHERE at >= ? ORDER BY id').all(since);
  }

  requests(plugin, limit = 200) {
    return this.q.requests.all(plugin, limit);
  }

  add_error(plugin, message, file = null) {
    const text = String(message);
    this.q.add_error.run(plugin, text.length > ERROR_CHARS ? `${text.slice(0, ERROR_CHARS - 1)}…` : text, file, Date.now());
    this.q.trim_errors.run(plugin, plugin, KEEP_ERRORS);
  }

  errors(plugin, limit = 100) {
    return this.q.errors.all(plugin, limit);
  }


  // Shared places ------------------------------------------------------------------
  /** Every shared place with its members: [{ place, members }]. */
  shared_places() {
    const by = new Map();
    for (const row of this.q.shared_places.all()) {
      if (!by.has(row.place)) by.set(row.place, []);
      by.get(row.place).push(row.plugin);
    }
    return [...by].map(([place, members]) => ({ place, members }));
  }

  places_of(plugin) {
    return this.q.places_of.all(plugin).map((r) => r.place);
  }

  /** Whether the space runs the plugin in Tovrin Compute rather than on this computer. */
  cloud_on(space, plugin) {
    return this.q.cloud_on.get(space, plugin) !== undefined;
  }

  set_cloud(space, plugin, on, now = Date.now()) {
    if (on) this.q.put_cloud.run(space, plugin, now);
    else this.q.drop_cloud.run(space, plugin);
  }

  /** Makes `members` the place's members; none stops sharing it. */
  set_place(place, members) {
    this.db.transaction(() => {
      this.q.drop_place.run(place);
      for (const plugin of members) this.q.add_place_member.run(place, plugin);
    })();
  }
}

// The open and finished requests a plugin was asked (a mention on a paragraph, a view's input), the inbox's
// notices (a plugin's reply to a request, or a paragraph it tagged in answer) and the inbox's preferences.
const CONVERSATION_SCHEMA = `
CREATE TABLE IF NOT EXISTS plugin_asks (
  plugin TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  view TEXT,
  block TEXT,
  text TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  done INTEGER,
  error TEXT,
  PRIMARY KEY (plugin, id)
);
CREATE TABLE IF NOT EXISTS conversation_notices (
  plugin TEXT NOT NULL,
  id TEXT NOT NULL,
  block TEXT NOT NULL,
  kind TEXT NOT NULL,
  source TEXT,
  read INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL,
  PRIMARY KEY (plugin, id, block)
);
CREATE TABLE IF NOT EXISTS conversation_muted (plugin TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS conversation_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
`;

// Notices kept in all; older ones go.
const KEEP_NOTICES = 2000;

export class ConversationRecords {
  constructor(db) {
    db.exec(CONVERSATION_SCHEMA);
    this.q = {
      ask: db.prepare('SELECT * FROM plugin_asks WHERE plugin = ? AND id = ?'),
      asks: db.prepare('SELECT * FROM plugin_asks WHERE plugin = ? ORDER BY at DESC, id'),
      open_on: db.prepare(
        "SELECT * FROM plugin_asks WHERE plugin = ? AND kind = 'mention' AND block = ? AND done IS NULL ORDER BY at DESC, id",
      ),
      put_ask: db.prepare(
        `INSERT INTO plugin_asks (plugin, id, kind, view, block, text, seq, at, done, error)
         VALUES (@plugin, @id, @kind, @view, @block, @text, @seq, @at, NULL, NULL)
         ON CONFLICT (plugin, id) DO UPDATE SET text = excluded.text, seq = excluded.seq, at = excluded.at,
           done = NULL, error = NULL`,
      ),
      finish: db.prepare('UPDATE plugin_asks SET done = ?, error = ? WHERE plugin = ? AND id = ?'),
      drop_ask: db.prepare('DELETE FROM plugin_asks WHERE plugin = ? AND id = ?'),
      tagged: db.prepare(
        `SELECT DISTINCT f.entity AS block FROM facts f JOIN blocks b ON b.id = f.entity
         WHERE substr(f.source, 1, length(?)) = ? AND f.created_at >= ? AND f.ended_at IS NULL AND b.deleted_at IS NULL`,
      ),
      add_notice: db.prepare(
        `INSERT INTO conversation_notices (plugin, id, block, kind, source, read, at) VALUES (?, ?, ?, ?, ?, 0, ?)
         ON CONFLICT (plugin, id, block) DO NOTHING`,
      ),
      notices: db.prepare('SELECT * FROM conversation_notices ORDER BY at DESC, rowid DESC LIMIT ?'),
      trim_notices: db.prepare(
        'DELETE FROM conversation_notices WHERE rowid NOT IN (SELECT rowid FROM conversation_notices ORDER BY at DESC, rowid DESC LIMIT ?)',
      ),
      read: db.prepare('UPDATE conversation_notices SET read = 1 WHERE plugin = ? AND id = ?'),
      muted: db.prepare('SELECT plugin FROM conversation_muted ORDER BY plugin'),
      mute: db.prepare('INSERT INTO conversation_muted (plugin) VALUES (?) ON CONFLICT (plugin) DO NOTHING'),
      unmute: db.prepare('DELETE FROM conversation_muted WHERE plugin = ?'),
      setting: db.prepare('SELECT value FROM conversation_settings WHERE key = ?'),
      put_setting: db.prepare(
        'INSERT INTO conversation_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value',
      ),
    };
  }

  ask(plugin, id) {
    return this.q.ask.get(plugin, id) ?? null;
  }

  asks(plugin) {
    return this.q.asks.all(plugin);
  }

  /** The open mention requests of a plugin on a paragraph, oldest first. */
  open_on(plugin, block) {
    return this.q.open_on.all(plugin, block);
  }

  /** Records a request, or opens it again (asked again under the same id). */
  put_ask(entry) {
    this.q.put_ask.run({ view: null, block: null, ...entry });
  }

  finish(plugin, id, at, error) {
    this.q.finish.run(at, error, plugin, id);
  }

  drop_ask(plugin, id) {
    return this.q.drop_ask.run(plugin, id).changes > 0;
  }

  /** The live paragraphs holding a live fact that a source beginning with `prefix` wrote since `at`. */
  tagged_since(prefix, at) {
    return this.q.tagged.all(prefix, prefix, at).map((r) => r.block);
  }

  add_notice({ plugin, id, block, kind, source, at }) {
    const added = this.q.add_notice.run(plugin, id, block, kind, source, at).changes > 0;
    if (added) this.q.trim_notices.run(KEEP_NOTICES);
    return added;
  }

  notices() {
    return this.q.notices.all(KEEP_NOTICES);
  }

  /** Marks the notices answering one request read; answers whether there was any. */
  mark_read(plugin, id) {
    return this.q.read.run(plugin, id).changes > 0;
  }

  muted() {
    return this.q.muted.all().map((r) => r.plugin);
  }

  set_muted(plugin, muted) {
    if (muted) this.q.mute.run(plugin);
    else this.q.unmute.run(plugin);
  }

  setting(key) {
    return this.q.setting.get(key)?.value ?? null;
  }

  put_setting(key, value) {
    this.q.put_setting.run(key, value);
  }
}
