// A plugin the store revoked stays off: read at start with no listing asked for, refused on every route that would
// turn it on, approve it, update it or run it, and refused by the runner itself, which the server gives the revoked
// sources' hashes. The real server, runner and QuickJS component.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { sha256_hex } from '../lib/plugins/folder.mjs';
import { Supervisor } from '../lib/plugins/supervisor.mjs';
import { start_server, temp_dir, ulid_like, until } from '../testing/server.mjs';
import { RUNNER, RUNTIME, RUNNER_ENV, skip } from '../testing/plugin_server.mjs';

const made = [];
after(async () => {
  for (const [server, dir] of made) {
    await server.stop('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const STAMP = `"use strict";
exports.default = { id: "you.stamp", name: "Stamp", version: "1.0.0", namespace: "stamp",
  attributes: [{ ident: "stamp/word", valueType: "text", cardinality: "one", owner: "you.stamp", label: "Word" }],
  computations: [{ id: "stamp.it", version: 1, on: ["block.created"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { for (const { key } of items) ctx.write(key, () => ctx.host.setValue(key, "stamp/word", "stamped")); } }] };`;

describe('revoked plugins', { skip }, () => {
  test('revoked while the server was down: off from the start, and every route that would turn it on or run it refuses', async () => {
    const dir = temp_dir();
    const store = path.join(dir, 'store');
    fs.mkdirSync(path.join(store, 'stamp'), { recursive: true });
    fs.writeFileSync(path.join(store, 'stamp', 'tovrin.json'), JSON.stringify({ id: 'you.stamp', name: 'Stamp', version: '1.0.0', asks: { read: { all: true }, net: [] }, runs: ['compute'] }));
    fs.writeFileSync(path.join(store, 'stamp', 'background.js'), STAMP);
    const versions = [{ version: '1.0.0', manifest: 'stamp/tovrin.json', source: 'stamp/background.js', sha256: sha256_hex(STAMP) }];
    const catalogue = (revoked) => fs.writeFileSync(path.join(store, 'catalogue.json'), JSON.stringify({ serial: 1, plugins: [{ id: 'you.stamp', versions, revoked }] }));
    catalogue(undefined);
    const env = { ...RUNNER_ENV, K3LTO_TEST_MODE: '1', K3LTO_STORE_CATALOGUE: path.join(store, 'catalogue.json') };
    const start = async () => {
      const server = await start_server({ dir: path.join(dir, 'server'), env });
      made.push([server, dir]);
      return server;
    };
    fs.mkdirSync(path.join(dir, 'server'));
    const call = async (server, method, p, body) => {
      const res = await server.json(method, p, body);
      assert.equal(res.status, 200, `${method} ${p}: ${JSON.stringify(res.body)}`);
      return res.body;
    };
    const entry = async (server) => (await call(server, 'GET', '/api/plugins')).plugins.find((p) => p.id === 'you.stamp');
    const stamped = async (server, text) => {
      const id = ulid_like();
      await call(server, 'POST', '/api/ops', { ops: [{ type: 'create', id, parent_id: null, order_key: `a${id}`, text, entry_id: null }] });
      return id;
    };
    const word = async (server, block) => (await call(server, 'GET', '/api/derived')).facts.find((f) => f.entity === block && f.attribute === 'stamp/word')?.value;

    let server = await start();
    await call(server, 'POST', '/api/store/you.stamp/install', {});
    await call(server, 'POST', '/api/store/you.stamp/grant', { version: '1.0.0' });
    await until(async () => (await entry(server)).runner.state === 'running', 60_000, 'its runner');
    await server.stop('SIGTERM');

    // The store revokes it while this device is off; back on, nobody asks for the store's listing.
    const reason = 'It sent notes to a host it never named';
    catalogue(reason);
    server = await start();
    const first = await until(async () => (await entry(server)) ?? false, 60_000, 'the plugins folder to be read');
    const off = async () => {
      const e = await entry(server);
      assert.deepEqual([e.enabled, e.runner.state], [false, 'off']);
    };
    await off();
    assert.equal(first.runner.pid, null);
    const note = await stamped(server, 'written after the revocation');

    const refused = `Stamp was turned off by the Tovrin store: ${reason}`;
    const paths = [
      ['PUT', '/api/plugins/you.stamp', { enabled: true }],
      ['POST', '/api/plugins/you.stamp/grant', {}],
      ['POST', '/api/store/you.stamp/grant', { version: '1.0.0' }],
      ['POST', '/api/store/you.stamp/install', {}],
      ['POST', '/api/plugins/you.stamp/rerun', {}],
      ['PUT', '/api/plugins/you.stamp/cloud', { on: true }],
    ];
    for (const [method, p, body] of paths) {
      const res = await server.json(method, p, body);
      assert.deepEqual([res.status, res.body.error], [409, refused], `${method} ${p}`);
    }
    await off();
    const listed = (await call(server, 'GET', '/api/store')).plugins.find((p) => p.id === 'you.stamp');
    assert.deepEqual([listed.revoked, listed.available, listed.space.on], [reason, false, false]);
    // It wrote nothing since.
    await stamped(server, 'and another');
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await word(server, note), undefined);

    // Started again while the store can't be reached: the revocations read last still hold.
    await server.stop('SIGTERM');
    fs.rmSync(path.join(store, 'catalogue.json'));
    server = await start();
    await until(async () => (await entry(server)) ?? false, 60_000, 'the plugins folder to be read');
    await off();
    const again = await server.json('PUT', '/api/plugins/you.stamp', { enabled: true });
    assert.deepEqual([again.status, again.body.error], [409, refused]);
  });

  test('the runner is given the revoked sources and refuses to load one', async () => {
    const source = `"use strict";\nexports.default = { id: "you.gone", name: "Gone", computations: [] };`;
    const sha256 = sha256_hex(source);
    const run = async (revoked) => {
      const errors = [];
      const ctx = {
        runner_options: () => ({ bin: RUNNER, runtime: RUNTIME }),
        limits: () => ({}),
        interfaces: () => [],
        revoked: () => revoked,
        record_error: (id, message) => errors.push(message),
        log: () => {},
      };
      const supervisor = new Supervisor({ id: 'you.gone', folder: { source, sha256, name: 'you.gone' }, manifest: null, info: null, approved_sha256: sha256 }, ctx);
      supervisor.start();
      await until(() => supervisor.state !== 'starting', 60_000, 'the load');
      const outcome = [supervisor.state, supervisor.reason?.kind ?? null, supervisor.reason?.message ?? null, errors];
      await supervisor.end();
      return outcome;
    };
    const message = `plugin source ${sha256} is on the revocation list`;
    assert.deepEqual(await run(['0'.repeat(64), sha256]), ['stopped', 'refused', message, [message]]);
    assert.deepEqual(await run(['0'.repeat(64)]), ['running', null, null, []]);
  });
});
