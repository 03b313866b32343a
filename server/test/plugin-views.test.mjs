// Plugins' manifest views on the real runner: a view lists the paragraphs that carry the plugin's fact (grouped and
// ordered as it says), a view's input is a request whose page shows the paragraphs the plugin answered it with, and
// a view that cannot run says why.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { write_viewed_plugin } from '../testing/viewed_plugin.mjs';
import { start_server, until } from '../testing/server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const built = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME);

const create = (id, parent_id, text, order_key) => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });
const spec = (settings) => ({ type: 'core.plugin-view', title: 'x', settings: { plugin: 'you.marks', ...settings } });

describe('plugin views', { skip: built ? false : 'the plugin runner or the QuickJS component is not built' }, () => {
  let server;
  after(async () => {
    if (!server) return;
    await server.stop('SIGKILL');
    fs.rmSync(server.dir, { recursive: true, force: true });
  });

  test('a view lists the marked paragraphs; an asked request shows its answers; bad views say why', { timeout: 240_000 }, async () => {
    const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-plugin-views-test-'));
    write_viewed_plugin(path.join(dir, 'data'));
    server = await start_server({ dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
    const run = (settings) => server.json('POST', '/api/view/run', { spec: spec(settings) });
    const listing = async () => (await server.json('GET', '/api/plugins')).body.plugins.find((p) => p.id === 'you.marks');
    await until(async () => (await listing()) !== undefined, 60_000, 'the listing');

    // Not approved: the plugin is off, and its view says so.
    const off = await run({ view: 'marked' });
    assert.equal(off.status, 409);
    assert.match(off.body.error, /Marks is off/);

    await server.json('POST', '/api/plugins/you.marks/grant', {});
    await until(async () => (await listing()).runner.state === 'running', 90_000, 'the runner');
    const ops = [
      create('N1', null, 'Trip', 'a0'),
      create('P1', 'N1', 'Book the ferry #travel', 'a0'),
      create('P2', 'N1', 'Call the bank #money', 'a1'),
      create('P3', 'N1', 'Buy a map', 'a2'),
      create('P4', 'N1', 'Pack a tent, then the map #travel', 'a3'),
    ];
    assert.equal((await server.json('POST', '/api/ops', { ops })).status, 200);
    const marked = await until(async () => {
      const res = await run({ view: 'marked' });
      return res.status === 200 && res.body.model.rows.length === 3 ? res.body.model : null;
    }, 60_000, 'the marked rows');
    assert.deepEqual(marked.view, { id: 'marked', label: 'Marked', layout: 'list', group: 'you.marks/mark', empty: 'Nothing marked yet', input: null });
    assert.deepEqual(
      marked.rows.map((r) => [r.block, r.group, r.noteTitle]).sort(),
      [['P1', 'travel', 'Trip'], ['P2', 'money', 'Trip'], ['P4', 'travel', 'Trip']],
    );
    // Newest first: the order in which the plugin set the fact.
    for (let i = 1; i < marked.rows.length; i++) assert.ok(marked.rows[i - 1].at >= marked.rows[i].at);
    assert.equal(marked.rows.find((r) => r.block === 'P2').text, 'Call the bank #money');
    assert.deepEqual(marked.asks, []);

    // A paragraph that loses its mark leaves the view.
    await server.json('POST', '/api/ops', { ops: [{ type: 'update', id: 'P2', text: 'Called the bank' }] });
    await until(async () => (await run({ view: 'marked' })).body.model.rows.length === 2, 60_000, 'the unmarked row to leave');

    // The view's input: a request the plugin answers on the runner; its page shows its answers, best first.
    const asked = await server.json('POST', '/api/plugins/you.marks/views/find/ask', { text: 'the' });
    assert.equal(asked.status, 200, JSON.stringify(asked.body));
    const request = asked.body.id;
    const done = await until(async () => {
      const model = (await run({ view: 'find', request })).body.model;
      return model.request?.done ? model : null;
    }, 60_000, 'the answer');
    assert.equal(done.request.error, null);
    assert.equal(done.request.text, 'the');
    assert.deepEqual(done.rows.map((r) => r.block), ['P1', 'P2', 'P4']);
    assert.equal(done.rows[0].reason, 'says the at 5');
    const home = (await run({ view: 'find' })).body.model;
    assert.deepEqual(home.rows, []);
    assert.deepEqual(home.asks.map((a) => [a.id, a.text, a.view]), [[request, 'the', 'find']]);
    assert.deepEqual(home.view.input, { label: 'Find in your notes', placeholder: 'A word' });

    // A second request answers other paragraphs without taking the first one's answers away.
    const second = (await server.json('POST', '/api/plugins/you.marks/views/find/ask', { text: 'tent' })).body.id;
    await until(async () => (await run({ view: 'find', request: second })).body.model.request?.done, 60_000, 'the second answer');
    assert.deepEqual((await run({ view: 'find', request: second })).body.model.rows.map((r) => r.block), ['P4']);
    assert.equal((await run({ view: 'find', request })).body.model.rows.length, 3);

    // Forgetting a request takes its page away.
    assert.equal((await server.json('DELETE', `/api/plugins/you.marks/asks/${second}`)).status, 200);
    const cases = [
      [{ view: 'find', request: second }, 404, /forgotten/],
      [{ view: 'nothing' }, 404, /Marks has no view nothing/],
      [{ plugin: 'you.gone', view: 'marked' }, 404, /no plugin you.gone/],
      [{ plugin: '', view: 'marked' }, 400, /names its plugin and view/],
    ];
    for (const [settings, status, error] of cases) {
      const res = await run(settings);
      assert.equal(res.status, status, JSON.stringify(settings));
      assert.match(res.body.error, error);
    }
  });
});
