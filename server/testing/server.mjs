// Starts the real server process for tests and talks to it.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SERVER = fileURLToPath(new URL('../index.mjs', import.meta.url));

export function temp_dir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-server-test-'));
}

export function make_token() {
  return crypto.randomBytes(32).toString('hex');
}

// Starts the server in `dir` (a fresh folder by default). Resolves once the ready line came.
export async function start_server({ dir, token = make_token(), env = {}, snapshot } = {}) {
  const owned = dir === undefined;
  if (owned) dir = temp_dir();
  const child = spawn(process.execPath, [SERVER], {
    cwd: dir,
    env: {
      PATH: process.env.PATH,
      K3LTO_DATA: path.join(dir, 'data'),
      K3LTO_DB: path.join(dir, 'data', 'k3lto.db'),
      K3LTO_FILES: path.join(dir, 'data', 'files'),
      K3LTO_PORT: '0',
      K3LTO_APP_TOKEN: token,
      NODE_ENV: 'production',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  const broker_lines = [];
  const waiting = [];
  if (snapshot !== undefined) child.stdin.write(`${JSON.stringify(snapshot)}\n`);
  readline.createInterface({ input: child.stderr }).on('line', (line) => err.push(line));
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      out.push(line);
      if (line.startsWith('@@tovrin:ready ')) resolve(JSON.parse(line.slice(15)).port);
      if (line.startsWith('@@tovrin:secret ')) {
        broker_lines.push(JSON.parse(line.slice(16)));
        for (const w of waiting.splice(0)) w();
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${err.join('\n')}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    dir,
    token,
    port,
    base,
    out,
    err,
    broker_lines,
    // Waits until at least `count` broker lines have arrived.
    async broker_wait(count) {
      while (broker_lines.length < count) await new Promise((resolve) => waiting.push(resolve));
    },
    send_line(value) {
      child.stdin.write(`${typeof value === 'string' ? value : JSON.stringify(value)}\n`);
    },
    request(method, p, { body, headers = {}, auth = true } = {}) {
      const h = { ...headers };
      if (auth) h.authorization = `Bearer ${token}`;
      let payload = body;
      if (body !== undefined && typeof body !== 'string' && !(body instanceof Uint8Array)) {
        payload = JSON.stringify(body);
        h['content-type'] = 'application/json';
      }
      return fetch(base + p, { method, headers: h, body: payload });
    },
    async json(method, p, body) {
      const res = await this.request(method, p, { body });
      const text = await res.text();
      let value = null;
      try {
        value = JSON.parse(text);
      } catch {
        // left null
      }
      return { status: res.status, body: value, headers: res.headers };
    },
    // Stops the server; a folder the helper made is removed with it.
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((resolve) => child.once('exit', resolve));
        child.kill(signal);
        await done;
      }
      if (owned) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let counter = 0;
export function ulid_like() {
  counter += 1;
  return `01TEST${String(counter).padStart(6, '0')}${crypto.randomBytes(7).toString('hex').toUpperCase()}`.slice(0, 26);
}

/**
 * Sends server `s` a batch of `count` new paragraphs of some 2,000 characters each (10,000: some 20 MB, seconds of the
 * edits thread's work) and resolves once the server is applying it: its transaction has written megabytes to the
 * log, long before it is whole. Gives the batch's ops, `answer` (its answer, to come) and `done()` (whether it came).
 */
export async function applying_batch(s, count = 10_000) {
  const wal = path.join(s.dir, 'data', 'k3lto.db-wal');
  const wal_size = () => (fs.existsSync(wal) ? fs.statSync(wal).size : 0);
  const wal_before = wal_size();
  const ops = Array.from({ length: count }, (_, i) => ({ type: 'create', id: ulid_like(), parent_id: null, order_key: 'a0', text: `${'b'.repeat(2000)} ${i}`, entry_id: null }));
  let done = false;
  const answer = s.json('POST', '/api/ops', { ops }).finally(() => {
    done = true;
  });
  while (wal_size() < wal_before + 6 * 1024 * 1024 && !done) await new Promise((resolve) => setTimeout(resolve, 2));
  if (done) throw new Error(`the batch was applied before it could be seen being applied: ${JSON.stringify((await answer).body).slice(0, 200)}`);
  return { ops, answer, done: () => done };
}

// Polls `fn` until it gives something truthy; fails with the last value after `ms`.
export async function until(fn, ms = 60_000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
