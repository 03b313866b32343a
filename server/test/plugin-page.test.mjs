// What a plugin's page reads and changes beyond its grant, with the real plugin runner and QuickJS component: where
// it runs (this computer, or Tovrin Compute for a synced space that chose it), a rerun that becomes a cloud job, and the count of
// its own paragraphs and of those the person edited.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { enrol } from '../testing/account.mjs';
import { write_echo_plugin } from '../testing/echo_plugin.mjs';
import { start_server, ulid_like, until } from '../testing/server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    fs.rmSync(s.dir, { recursive: true, force: true });
  }
});

async function server_with_echo() {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-plugin-page-'));
  write_echo_plugin(path.join(dir, 'data'));
  const server = await start_server({
    dir,
    env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME, K3LTO_TEST_MODE: '1' },
  });
  servers.push(server);
  return server;
}

const echo = async (s) => (await s.json('GET', '/api/plugins')).body.plugins.find((p) => p.id === 'you.echo');
const own = async (s, note) => (await s.json('GET', '/api/state')).body.blocks.filter((b) => b.parent_id === note && b.made_by === 'you.echo');

describe('a plugin page', { skip }, () => {
  test('counts its own paragraphs and those the person edited, and runs it in Tovrin Compute only where it can', async () => {
    const s = await server_with_echo();
    await until(async () => (await echo(s)) ?? false, 60_000, 'the plugins folder');
    const cloud = (on) => s.json('PUT', '/api/plugins/you.echo/cloud', { on });

    // Not approved yet: it cannot run anywhere, so nothing changes.
    assert.equal((await cloud(true)).status, 409);
    await s.json('POST', '/api/plugins/you.echo/grant', {});
    await until(async () => (await echo(s)).runner.state === 'running', 60_000, 'its runner');

    const note = ulid_like();
    await s.json('POST', '/api/ops', { ops: [{ type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'hello', entry_id: null }] });
    const [block] = await until(async () => {
      const b = await own(s, note);
      return b.length === 1 && b;
    }, 60_000, 'its paragraph');
    assert.deepEqual((await echo(s)).data, { blocks: 1, edited: 0, storeBytes: 0 });
    // The plugin writing its paragraph again is not the person's edit; the person typing in it is.
    await s.json('POST', '/api/ops', { ops: [{ type: 'update', id: note, text: 'hello again' }] });
    await until(async () => (await own(s, note))[0]?.text === 'echo: hello again', 60_000, 'its paragraph rewritten');
    assert.equal((await echo(s)).data.edited, 0);
    await s.json('POST', '/api/ops', { ops: [{ type: 'update', id: block.id, text: 'echo, as I put it' }] });
    assert.deepEqual((await echo(s)).data, { blocks: 1, edited: 1, storeBytes: 0 });

    // A local space has no copy in the cloud, and without an account nothing can approve a cloud job.
    assert.equal((await echo(s)).cloud, null);
    const bad = [
      [{ on: 'yes' }, 400, /on must be true or false/],
      [{ on: true }, 409, /stays on this device/],
    ];
    for (const [body, status, error] of bad) {
      const res = await s.json('PUT', '/api/plugins/you.echo/cloud', body);
      assert.equal(res.status, status, JSON.stringify(res.body));
      assert.match(res.body.error, error);
    }
    assert.equal((await s.json('PUT', '/api/plugins/you.nobody/cloud', { on: true })).status, 404);
    await enrol(s, 'ada@example.com');
    const space = (await s.json('GET', '/api/spaces')).body.current;
    assert.equal((await s.json('POST', `/api/spaces/${space}/sync`, {})).status, 200);
    assert.equal((await echo(s)).cloud, false);

    // In Tovrin Compute: its runner here ends, its paragraph stays, and a rerun is a cloud job waiting for approval.
    assert.deepEqual((await cloud(true)).body, { ok: true, cloud: true });
    const moved = await echo(s);
    assert.deepEqual([moved.cloud, moved.runner.here, moved.runner.line], [true, false, 'Runs in Tovrin Compute']);
    assert.equal((await own(s, note)).length, 1);
    const rerun = (await s.json('POST', '/api/plugins/you.echo/rerun', {})).body;
    assert.equal(typeof rerun.requestedAt, 'number');
    const compute = (await s.json('GET', '/api/compute')).body;
    const job = compute.jobs.find((j) => j.pendingPlugin?.plugin === 'you.echo');
    assert.deepEqual([job.kind, job.state, job.local, job.pendingPlugin.rerun], ['plugins', 'requesting', space, rerun.requestedAt]);
    assert.deepEqual(compute.asking.find((r) => r.job === job.id).plugins, [
      { id: 'you.echo', hosts: [], secrets: [], missing: [], files: 'attached' },
    ]);

    // A standing approval that covers plugins' jobs lets the next run start at once.
    const revision = compute.approvalRevisions[space];
    assert.equal((await s.json('PUT', `/api/compute/approvals/${space}`, { lasts: 'day', expected: revision, plugins: true })).status, 200);
    const next = (await s.json('POST', '/api/plugins/you.echo/rerun', {})).body;
    const started = (await s.json('GET', '/api/compute')).body.jobs.find((j) => j.pendingPlugin?.rerun === next.requestedAt);
    assert.equal(started.state, 'running');
    // What it did there is what its cloud jobs ran to the end.
    assert.equal((await echo(s)).activity.runs, 0);
    assert.equal((await s.json('POST', '/api/test/compute', { action: 'advance', job: started.id, state: 'done' })).status, 200);
    const did = (await echo(s)).activity;
    assert.deepEqual([did.name, did.runs, typeof did.at], ['Tovrin Compute', 1, 'number']);

    // The choice is the space's: another space, once it approves the plugin there too, runs it here, and opening
    // this one again sends it back.
    const other = (await s.json('POST', '/api/spaces', { name: 'Field notes', open: true })).body.space;
    assert.equal((await s.json('GET', '/api/spaces')).body.current, other.id);
    assert.deepEqual([(await echo(s)).approval, (await echo(s)).runner.state], ['needed', 'off']);
    assert.equal((await s.json('POST', '/api/plugins/you.echo/grant', {})).status, 200);
    await until(async () => (await echo(s)).runner.state === 'running', 60_000, 'its runner in the other space');
    assert.equal((await echo(s)).cloud, null);
    assert.equal((await s.json('POST', `/api/spaces/${space}/open`, {})).status, 200);
    await until(async () => (await echo(s)).runner.state === 'cloud', 60_000, 'its runner here to end');

    // Back on this computer, it runs here again.
    assert.deepEqual((await cloud(false)).body, { ok: true, cloud: false });
    await until(async () => (await echo(s)).runner.state === 'running', 60_000, 'its runner back');
    assert.equal((await echo(s)).runner.here, true);
  });
});
