// An approval names the space the sheet was shown for and lands there, whatever space the person opens while it is
// on its way: through the secret broker (a typed key), through the store's install and approval, and refused when
// it arrives for a space that is no longer open. The real server, runner and QuickJS component.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { sha256_hex } from '../lib/plugins/folder.mjs';
import { temp_dir, until } from '../testing/server.mjs';
import { entry, file_servers, skip, write_note } from '../testing/plugin_server.mjs';

const { server_with } = file_servers();
const snapshot = (secrets) => ({ complete: true, legacy: {}, secrets, v: 2 });

// Sends to one host with a key the person types, and reads only a note they pick.
const KEYED = `"use strict";
exports.default = { id: "you.keyed", name: "Keyed", version: "1.0.0",
  asks: { read: { picked: "Which note?" }, net: [{ host: "api.example.com", why: "to look things up" }],
    secrets: [{ name: "token", host: "api.example.com", header: "Authorization: Bearer {secret}", why: "its account" }] },
  computations: [] };`;

const PLAIN = (id) => `"use strict";
exports.default = { id: "${id}", name: "Plain", version: "1.0.0", asks: { read: { all: true }, net: [] }, computations: [] };`;

const call = async (server, method, p, body) => {
  const res = await server.json(method, p, body);
  assert.equal(res.status, 200, `${method} ${p}: ${JSON.stringify(res.body)}`);
  return res.body;
};
const open = (server, id) => call(server, 'POST', `/api/spaces/${id}/open`, {});
const approval_in = async (server, space, id) => {
  await open(server, space);
  return (await entry(server, id))?.approval;
};

describe('approvals and their space', { skip }, () => {
  test('a grant whose key goes through the broker lands in its space when another opens meanwhile; one for a space no longer open is refused', async () => {
    const server = await server_with({ 'you.keyed': { 'background.js': KEYED } }, { K3LTO_SECRET_BROKER: 'stdio' });
    server.send_line(snapshot({}));
    const a = (await call(server, 'GET', '/api/spaces')).current;
    const b = (await call(server, 'POST', '/api/spaces', { name: 'Work' })).space.id;
    const place = await write_note(server, 'Reading list');
    await until(async () => (await entry(server, 'you.keyed')) ?? false, 60_000, 'the plugins folder to be read');

    const before = server.broker_lines.length;
    const granting = server.json('POST', '/api/plugins/you.keyed/grant', { space: a, scope: place, secrets: { token: 'sk-test-0123456789' } });
    await server.broker_wait(before + 2);
    const { set } = server.broker_lines.slice(before).find((l) => l.set);
    // The person opens another space while the key is being stored.
    await open(server, b);
    server.send_line(snapshot({ [`${set.ns}:${set.id}`]: set.value }));
    const granted = await granting;
    assert.equal(granted.status, 200, JSON.stringify(granted.body));
    assert.equal((await entry(server, 'you.keyed')).approval, 'needed', 'nothing approved in the space opened meanwhile');
    assert.equal(await approval_in(server, a, 'you.keyed'), null, 'approved where the sheet was shown');
    const key = (await call(server, 'GET', '/api/plugins/you.keyed/install')).secrets[0];
    assert.deepEqual([key.set, key.keys.map((k) => k.here)], [true, [true]]);

    // Shown in the first space, arriving once the second is open: refused, and neither space has it.
    await call(server, 'DELETE', '/api/plugins/you.keyed/grant');
    await open(server, b);
    const late = await server.json('POST', '/api/plugins/you.keyed/grant', { space: a, scope: place, keys: { token: key.keys[0].id } });
    assert.equal(late.status, 409);
    assert.match(late.body.error, /^This approval was for another space than Work, the one open now/);
    assert.equal((await entry(server, 'you.keyed')).approval, 'needed');
    assert.equal(await approval_in(server, a, 'you.keyed'), 'needed');
  });

  test('a store approval lands in the space it names, or is refused, whenever the person opens another within 300 ms', async () => {
    const dir = temp_dir();
    const write = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
      fs.writeFileSync(path.join(dir, rel), text);
      return sha256_hex(text);
    };
    write('plain/tovrin.json', JSON.stringify({ id: 'you.plain', name: 'Plain', version: '1.0.0', asks: { read: { all: true }, net: [] } }));
    const sha256 = write('plain/background.js', PLAIN('you.plain'));
    write('catalogue.json', JSON.stringify({ serial: 1, plugins: [{ id: 'you.plain', versions: [{ version: '1.0.0', manifest: 'plain/tovrin.json', source: 'plain/background.js', sha256 }] }] }));
    const server = await server_with({}, { K3LTO_TEST_MODE: '1', K3LTO_STORE_CATALOGUE: path.join(dir, 'catalogue.json') });
    try {
      const a = (await call(server, 'GET', '/api/spaces')).current;
      const b = (await call(server, 'POST', '/api/spaces', { name: 'Work' })).space.id;
      for (const ms of [0, 25, 50, 100, 150, 200, 300]) {
        // Not installed yet: the approval installs it first, then grants it.
        const approving = server.json('POST', '/api/store/you.plain/grant', { version: '1.0.0', space: a });
        await new Promise((resolve) => setTimeout(resolve, ms));
        await open(server, b);
        const res = await approving;
        assert.ok(res.status === 200 || res.status === 409, `${ms} ms: ${JSON.stringify(res.body)}`);
        assert.notEqual((await entry(server, 'you.plain'))?.approval, null, `${ms} ms: approved in the space opened meanwhile`);
        await open(server, a);
        const there = await entry(server, 'you.plain');
        assert.equal(there?.approval === null, res.status === 200, `${ms} ms: ${res.status}, ${JSON.stringify(there?.approval)} where the sheet was shown`);
        if (there) await call(server, 'DELETE', '/api/store/you.plain');
      }
      // The sheet shown in the space that is open: approved there.
      await call(server, 'POST', '/api/store/you.plain/grant', { version: '1.0.0', space: a });
      assert.equal((await entry(server, 'you.plain')).approval, null);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
