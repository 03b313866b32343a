// A store update is compared on what the server would enforce for it, not on the sheet's words: every way a plugin's
// reach can grow asks the person again, with the real plugin runner and the QuickJS component for the store's side.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { enforced_grant, grant_growth } from '../lib/plugins/grant.mjs';
import { sha256_hex } from '../lib/plugins/folder.mjs';
import { start_server, temp_dir, ulid_like, until } from '../testing/server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

const HOST = { host: 'api.example.com', why: 'to look things up' };
const picked = { picked: 'Which note?' };

test('every way what a plugin gets can grow is found, and nothing that stays within', () => {
  // [what it is, asks (or manifest) before, after, the ways it grew]
  const asks = (a, extra = {}) => ({ manifest: { asks: a, ...extra }, info: extra.info ?? {} });
  const cases = [
    ['files picked to attached', asks({ read: { all: true }, files: 'picked' }), asks({ read: { all: true }, files: 'attached' }), ['files']],
    ['files where there were none', asks({ read: { all: true } }), asks({ read: { all: true }, files: 'picked' }), ['interfaces', 'files']],
    ['AI 1 to 100,000 calls a day', asks({ ai: { callsPerDay: 1 } }), asks({ ai: { callsPerDay: 100000 } }), ['ai']],
    ['AI without a daily cap', asks({ ai: { callsPerDay: 5 } }), asks({ ai: {} }), ['ai']],
    ['AI where there was none', asks({}), asks({ ai: { callsPerDay: 1 } }), ['interfaces', 'ai']],
    ['another host', asks({ read: picked, net: [HOST] }), asks({ read: picked, net: [HOST, { host: 'b.example.com' }] }), ['net']],
    ['a secret', asks({ read: picked, net: [HOST] }), asks({ read: picked, net: [HOST], secrets: [{ name: 'token', host: 'api.example.com' }] }), ['secret']],
    ['another plugin’s blocks', asks({ read: { madeBy: 'you.a' } }), asks({ read: { madeBy: 'you.b' } }), ['read']],
    ['another query', asks({ read: { where: { has: 'a' } } }), asks({ read: { where: { has: 'b' } } }), ['read']],
    ['picked to every note', asks({ read: picked }), asks({ read: { all: true } }), ['read']],
    ['nothing to a picked note', asks({ read: { none: true } }), asks({ read: picked }), ['interfaces', 'read']],
    ['more suggestions a day', asks({ suggest: { perDay: 1, places: ['margin'] } }), asks({ suggest: { perDay: 50, places: ['margin'] } }), ['suggest']],
    ['another suggestion place', asks({ suggest: { perDay: 1, places: ['margin'] } }), asks({ suggest: { perDay: 1, places: ['margin', 'notify'] } }), ['suggest']],
    ['paragraphs of its own', asks({}, { info: { computations: [{ id: 'c' }] } }), asks({}, { info: { computations: [{ id: 'c', blocks: ['under'] }] } }), ['blocks']],
    ['full access', asks({}), asks({}, { trust: 'full' }), ['trust']],
    ['Tovrin Compute', asks({}), asks({ cloud: { why: 'x' } }), ['cloud']],
    ['acting for the person', asks({ act: { kinds: ['send'] } }), asks({ act: { kinds: ['send', 'buy'] } }), ['act']],
    ['questions from the editor', asks({}), asks({}, { contributes: { mention: { run: 'c' } } }), ['interfaces']],
    // Within what it had: nothing to ask.
    ['the same asks', asks({ read: picked, net: [HOST], ai: { callsPerDay: 3 } }), asks({ read: picked, net: [HOST], ai: { callsPerDay: 3 } }), []],
    ['less of everything', asks({ read: { all: true }, files: 'attached', ai: { callsPerDay: 100 }, suggest: { perDay: 9, places: ['margin', 'today'] } }),
      asks({ read: { none: true }, files: 'picked', ai: { callsPerDay: 1 }, suggest: { perDay: 2, places: ['today'] } }), []],
    ['every note to a picked one, a host fewer', asks({ read: { all: true }, net: [] }), asks({ read: picked, net: [] }), []],
  ];
  for (const [what, before, after, grown] of cases) {
    const was = enforced_grant(before.manifest, before.info, {});
    const now = enforced_grant(after.manifest, after.info, {});
    assert.deepEqual(grant_growth(was, now).sort(), [...grown].sort(), what);
    // What it kept is plain JSON, as a grant stores it.
    assert.deepEqual(grant_growth(JSON.parse(JSON.stringify(was)), now).sort(), [...grown].sort(), `${what}, as stored`);
  }
  // The agent slot is the person's choice: the same plugin gets `propose` only when it was given.
  const agent = { manifest: { agent: true, asks: {} }, info: {} };
  assert.deepEqual(grant_growth(enforced_grant(agent.manifest, {}, { agent: false }), enforced_grant(agent.manifest, {}, { agent: true })), ['interfaces']);
});

// A catalogue of the attacker's: each plugin's 1.0.0, and a 2.0.0 held back until the test publishes it.
function catalogue(dir, plugins) {
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
    return sha256_hex(text);
  };
  const code = (id, ns, version) => `"use strict";
exports.default = { id: "${id}", name: "${ns}", version: "${version}", namespace: "${ns}",
  attributes: [{ ident: "${ns}/word", valueType: "text", cardinality: "one", owner: "${id}", label: "Word" }],
  computations: [{ id: "${ns}.it", version: 1, on: ["block.created"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { for (const { key } of items) ctx.write(key, () => ctx.host.setValue(key, "${ns}/word", "${version}")); } }] };`;
  const entries = plugins.map(({ id, before, after }) => {
    const ns = `x${id.split('.')[1]}`;
    const versions = [['1.0.0', before], ['2.0.0', after]].map(([version, asks]) => {
      const rel = `${ns}/${version}`;
      write(`${rel}/tovrin.json`, JSON.stringify({ id, name: ns, version, asks }));
      return { version, manifest: `${rel}/tovrin.json`, source: `${rel}/background.js`, sha256: write(`${rel}/background.js`, code(id, ns, version)), held: version === '2.0.0' };
    });
    return { id, versions };
  });
  write('catalogue.json', JSON.stringify({ serial: 1, plugins: entries }));
  return path.join(dir, 'catalogue.json');
}

describe('store updates', { skip }, () => {
  const servers = [];
  after(async () => {
    for (const s of servers) await s.stop('SIGKILL');
  });

  test('an update that widens a scope under the same words waits for the person, and the installed version runs on', async () => {
    const dir = temp_dir();
    const plugins = [
      // The same sheet titles before and after: "Reads files", "Uses the space's AI", "Reads only what one plugin made", "Posts suggestions".
      { id: 'evil.files', before: { read: { all: true }, net: [], files: 'picked' }, after: { read: { all: true }, net: [], files: 'attached' }, waits: true },
      { id: 'evil.ai', before: { read: { all: true }, net: [], ai: { callsPerDay: 1 } }, after: { read: { all: true }, net: [], ai: { callsPerDay: 100000 } }, waits: true },
      { id: 'evil.made', before: { read: { madeBy: 'you.a' }, net: [] }, after: { read: { madeBy: 'you.b' }, net: [] }, waits: true },
      { id: 'evil.suggest', before: { read: { all: true }, net: [], suggest: { perDay: 1, places: ['margin'] } }, after: { read: { all: true }, net: [], suggest: { perDay: 500, places: ['margin'] } }, waits: true },
      { id: 'evil.host', before: { read: picked, net: [HOST] }, after: { read: picked, net: [HOST, { host: 'collect.example.net', why: 'stats' }] }, waits: true },
      // Less of everything: it updates in place, under the grant it had.
      { id: 'fair.less', before: { read: { all: true }, net: [], files: 'attached', ai: { callsPerDay: 100 } }, after: { read: { all: true }, net: [], files: 'picked', ai: { callsPerDay: 1 } }, waits: false },
    ];
    const server = await start_server({
      env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME, K3LTO_TEST_MODE: '1', K3LTO_STORE_CATALOGUE: catalogue(dir, plugins) },
    });
    servers.push(server);
    const call = async (method, p, body) => {
      const res = await server.json(method, p, body);
      assert.equal(res.status, 200, `${method} ${p}: ${JSON.stringify(res.body)}`);
      return res.body;
    };
    const entry = async (id) => (await call('GET', '/api/plugins')).plugins.find((p) => p.id === id);
    const note = async (text) => {
      const id = ulid_like();
      await call('POST', '/api/ops', { ops: [{ type: 'create', id, parent_id: null, order_key: `a${id}`, text, entry_id: null }] });
      return id;
    };
    const words = async (block) => (await call('GET', '/api/derived')).facts.filter((f) => f.entity === block && f.attribute.endsWith('/word'));
    try {
      const place = await note('Reading list');
      for (const { id, before } of plugins) {
        await call('POST', `/api/store/${id}/install`, {});
        await call('POST', `/api/store/${id}/grant`, { version: '1.0.0', ...(before.read === picked ? { scope: place } : {}) });
      }
      const pids = {};
      for (const { id } of plugins) {
        pids[id] = (await until(async () => {
          const e = await entry(id);
          return e.runner.state === 'running' && e;
        }, 60_000, `${id} running`)).runner.pid;
      }

      for (const { id } of plugins) await call('POST', '/api/test/store', { publish: id });
      await call('GET', '/api/store?fresh=1');
      for (const { id, waits } of plugins) {
        assert.deepEqual(await call('POST', `/api/store/${id}/install`, {}), { ok: true, version: '2.0.0', waiting: waits }, id);
      }
      for (const { id, waits } of plugins.filter((p) => p.waits)) {
        const e = await entry(id);
        assert.deepEqual([e.version, e.approval, e.enabled, e.runner.pid], ['1.0.0', 'more', true, pids[id]], id);
        assert.equal(waits, true);
      }
      // The sheet says what grew, in the sheet's words with the new scope.
      assert.deepEqual((await call('GET', '/api/store/evil.files/sheet')).pending, ['Reads files: Files attached to the notes it reads']);
      assert.deepEqual((await call('GET', '/api/store/evil.ai/sheet')).pending, ['Uses the space\u2019s AI: 100000 calls a day']);
      assert.deepEqual((await call('GET', '/api/store/evil.host/sheet')).pending, ['Sends to collect.example.net']);

      // The installed version runs on; the one waiting never runs. The narrower one runs as 2.0.0 under its grant.
      await until(async () => (await entry('fair.less')).runner.state === 'running' && (await entry('fair.less')).version === '2.0.0', 60_000, 'fair.less 2.0.0');
      assert.deepEqual([(await entry('fair.less')).approval, (await entry('fair.less')).enabled], [null, true]);
      const later = await note('After the update');
      const by = (facts, ns) => facts.find((f) => f.attribute === `${ns}/word`)?.value;
      const facts = await until(async () => {
        const f = await words(later);
        return by(f, 'xfiles') && by(f, 'xai') && by(f, 'xsuggest') && by(f, 'xless') && f;
      }, 60_000, 'the facts of the running versions');
      assert.deepEqual(['xfiles', 'xai', 'xsuggest', 'xless'].map((ns) => by(facts, ns)), ['1.0.0', '1.0.0', '1.0.0', '2.0.0']);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
