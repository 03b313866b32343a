// The real server with the real plugin runner and the QuickJS runtime component, for tests of plugins: plugin
// folders, the listing, notes and their facts. Tests are skipped (`skip`) when the runner or the component is
// not built.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { start_server, ulid_like, until } from './server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
export const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
export const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
export const RUNNER_ENV = { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME };
export const skip = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

/** Writes one plugin folder (`files`: name to text) into the plugins folder of the server folder `dir`. */
export function write_plugin(dir, name, files) {
  const folder = path.join(dir, 'data', 'plugins', name);
  fs.mkdirSync(folder, { recursive: true });
  for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, file), text);
}

/**
 * Starts a server on a fresh folder with these plugin folders (name to files) and the runner; the server goes into
 * `servers`, for the test file to stop and remove.
 */
export async function server_with(servers, plugins, env = {}) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-plugins-test-'));
  for (const [name, files] of Object.entries(plugins)) write_plugin(dir, name, files);
  const server = await start_server({ dir, env: { ...RUNNER_ENV, ...env } });
  servers.push(server);
  return server;
}

/** Stops every server of a test file and removes its folder. */
export async function stop_all(servers) {
  for (const s of servers) {
    await s.stop('SIGKILL');
    fs.rmSync(s.dir, { recursive: true, force: true });
  }
}

/**
 * The servers of one test file: `server_with(plugins, env)` starts one (see above) into `servers`, and all of them
 * are stopped and removed after the file's tests. Called once, as the file loads.
 */
export function file_servers() {
  const servers = [];
  after(() => stop_all(servers));
  return { servers, server_with: (plugins, env) => server_with(servers, plugins, env) };
}

/** Whether a process (a runner) is still there. */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export const listing = async (server) => (await server.json('GET', '/api/plugins')).body;
export const entry = async (server, id) => (await listing(server)).plugins.find((p) => p.id === id);

/** Waits until plugin `id` is listed, approves what it asks for, and waits until its runner runs. */
export async function grant_and_run(server, id) {
  await until(async () => (await entry(server, id)) ?? false, 60_000, 'the plugins folder to be read');
  await server.json('POST', `/api/plugins/${id}/grant`, {});
  await until(async () => (await entry(server, id)).runner.state === 'running');
}

export async function write_note(server, text, id = ulid_like(), parent_id = null) {
  const res = await server.json('POST', '/api/ops', {
    ops: [{ type: 'create', id, parent_id, order_key: 'a0', text, entry_id: null }],
  });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return id;
}

export async function edit_note(server, id, text) {
  const res = await server.json('POST', '/api/ops', { ops: [{ type: 'update', id, text }] });
  assert.equal(res.status, 200, JSON.stringify(res.body));
}

export const facts_of = async (server, entity) =>
  (await server.json('GET', '/api/derived')).body.facts.filter((f) => f.entity === entity);
