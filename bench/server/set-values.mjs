// Benchmark of a plugin's writes on the stand-in notes server: the real server, the real plugin runner and the
// QuickJS runtime component. Two cases: `writes.setValues` of N values on one paragraph in one call, and N single
// `writes.setValue` calls in one write, each of its own attribute, spread over 100 paragraphs (held until the write
// ends, then written). For each N it prints the time as the plugin sees it (the round trips through the runner and
// the server's answers), the server process's CPU time from the paragraph's write to the call's end (in rounds of
// their own, with nothing else asked of the server), the longest wait of small requests sent meanwhile to the same
// server every 2 ms, and its peer: the same N rows written straight into the server's own database file with
// better-sqlite3 in one transaction.
//
//   node bench/server/set-values.mjs [--sizes 500,1000,2000,4000] [--single 4000,16000] [--rounds 3]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { start_server, ulid_like, until } from '../../server/testing/server.mjs';
import { RUNNER_ENV, entry, skip, write_plugin } from '../../server/testing/plugin_server.mjs';
import { checking, timed } from '../lib/timing.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i === -1 ? fallback : process.argv[i + 1];
};
// `--check` runs one round of each case on a few values (see ../lib/timing.mjs).
const SIZES = arg('--sizes', checking ? '20' : '500,1000,2000,4000').split(',').map(Number);
const SINGLE = arg('--single', checking ? '300' : '4000,16000').split(',').map(Number);
const ROUNDS = Number(arg('--rounds', checking ? '1' : '3'));
// How long the small requests are sent alone, before each round.
const QUIET_MS = checking ? 50 : 1000;

// A paragraph "values N" makes it write N values on that paragraph in one call, and "single N" N values one call
// each, on the first 100 paragraphs; it logs how long the write took.
const BULK = `"use strict";
exports.default = {
  id: "you.bulk", name: "Bulk", version: "1.0.0",
  computations: [{
    id: "bulk.write", version: 1, on: ["block.created"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        const [, how, count] = /^(values|single) (\\d+)$/.exec(input) ?? [];
        const n = Number(count ?? 0);
        if (n === 0) continue;
        if (how === "values") {
          const values = Array.from({ length: n }, (_, i) => ({ value: i, confidence: 0.5 }));
          const t0 = Date.now();
          ctx.write(key, () => ctx.host.setValues(key, "you.bulk/v", values));
          console.log("setValues " + key + " " + (Date.now() - t0));
        } else {
          const ids = ctx.host.blockIds({ minLength: 1 }).slice(0, 100);
          const t0 = Date.now();
          ctx.write(key, () => {
            for (let i = 0; i < n; i += 1) ctx.host.setValue(ids[i % ids.length], "you.bulk/s" + Math.floor(i / ids.length), i);
          });
          console.log("setValue " + key + " " + (Date.now() - t0));
        }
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

// On a loaded machine a kept connection is now and then closed by the server as the client reuses it: a request
// that is not timed is sent again.
async function again(fn) {
  for (let tries = 1; ; tries += 1) {
    try {
      return await fn();
    } catch (err) {
      if (tries >= 5) throw err;
    }
  }
}

// Small requests, one after another with 2 ms between, each timed as a region of its own (`region`), until `stop()`
// is called; `stop()` gives their times. One that fails counts the time until it failed, and in `failures`.
let failures = 0;
function probe(server, region) {
  let stop = false;
  const times = [];
  const done = (async () => {
    while (!stop) {
      const t0 = performance.now();
      try {
        times.push(await timed(region, async () => (await server.request('GET', '/api/info')).arrayBuffer()));
      } catch {
        failures += 1;
        times.push(performance.now() - t0);
      }
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  return async () => {
    stop = true;
    await done;
    return times;
  };
}

// The plugin's log lines, read once each time the server announces on its event stream that what it derives from
// the notes changed (as it does when a plugin's run that wrote ends): `line(key)` resolves with the plugin's line
// about its write on that paragraph, without polling.
function plugin_lines(server) {
  const controller = new AbortController();
  const found = new Map();
  const waiting = new Map();
  const read_logs = async () => {
    const { logs } = (await again(() => server.json('GET', '/api/plugins/you.bulk/logs'))).body;
    for (const run of logs) {
      for (const l of run.lines) {
        if (!/^setValues? /.test(l.text)) continue;
        const key = l.text.split(' ')[1];
        found.set(key, l.text);
        waiting.get(key)?.(l.text);
      }
    }
  };
  const reading = (async () => {
    const res = await fetch(`${server.base}/api/events?t=${server.token}`, { signal: controller.signal });
    const decoder = new TextDecoder();
    let text = '';
    for await (const chunk of res.body) {
      text += decoder.decode(chunk, { stream: true });
      const events = text.split('\n\n');
      text = events.pop();
      if (events.some((e) => /^event: derived$/m.test(e))) await read_logs();
    }
  })().catch((err) => {
    if (err.name !== 'AbortError') throw err;
  });
  return {
    line: (key) => (found.has(key) ? Promise.resolve(found.get(key)) : new Promise((resolve) => waiting.set(key, resolve))),
    close: async () => {
      controller.abort();
      await reading;
    },
  };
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
    const write = (key, text) => again(() => server.json('POST', '/api/ops', { ops: [{ type: 'create', id: key, parent_id: null, order_key: 'a0', text, entry_id: null }] }));
    // The paragraphs the single values go on.
    for (let i = 0; i < 100; i += 1) await write(ulid_like(), `paragraph ${i}`);
    const lines = plugin_lines(server);
    // The plugin's time for its write on `key`, from its log line.
    const call_ms = async (key) => Number((await lines.line(key)).split(' ')[2]);
    const cases = [...SIZES.map((n) => ['setValues', `values ${n}`, n]), ...SINGLE.map((n) => ['setValue', `single ${n}`, n])];
    console.log('case        values  write (plugin sees)  server CPU  longest other request (alone)  peer (SQLite, one transaction)  write / peer');
    for (const [label, text, n] of cases) {
      const calls = [];
      const cpus = [];
      const waits = [];
      const quiets = [];
      const peers = [];
      for (let round = 0; round < ROUNDS; round += 1) {
        // The same small requests with nothing else asked of the server: what this machine's load alone makes them
        // wait.
        const alone = probe(server, 'peer: small requests alone');
        await new Promise((r) => setTimeout(r, QUIET_MS));
        quiets.push(Math.max(...(await alone())));
        const key = ulid_like();
        const stop = probe(server, 'small requests beside the write');
        await new Promise((r) => setTimeout(r, 20));
        await write(key, text);
        calls.push(await call_ms(key));
        waits.push(Math.max(...(await stop())));
        peers.push(await peer_ms(db_file, n));
        // The server's CPU time from the paragraph's write to the plugin's line about its write, in a round of its
        // own.
        const quiet = ulid_like();
        const before = cpu_ms(server.child.pid);
        await timed('the write, for the server CPU time it takes', async () => {
          await write(quiet, text);
          await call_ms(quiet);
        });
        cpus.push(cpu_ms(server.child.pid) - before);
      }
      const [call, cpu, wait, quiet, peer] = [median(calls), median(cpus), median(waits), median(quiets), median(peers)];
      console.log(
        `${label.padEnd(10)}  ${String(n).padStart(6)}  ${call.toFixed(0).padStart(14)} ms  ${cpu.toFixed(0).padStart(7)} ms  ${wait.toFixed(1).padStart(10)} ms (${quiet.toFixed(1).padStart(6)} ms)  ${peer.toFixed(1).padStart(27)} ms  ${(call / peer).toFixed(1).padStart(12)}`,
      );
    }
    console.log(`small requests that failed: ${failures}`);
    await lines.close();
  } finally {
    await server.stop('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

await main();
