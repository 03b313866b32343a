// A device's plugin records from before grants belonged to a space: its grants, plugin stores, computation versions
// and where its runners stopped move to the space open at the upgrade, the one they were given in, and nothing of
// them shows in another space.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { createRequire } from 'node:module';
import { PluginRecords } from '../lib/plugins/records.mjs';

const require = createRequire(import.meta.url);
const Database = require('better-sqlite3');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-plugin-records-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The tables as a device kept them before.
const BEFORE = `
CREATE TABLE plugin_grants (plugin TEXT PRIMARY KEY, sha256 TEXT NOT NULL, grant_json TEXT NOT NULL, enabled INTEGER NOT NULL, granted_at INTEGER NOT NULL);
CREATE TABLE plugin_store (plugin TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (plugin, key));
CREATE TABLE plugin_versions (plugin TEXT NOT NULL, computation TEXT NOT NULL, version TEXT NOT NULL, PRIMARY KEY (plugin, computation));
CREATE TABLE plugin_paused (space TEXT NOT NULL, plugin TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (space, plugin));
INSERT INTO plugin_grants VALUES ('you.reading', 'abc', '{"scope":"n1","keys":{"token":"k1"}}', 1, 5);
INSERT INTO plugin_grants VALUES ('you.off', 'def', '{}', 0, 6);
INSERT INTO plugin_store VALUES ('you.reading', 'seen', '3');
INSERT INTO plugin_versions VALUES ('you.reading', 'reading.detect', '2');
INSERT INTO plugin_paused VALUES ('s_work', 'you.reading', 41);
`;

test('moves the grants, stores, versions and stops of a device from before to the space open at the upgrade', () => {
  const file = path.join(dir, 'device.db');
  const old = new Database(file);
  old.exec(BEFORE);
  old.close();

  let open = 's_work';
  const db = new Database(file);
  const records = new PluginRecords(db, { space: () => open });
  assert.deepEqual(records.grant('you.reading'), { sha256: 'abc', grant: { scope: 'n1', keys: { token: 'k1' } }, enabled: true, at: 5 });
  assert.equal(records.grant('you.off').enabled, false);
  assert.equal(records.kv_get('you.reading', 'seen'), 3);
  assert.equal(records.ran_version('you.reading', 'reading.detect'), '2');
  assert.equal(records.cursor('s_work', 'you.reading'), 41);
  assert.deepEqual(records.grants().map((g) => [g.space, g.plugin]), [['s_work', 'you.off'], ['s_work', 'you.reading']]);

  // Another space has none of it, and what is given there stays there.
  open = 's_home';
  assert.deepEqual([records.grant('you.reading'), records.kv_get('you.reading', 'seen'), records.ran_version('you.reading', 'reading.detect')], [null, null, null]);
  records.put_grant('you.reading', 'abc', { keys: {} });
  records.kv_set('you.reading', 'seen', 1);
  assert.equal(records.grant('you.reading', 's_work').grant.scope, 'n1');
  assert.equal(records.kv_get('you.reading', 'seen', 's_work'), 3);
  db.close();

  // Opened again, nothing moves twice.
  const again = new PluginRecords(new Database(file), { space: () => 's_home' });
  assert.deepEqual(again.grants().map((g) => [g.space, g.plugin]), [['s_work', 'you.off'], ['s_home', 'you.reading'], ['s_work', 'you.reading']]);
  assert.equal(again.kv_get('you.reading', 'seen'), 1);

  // A space removed takes its plugins' records with it, and only its own.
  again.drop_space('s_work');
  assert.deepEqual(again.grants().map((g) => [g.space, g.plugin]), [['s_home', 'you.reading']]);
  assert.deepEqual([again.kv_get('you.reading', 'seen', 's_work'), again.cursor('s_work', 'you.reading')], [null, null]);
  assert.equal(again.kv_get('you.reading', 'seen'), 1);
});
