// What the device keeps in its own store beside the notes: the spaces on this device, the settings (small values
// kept as JSON text), the sign-in completions the desktop program handed over, and the network blocks and pauses.
// Only the device's store is asked these (see spaces.mjs); each space's own store has the tables all the same.
import { StoreArea } from './common.mjs';

const SCHEMA = `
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
CREATE TABLE IF NOT EXISTS sign_in_completions (
  id INTEGER PRIMARY KEY,
  code TEXT,
  state TEXT,
  received_at INTEGER NOT NULL
);
`;

export class DeviceRecords extends StoreArea {
  // The network blocks' and pauses' statements, and their tables, made when first asked.
  #nq = null;

  constructor(store) {
    super(store, SCHEMA, (db) => ({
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
      get_setting: db.prepare('SELECT value FROM settings WHERE key = ?'),
      set_setting: db.prepare(
        'INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value',
      ),
      delete_setting: db.prepare('DELETE FROM settings WHERE key = ?'),
      add_sign_in_completion: db.prepare('INSERT INTO sign_in_completions (code, state, received_at) VALUES (?, ?, ?)'),
      sign_in_completions: db.prepare('SELECT code, state, received_at FROM sign_in_completions ORDER BY id'),
    }));
  }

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
    if (!this.#nq) {
      this.store.db.exec(`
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
      const db = this.store.db;
      this.#nq = {
        blocks: db.prepare("SELECT * FROM network_blocks WHERE space = ? OR space = '' ORDER BY at, host, plugin"),
        block: db.prepare('INSERT INTO network_blocks (space, host, plugin, at) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING'),
        unblock: db.prepare('DELETE FROM network_blocks WHERE space = ? AND host = ? AND plugin = ?'),
        pauses: db.prepare('SELECT * FROM network_pauses WHERE space = ? ORDER BY at, plugin'),
        pause: db.prepare('INSERT INTO network_pauses (space, plugin, at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING'),
        unpause: db.prepare('DELETE FROM network_pauses WHERE space = ? AND plugin = ?'),
      };
    }
    return this.#nq;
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
