// The account cloud the stand-in plays: people's accounts and everything that holds an account's key (devices,
// recovery codes, passkeys), join requests, recovery-code changes, security alerts and the sign-in provider's codes.
// It lives in its own SQLite file (`K3LTO_CLOUD_DB`) so that two notes servers, two devices of one person, can share
// it. Every statement is parameterised; a recovery code is kept only as a salted hash.
import Database from 'better-sqlite3';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  first_name TEXT,
  last_name TEXT,
  created_at INTEGER NOT NULL,
  g INTEGER NOT NULL DEFAULT 0,
  rekey_from INTEGER,
  rekey_to INTEGER,
  rekey_revoked TEXT,
  rekey_until INTEGER
);
CREATE TABLE IF NOT EXISTS holders (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT,
  platform TEXT,
  device_id TEXT,
  added_at INTEGER NOT NULL,
  approved_by TEXT NOT NULL,
  root_from INTEGER,
  code_hash TEXT,
  revoked_at INTEGER,
  revoke_reason TEXT
);
CREATE INDEX IF NOT EXISTS holders_by_user ON holders (user_id, seq);
CREATE TABLE IF NOT EXISTS join_requests (
  req_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  name TEXT,
  platform TEXT,
  words TEXT NOT NULL,
  show_words INTEGER NOT NULL,
  approve_by INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS join_requests_by_user ON join_requests (user_id, created_at);
CREATE TABLE IF NOT EXISTS recovery_changes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  add_holder TEXT,
  remove_holder TEXT,
  by_holder TEXT NOT NULL,
  requested_at INTEGER NOT NULL,
  due_at INTEGER NOT NULL,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alerts (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  code TEXT,
  g INTEGER NOT NULL,
  holder TEXT,
  rid TEXT,
  by_holder TEXT,
  at INTEGER NOT NULL,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS cloud_spaces (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  synced_at INTEGER,
  PRIMARY KEY (user_id, id)
);
CREATE TABLE IF NOT EXISTS sign_in_codes (
  code_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
`;

export class CloudStore {
  constructor(file) {
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('synchronous = FULL');
    // Two notes servers may write at once; one waits for the other.
    this.db.pragma('busy_timeout = 5000');
    this.db.exec(SCHEMA);
    const db = this.db;
    this.q = {
      user: db.prepare('SELECT * FROM users WHERE id = ?'),
      user_by_email: db.prepare('SELECT * FROM users WHERE email = ?'),
      add_user: db.prepare(
        'INSERT INTO users (id, email, first_name, last_name, created_at) VALUES (@id, @email, @first_name, @last_name, @created_at)',
      ),
      set_g: db.prepare('UPDATE users SET g = ? WHERE id = ?'),
      set_rekey: db.prepare(
        'UPDATE users SET rekey_from = @from, rekey_to = @to, rekey_revoked = @revoked, rekey_until = @until WHERE id = @id',
      ),
      delete_user: db.prepare('DELETE FROM users WHERE id = ?'),
      holders: db.prepare('SELECT * FROM holders WHERE user_id = ? ORDER BY seq'),
      holder: db.prepare('SELECT * FROM holders WHERE id = ? AND user_id = ?'),
      add_holder: db.prepare(
        `INSERT INTO holders (id, user_id, kind, name, platform, device_id, added_at, approved_by, root_from, code_hash)
         VALUES (@id, @user_id, @kind, @name, @platform, @device_id, @added_at, @approved_by, @root_from, @code_hash)`,
      ),
      rename_holder: db.prepare('UPDATE holders SET name = ? WHERE id = ? AND user_id = ?'),
      revoke_holder: db.prepare(
        'UPDATE holders SET revoked_at = ?, revoke_reason = ? WHERE id = ? AND user_id = ? AND revoked_at IS NULL',
      ),
      delete_holders: db.prepare('DELETE FROM holders WHERE user_id = ?'),
      requests: db.prepare('SELECT * FROM join_requests WHERE user_id = ? ORDER BY created_at, req_id'),
      request: db.prepare('SELECT * FROM join_requests WHERE req_id = ? AND user_id = ?'),
      last_request_of: db.prepare(
        'SELECT * FROM join_requests WHERE user_id = ? AND device_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1',
      ),
      add_request: db.prepare(
        `INSERT INTO join_requests (req_id, user_id, device_id, name, platform, words, show_words, approve_by, state, created_at)
         VALUES (@req_id, @user_id, @device_id, @name, @platform, @words, @show_words, @approve_by, 'open', @created_at)`,
      ),
      set_request_state: db.prepare('UPDATE join_requests SET state = ? WHERE req_id = ? AND user_id = ? AND state = ?'),
      delete_requests: db.prepare('DELETE FROM join_requests WHERE user_id = ?'),
      changes: db.prepare("SELECT * FROM recovery_changes WHERE user_id = ? AND state = 'pending' ORDER BY requested_at, id"),
      change: db.prepare('SELECT * FROM recovery_changes WHERE id = ? AND user_id = ?'),
      add_change: db.prepare(
        `INSERT INTO recovery_changes (id, user_id, add_holder, remove_holder, by_holder, requested_at, due_at, state)
         VALUES (@id, @user_id, @add_holder, @remove_holder, @by_holder, @requested_at, @due_at, 'pending')`,
      ),
      set_change_state: db.prepare(
        "UPDATE recovery_changes SET state = ? WHERE id = ? AND user_id = ? AND state = 'pending'",
      ),
      delete_changes: db.prepare('DELETE FROM recovery_changes WHERE user_id = ?'),
      alerts: db.prepare('SELECT * FROM alerts WHERE user_id = ? ORDER BY seq'),
      add_alert: db.prepare(
        `INSERT INTO alerts (user_id, kind, code, g, holder, rid, by_holder, at, detail)
         VALUES (@user_id, @kind, @code, @g, @holder, @rid, @by_holder, @at, @detail)`,
      ),
      delete_alerts: db.prepare('DELETE FROM alerts WHERE user_id = ?'),
      spaces: db.prepare('SELECT id, name, synced_at FROM cloud_spaces WHERE user_id = ? ORDER BY name, id'),
      space: db.prepare('SELECT id, name, synced_at FROM cloud_spaces WHERE user_id = ? AND id = ?'),
      delete_spaces: db.prepare('DELETE FROM cloud_spaces WHERE user_id = ?'),
      put_space: db.prepare(
        `INSERT INTO cloud_spaces (user_id, id, name, synced_at) VALUES (?, ?, ?, ?)
         ON CONFLICT (user_id, id) DO UPDATE SET name = excluded.name, synced_at = excluded.synced_at`,
      ),
      add_sign_in_code: db.prepare('INSERT INTO sign_in_codes (code_hash, email, expires_at) VALUES (?, ?, ?)'),
      take_sign_in_code: db.prepare('DELETE FROM sign_in_codes WHERE code_hash = ? RETURNING email, expires_at'),
      drop_old_sign_in_codes: db.prepare('DELETE FROM sign_in_codes WHERE expires_at < ?'),
    };
  }

  close() {
    this.db.close();
  }

  /** Runs `fn` in one transaction that takes the write lock at once, so that two servers never interleave. */
  atomically(fn) {
    return this.db.transaction(fn).immediate();
  }

  user(id) {
    return this.q.user.get(id);
  }
  user_by_email(email) {
    return this.q.user_by_email.get(email);
  }
  add_user(user) {
    this.q.add_user.run(user);
  }
  set_g(user_id, g) {
    this.q.set_g.run(g, user_id);
  }
  set_rekey(user_id, rekey) {
    this.q.set_rekey.run({
      id: user_id,
      from: rekey?.from ?? null,
      to: rekey?.to ?? null,
      revoked: rekey ? JSON.stringify(rekey.revoked) : null,
      until: rekey?.until ?? null,
    });
  }
  delete_user(user_id) {
    this.atomically(() => {
      this.q.delete_alerts.run(user_id);
      this.q.delete_changes.run(user_id);
      this.q.delete_requests.run(user_id);
      this.q.delete_holders.run(user_id);
      this.q.delete_spaces.run(user_id);
      this.q.delete_user.run(user_id);
    });
  }

  holders(user_id) {
    return this.q.holders.all(user_id);
  }
  holder(user_id, id) {
    return this.q.holder.get(id, user_id);
  }
  add_holder(holder) {
    this.q.add_holder.run({
      name: null,
      platform: null,
      device_id: null,
      root_from: null,
      code_hash: null,
      ...holder,
    });
  }
  rename_holder(user_id, id, name) {
    this.q.rename_holder.run(name, id, user_id);
  }
  /** Marks a live holder removed; false when it was already gone. */
  revoke_holder(user_id, id, at, reason) {
    return this.q.revoke_holder.run(at, reason, id, user_id).changes > 0;
  }

  requests(user_id) {
    return this.q.requests.all(user_id).map(read_request);
  }
  request(user_id, req_id) {
    return read_request(this.q.request.get(req_id, user_id));
  }
  last_request_of(user_id, device_id) {
    return read_request(this.q.last_request_of.get(user_id, device_id));
  }
  add_request(request) {
    this.q.add_request.run({ ...request, words: JSON.stringify(request.words), show_words: request.show_words ? 1 : 0 });
  }
  /** Moves a request from one state to another; false when it was not in the `from` state. */
  set_request_state(user_id, req_id, from, to) {
    return this.q.set_request_state.run(to, req_id, user_id, from).changes > 0;
  }

  pending_changes(user_id) {
    return this.q.changes.all(user_id);
  }
  change(user_id, id) {
    return this.q.change.get(id, user_id);
  }
  add_change(change) {
    this.q.add_change.run(change);
  }
  /** Ends a pending change as "cancelled" or "done"; false when it was not pending. */
  end_change(user_id, id, state) {
    return this.q.set_change_state.run(state, id, user_id).changes > 0;
  }

  alerts(user_id) {
    return this.q.alerts.all(user_id);
  }
  add_alert(alert) {
    this.q.add_alert.run({ code: null, holder: null, rid: null, by_holder: null, detail: null, ...alert });
  }

  spaces(user_id) {
    return this.q.spaces.all(user_id);
  }
  space(user_id, id) {
    return this.q.space.get(user_id, id);
  }
  put_space(user_id, id, name, synced_at) {
    this.q.put_space.run(user_id, id, name, synced_at);
  }

  add_sign_in_code(code_hash, email, expires_at) {
    this.q.drop_old_sign_in_codes.run(Date.now());
    this.q.add_sign_in_code.run(code_hash, email, expires_at);
  }
  /** Takes a sign-in code once: the e-mail it was made for, or null when it is unknown or expired. */
  take_sign_in_code(code_hash, now) {
    const row = this.q.take_sign_in_code.get(code_hash);
    return row && row.expires_at >= now ? row.email : null;
  }
}

function read_request(row) {
  if (!row) return undefined;
  return { ...row, words: JSON.parse(row.words), show_words: row.show_words === 1 };
}
