// The plugin store this server plays, with the real plugin runner and the QuickJS runtime component: the catalogue,
// installing into the plugins folder, approving on the store's sheet, an update that asks for more waiting while the
// old version runs, one that asks for nothing more keeping its grant, removal, and the installs that must fail.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DEFAULT_CATALOGUE, read_catalogue } from '../lib/plugin_store.mjs';
import { sha256_hex } from '../lib/plugins/folder.mjs';
import { start_server, temp_dir, ulid_like, until } from '../testing/server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

const servers = [];
after(async () => {
  for (const s of servers) await s.stop('SIGKILL');
});

async function store_server(env = {}) {
  const server = await start_server({ env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME, K3LTO_TEST_MODE: '1', ...env } });
  servers.push(server);
  return server;
}

const call = async (server, method, p, body) => {
  const res = await server.json(method, p, body);
  assert.equal(res.status, 200, `${method} ${p}: ${JSON.stringify(res.body)}`);
  return res.body;
};
const entry = async (server, id) => (await call(server, 'GET', '/api/plugins')).plugins.find((p) => p.id === id) ?? null;
const offered = async (server, id, fresh = false) => (await call(server, 'GET', `/api/store${fresh ? '?fresh=1' : ''}`)).plugins.find((p) => p.id === id);

async function question(server, text) {
  const id = ulid_like();
  await call(server, 'POST', '/api/ops', { ops: [{ type: 'create', id, parent_id: null, order_key: 'a0', text, entry_id: null }] });
  return id;
}
const marked = async (server, block) =>
  (await call(server, 'GET', '/api/derived')).facts.some((f) => f.entity === block && f.attribute === 'questions/open' && f.value === true);

test('every package of the catalogue matches its checksum and names its plugin', () => {
  const catalogue = read_catalogue(DEFAULT_CATALOGUE);
  assert.ok(catalogue.plugins.length >= 3);
  for (const p of catalogue.plugins) {
    for (const v of p.versions) {
      assert.equal(sha256_hex(fs.readFileSync(v.source, 'utf8')), v.sha256, `${p.id} ${v.version}`);
      const manifest = JSON.parse(fs.readFileSync(v.manifest, 'utf8'));
      assert.deepEqual([manifest.id, manifest.version], [p.id, v.version]);
    }
  }
});

describe('plugin store', { skip }, () => {
  test('installed from the store, approved, updated to a version that asks for more while the old one runs, then removed', async () => {
    const server = await store_server();
    const listing = await call(server, 'GET', '/api/store');
    assert.equal(listing.state, 'ok');
    assert.deepEqual(listing.plugins.map((p) => [p.id, p.installed, p.available]), [
      ['you.reading', null, true],
      ['tovrin.questions', null, true],
      ['tovrin.tides', null, true],
    ]);
    const page = await call(server, 'GET', '/api/store/tovrin.questions');
    assert.equal(page.can.sentence, 'It works on this computer, and nothing it reads leaves it.');
    assert.deepEqual(page.can.adds, ['Adds a view', 'Shows a tag under paragraphs it marks']);
    assert.equal(page.can.work, true);

    // Installing puts it in the plugins folder; it waits for approval like a folder plugin.
    assert.deepEqual(await call(server, 'POST', '/api/store/tovrin.questions/install', {}), { ok: true, version: '1.0.0', waiting: false });
    const folder = path.join(server.dir, 'data', 'plugins', 'tovrin.questions');
    assert.ok(fs.existsSync(path.join(folder, 'background.js')));
    const installed = await entry(server, 'tovrin.questions');
    assert.deepEqual([installed.source, installed.approval, installed.enabled, installed.path], ['store', 'needed', false, folder]);
    assert.equal((await offered(server, 'tovrin.questions')).installed, '1.0.0');

    const sheet = await call(server, 'GET', '/api/store/tovrin.questions/sheet');
    assert.deepEqual([sheet.version, sheet.granted, sheet.origin], ['1.0.0', false, 'From the Tovrin store']);
    await call(server, 'POST', '/api/store/tovrin.questions/grant', { version: '1.0.0' });
    await until(async () => (await entry(server, 'tovrin.questions')).runner.state === 'running', 60_000, 'its runner');
    const first = await question(server, 'Where did the summer go?');
    await until(() => marked(server, first), 60_000, 'the question mark');
    const running = (await entry(server, 'tovrin.questions')).runner.pid;

    // The store publishes 1.1.0, which also asks for the space's AI: seen once the device asks the store again.
    await call(server, 'POST', '/api/test/store', { publish: 'tovrin.questions' });
    assert.equal((await offered(server, 'tovrin.questions')).update, null);
    assert.equal((await offered(server, 'tovrin.questions', true)).update, '1.1.0');
    assert.equal((await entry(server, 'tovrin.questions')).update, '1.1.0');
    assert.deepEqual(await call(server, 'POST', '/api/store/tovrin.questions/install', {}), { ok: true, version: '1.1.0', waiting: true });

    // Until the person approves, 1.0.0 runs as before.
    const waiting = await entry(server, 'tovrin.questions');
    assert.deepEqual([waiting.approval, waiting.enabled, waiting.version, waiting.update, waiting.runner.pid], ['more', true, '1.0.0', null, running]);
    const second = await question(server, 'Who keeps the keys?');
    await until(() => marked(server, second), 60_000, 'a question marked by 1.0.0');
    const more = await call(server, 'GET', '/api/store/tovrin.questions/sheet');
    assert.deepEqual([more.version, more.granted, more.pending], ['1.1.0', true, ['Keeps paragraphs of its own', 'Uses the space\u2019s AI']]);
    const stale = await server.json('POST', '/api/store/tovrin.questions/grant', { version: '1.0.0' });
    assert.equal(stale.status, 409);

    await call(server, 'POST', '/api/store/tovrin.questions/grant', { version: '1.1.0' });
    const updated = await until(async () => {
      const e = await entry(server, 'tovrin.questions');
      return e.runner.state === 'running' && e.version === '1.1.0' && e;
    }, 60_000, 'the new version running');
    assert.deepEqual([updated.approval, updated.enabled], [null, true]);
    assert.equal((await offered(server, 'tovrin.questions')).installed, '1.1.0');

    // Removed: the folder and the grant go; the facts it wrote stay in the notes.
    await call(server, 'DELETE', '/api/store/tovrin.questions');
    assert.equal(await entry(server, 'tovrin.questions'), null);
    assert.ok(!fs.existsSync(folder));
    assert.equal((await offered(server, 'tovrin.questions')).installed, null);
    assert.equal((await server.json('DELETE', '/api/store/tovrin.questions')).status, 404);
  });

  test('an update that asks for nothing more keeps the grant, a revoked plugin is turned off, and installs that must fail change nothing', async () => {
    // A catalogue of its own: a plugin whose 2.0.0 changes only its code, and one whose package was tampered with.
    const dir = temp_dir();
    const write = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
      fs.writeFileSync(path.join(dir, rel), text);
      return sha256_hex(text);
    };
    const code = (version, word) => `"use strict";
exports.default = { id: "you.stamp", name: "Stamp", version: "${version}", namespace: "stamp",
  attributes: [{ ident: "stamp/word", valueType: "text", cardinality: "one", owner: "you.stamp", label: "Word" }],
  computations: [{ id: "stamp.it", version: ${version === '1.0.0' ? 1 : 2}, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { for (const { key } of items) ctx.write(key, () => ctx.host.setValue(key, "stamp/word", "${word}")); } }] };`;
    const manifest = (id, version) => JSON.stringify({ id, name: id, version, asks: { read: { all: true }, net: [] } });
    write('stamp/1/tovrin.json', manifest('you.stamp', '1.0.0'));
    write('stamp/2/tovrin.json', manifest('you.stamp', '2.0.0'));
    write('odd/tovrin.json', manifest('you.odd', '1.0.0'));
    const versions = [
      { version: '1.0.0', manifest: 'stamp/1/tovrin.json', source: 'stamp/1/background.js', sha256: write('stamp/1/background.js', code('1.0.0', 'one')) },
      { version: '2.0.0', manifest: 'stamp/2/tovrin.json', source: 'stamp/2/background.js', sha256: write('stamp/2/background.js', code('2.0.0', 'two')), held: true },
    ];
    write('odd/background.js', code('1.0.0', 'odd').replaceAll('you.stamp', 'you.odd'));
    const odd = [{ version: '1.0.0', manifest: 'odd/tovrin.json', source: 'odd/background.js', sha256: '0'.repeat(64) }];
    write('catalogue.json', JSON.stringify({ serial: 7, plugins: [{ id: 'you.stamp', versions }, { id: 'you.odd', versions: odd }] }));
    const server = await store_server({ K3LTO_STORE_CATALOGUE: path.join(dir, 'catalogue.json') });
    try {
      await call(server, 'POST', '/api/store/you.stamp/install', {});
      await call(server, 'POST', '/api/store/you.stamp/grant', { version: '1.0.0' });
      await until(async () => (await entry(server, 'you.stamp')).runner.state === 'running', 60_000, 'its runner');
      const word = async (note) => (await call(server, 'GET', '/api/derived')).facts.find((f) => f.entity === note && f.attribute === 'stamp/word')?.value;
      const first = await question(server, 'anything');
      await until(async () => (await word(first)) === 'one', 60_000, 'the first version’s fact');

      await call(server, 'POST', '/api/test/store', { publish: 'you.stamp' });
      await offered(server, 'you.stamp', true);
      assert.deepEqual(await call(server, 'POST', '/api/store/you.stamp/install', {}), { ok: true, version: '2.0.0', waiting: false });
      const e = await entry(server, 'you.stamp');
      assert.deepEqual([e.version, e.approval, e.enabled], ['2.0.0', null, true]);
      await until(async () => (await entry(server, 'you.stamp')).runner.state === 'running', 60_000, 'the new version’s runner');
      const second = await question(server, 'anything else');
      await until(async () => (await word(second)) === 'two', 60_000, 'the second version’s fact');

      // The store revokes it: it is turned off here, and the store approves and installs it no more.
      const reason = 'It sent notes to a host it never named';
      write('catalogue.json', JSON.stringify({ serial: 8, plugins: [{ id: 'you.stamp', versions, revoked: reason }, { id: 'you.odd', versions: odd }] }));
      const revoked = await offered(server, 'you.stamp', true);
      assert.deepEqual([revoked.revoked, revoked.available, revoked.space.on], [reason, false, false]);
      assert.equal((await entry(server, 'you.stamp')).enabled, false);
      const again = await server.json('POST', '/api/store/you.stamp/grant', { version: '2.0.0' });
      assert.deepEqual([again.status, again.body.error], [409, `you.stamp was turned off by the Tovrin store: ${reason}`]);

      const refusals = [
        ['you.odd', 502, /^Couldn't install you\.odd: its download doesn't match the store's checksum$/],
        ['you.none', 404, /^the store has no plugin you\.none$/],
      ];
      for (const [id, status, message] of refusals) {
        const res = await server.json('POST', `/api/store/${id}/install`, {});
        assert.equal(res.status, status, id);
        assert.match(res.body.error, message);
      }
      assert.ok(!fs.existsSync(path.join(server.dir, 'data', 'plugins', 'you.odd')));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("a plugin built for another host API fails to install, and a folder of the person's with the plugin's id is left alone", async () => {
    const server = await store_server();
    const tides = await server.json('POST', '/api/store/tovrin.tides/install', {});
    assert.deepEqual([tides.status, tides.body.error], [409, "Couldn't install Tide times: it's built for host API 1, and this Tovrin has 0"]);
    assert.equal((await offered(server, 'tovrin.tides')).installed, null);
    assert.match((await call(server, 'GET', '/api/store/tovrin.tides/sheet')).problems.join(' '), /built for host API 1/);

    const own = path.join(server.dir, 'data', 'plugins', 'you.reading');
    fs.mkdirSync(own, { recursive: true });
    fs.writeFileSync(path.join(own, 'notes.txt'), 'mine');
    const taken = await server.json('POST', '/api/store/you.reading/install', {});
    assert.deepEqual([taken.status, taken.body.error], [409, 'Your plugins folder has a folder you.reading already']);
    assert.equal(fs.readFileSync(path.join(own, 'notes.txt'), 'utf8'), 'mine');
  });
});
