// Benchmark of a plugin's `writes.setValues` on the stand-in notes server: the real server, the real plugin runner
// and the QuickJS runtime component, a plugin that writes N values on one paragraph in one call. For each N it
// prints the call's time as the plugin sees it (the round trip through the runner and the server's answer), the
// server process's CPU time from the paragraph's write to the call's end (in rounds of their own, with nothing else
// asked of the server), the longest wait of small requests sent meanwhile to the same server every 2 ms, and its
// peer: the same N rows written straight into the server's own database file with better-sqlite3 in one
// transaction.
//
//   node bench/server/set-values.mjs [--sizes 500,1000,2000,4000] [--rounds 3]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { start_server, ulid_like, until } from '../../server/testing/server.mjs';
import { RUNNER_ENV, entry, skip, write_plugin } from '../../server/testing/plugin_server.mjs';
import { timed } from '../lib/timing.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i === -1 ? fallback : process.argv[i + 1];
};
const SIZES = arg('--sizes', '500,1000,2000,4000').split(',').map(Number);
const ROUNDS = Number(arg('--rounds', '3'));

// A paragraph "values N" makes it write N values on that paragraph in one call, and log how long the call took.
const BULK = `"use strict";
exports.default = {
  id: "you.bulk", name: "Bulk", version: "1.0.0",
  computations: [{
    id: "bulk.write", version: 1, on: ["block.created"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        const n = Number(/^values (\\d+)$/.exec(input)?.[1] ?? 0);
        if (n === 0) continue;
        const values = Array.from({ length: n }, (_, i) => ({ value: i, confidence: 0.5 }));
        const t0 = Date.now();
        ctx.write(key, () => ctx.host.setValues(key, "you.bulk/v", values));
        console.log("setValues " + key + " " + (Date.now() - t0));
      }
    },
  }],
};`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The process's CPU time (user and system) so far, in ms, from the kernel's figures (clock ticks of 10 ms).
function cpu_ms(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Sends a small request every 2 ms until stopped; gives the longest time one waited.
function probe(server) {
  let stop = false;
  let longest = 0;
  const done = (async () => {
    while (!stop) {
      const t0 = performance.now();
      const res = await server.request('GET', '/api/info');
      await res.arrayBuffer();
      longest = Math.max(longest, performance.now() - t0);
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  return async () => {
    stop = true;
    await done;
    return longest;
  };
}

async function call_ms(server, key) {
  const line = await until(async () => {
    const { logs } = (await server.json('GET', '/api/plugins/you.bulk/logs')).body;
    for (const run of logs) for (const l of run.lines) if (l.text.startsWith(`setValues ${key} `)) return l.text;
    return null;
  }, 120_000, `the plugin's setValues on ${key}`);
  return Number(line.split(' ')[2]);
}

async function peer_ms(db_file, n) {
  const db = new Database(db_file);
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = FULL');
  const insert = db.prepare(
    `INSERT INTO facts (id, entity, attribute, value, ref, source, confidence, anchor, created_at, ended_at)
     VALUES (?, ?, 'peer/v', ?, NULL, 'peer', 0.5, NULL, ?, NULL)`,
  );
  const entity = ulid_like();
  const ms = await timed('peer: the values in one transaction', () =>
    db.transaction(() => {
      for (let i = 0; i < n; i += 1) insert.run(`f_peer_${entity}_${i}`, entity, String(i), Date.now());
    })(),
  );
  db.prepare("DELETE FROM facts WHERE attribute = 'peer/v'").run();
  db.close();
  return ms;
}

async function main() {
  if (skip) throw new Error(skip);
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-bench-set-values-'));
  write_plugin(dir, 'bulk', { 'background.js': BULK });
  const server = await start_server({ dir, env: RUNNER_ENV });
  try {
    await until(async () => (await entry(server, 'you.bulk')) ?? false, 60_000, 'the plugins folder to be read');
    await server.json('POST', '/api/plugins/you.bulk/grant', {});
    await until(async () => (await entry(server, 'you.bulk')).runner.state === 'running', 60_000, 'the plugin to run');
    const db_file = path.join(dir, 'data', 'k3lto.db');
    const write = (key, n) => server.json('POST', '/api/ops', { ops: [{ type: 'create', id: key, parent_id: null, order_key: 'a0', text: `values ${n}`, entry_id: null }] });
    console.log('values  call (plugin sees)  server CPU  longest other request  peer (SQLite, one transaction)  call / peer');
    for (const n of SIZES) {
      const calls = [];
      const cpus = [];
      const waits = [];
      const peers = [];
      for (let round = 0; round < ROUNDS; round += 1) {
        const key = ulid_like();
        const stop = probe(server);
        await new Promise((r) => setTimeout(r, 20));
        await write(key, n);
        calls.push(await call_ms(server, key));
        waits.push(await stop());
        peers.push(await peer_ms(db_file, n));
        const quiet = ulid_like();
        const before = cpu_ms(server.child.pid);
        await write(quiet, n);
        await call_ms(server, quiet);
        cpus.push(cpu_ms(server.child.pid) - before);
      }
      const [call, cpu, wait, peer] = [median(calls), median(cpus), median(waits), median(peers)];
      console.log(
        `${String(n).padStart(6)}  ${call.toFixed(0).padStart(8)} ms  ${cpu.toFixed(0).padStart(7)} ms  ${wait.toFixed(1).padStart(12)} ms  ${peer.toFixed(1).padStart(20)} ms  ${(call / peer).toFixed(1).padStart(16)}`,
      );
    }
  } finally {
    await server.stop('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
