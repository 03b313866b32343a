// The page's first load of a 50,000-block space from a freshly started stand-in notes server, beside the same
// read straight from SQLite in this process (the peer of state-peer.mjs: the same rows, link spans among them, made
// JSON). Reports the server's CPU time (all its threads, and of it the event
// loop's thread) from its start to the end of the answer (less what an empty server's start costs) and what a
// second load costs it, the wall time of the answer, and, in a run of its own, the longest time another request
// waited meanwhile (small requests sent every 2 ms from a worker thread that has sent one before the load, with
// their median beside it) and the server's own longest event-loop turn meanwhile and the most CPU time it used in
// one (timed inside it by loop-turns.cjs): a turn much longer than its CPU time is the machine's load, not the
// server's work.
//
// It also prints the SHA-256 of the answer: with `--data DIR` (filled on the first run, kept afterwards) two
// versions of the server can be run on the same notes and their answers compared byte for byte.
//
// The answer's wall time and the peer's are timed by ../lib/timing.mjs; `--check` loads a few hundred blocks once.
//
//   node bench/server/first-load.mjs [--blocks N] [--rounds N] [--data DIR] [--check]
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { start_server, temp_dir } from '../../server/testing/server.mjs';
import { checking, timed } from '../lib/timing.mjs';
import { state_peer } from './state-peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
};
const BLOCKS = arg('--blocks', checking ? 300 : 50_000);
const ROUNDS = arg('--rounds', checking ? 1 : 5);
const DATA = process.argv.includes('--data') ? path.resolve(process.argv[process.argv.indexOf('--data') + 1]) : null;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
// CPU time (user + system) in milliseconds, from /proc: of a whole process (all its threads), or of one thread
// (the main thread, which runs the event loop, has the process's id).
function cpu_ms(pid, thread = null) {
  const file = thread === null ? `/proc/${pid}/stat` : `/proc/${pid}/task/${thread}/stat`;
  const fields = fs.readFileSync(file, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}
const loop_cpu_ms = (pid) => cpu_ms(pid, pid);
// A started server's CPU time once it has settled (threads it starts beside its start have done their work): the
// same for two readings 200 ms apart.
async function settled_cpu_ms(pid) {
  let last = cpu_ms(pid);
  for (let i = 0; i < 50; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 200));
    const now = cpu_ms(pid);
    if (now === last) break;
    last = now;
  }
  return { cpu: last, loop_cpu: loop_cpu_ms(pid) };
}

// Small requests every 2 ms from another thread; gives their latencies when told to stop.
const PINGER = `
const { parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
let stop = false;
const lat = [];
parentPort.on('message', () => { stop = true; });
const ping = async () => {
  const t0 = performance.now();
  const res = await fetch(workerData.url, { headers: { authorization: 'Bearer ' + workerData.token } });
  await res.arrayBuffer();
  return performance.now() - t0;
};
(async () => {
  // The client's own first request (loading fetch, connecting) is not the server's doing.
  await ping();
  parentPort.postMessage('ready');
  while (!stop) {
    lat.push(await ping());
    await new Promise((r) => setTimeout(r, 2));
  }
  parentPort.postMessage(lat);
})();
`;

async function fill(dir) {
  const s = await start_server({ dir });
  let id = 0;
  for (let have = 0; have < BLOCKS; have += 1000) {
    const ops = Array.from({ length: Math.min(1000, BLOCKS - have) }, (_, i) => ({
      type: 'create',
      id: `01FIRST${String((id += 1)).padStart(19, '0')}`,
      parent_id: null,
      order_key: `a${String(i).padStart(6, '0')}`,
      text: `Paragraph ${have + i} of the benchmark, with a few words of ordinary note text in it.`,
      entry_id: null,
    }));
    const res = await s.request('POST', '/api/ops', { body: { ops } });
    if (res.status !== 200) throw new Error(`ops failed: ${res.status}`);
    await res.arrayBuffer();
  }
  await s.stop();
}

// The first load on a quiet server: its CPU time from its start to the end of the answer (less an empty start),
// and what a second load costs it once the blocks are ready.
async function quiet_load(dir, empty_start) {
  const s = await start_server({ dir });
  try {
    let answer;
    const wall = await timed('server: GET /api/state', async () => {
      answer = Buffer.from(await (await s.request('GET', '/api/state')).arrayBuffer());
    });
    const cpu = cpu_ms(s.child.pid) - empty_start.cpu;
    const loop_cpu = loop_cpu_ms(s.child.pid) - empty_start.loop_cpu;
    const c0 = cpu_ms(s.child.pid);
    const l0 = loop_cpu_ms(s.child.pid);
    await (await s.request('GET', '/api/state')).arrayBuffer();
    const sha = crypto.createHash('sha256').update(answer).digest('hex');
    return {
      wall,
      cpu,
      loop_cpu,
      again: cpu_ms(s.child.pid) - c0,
      again_loop: loop_cpu_ms(s.child.pid) - l0,
      bytes: answer.length,
      sha,
    };
  } finally {
    await s.stop();
  }
}

// The first load while small requests are sent every 2 ms from another thread: how long they wait meanwhile.
async function busy_load(dir) {
  const turns_file = path.join(dir, 'loop-turns.json');
  const s = await start_server({
    dir,
    env: { NODE_OPTIONS: `--require ${path.join(here, 'loop-turns.cjs')}`, LOOP_TURNS_OUT: turns_file },
  });
  let from;
  let to;
  let lat;
  try {
    const worker = new Worker(PINGER, {
      eval: true,
      workerData: { url: `${s.base}/api/blocks/since/999999999999999`, token: s.token },
    });
    await new Promise((resolve) => worker.once('message', resolve));
    from = performance.timeOrigin + performance.now();
    await (await s.request('GET', '/api/state')).arrayBuffer();
    to = performance.timeOrigin + performance.now();
    worker.postMessage('stop');
    lat = await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
  } finally {
    await s.stop();
  }
  // The server's turns that overlap the load.
  const { turns } = JSON.parse(fs.readFileSync(turns_file, 'utf8'));
  fs.rmSync(turns_file);
  const during = turns.filter((t) => t.at < to && t.at + t.ms > from);
  return {
    longest: Math.max(...lat),
    typical: median(lat),
    pings: lat.length,
    turn: Math.max(0, ...during.map((t) => t.ms)),
    turn_cpu: Math.max(0, ...during.map((t) => t.cpu)),
    turn_thread: Math.max(0, ...during.map((t) => t.thread)),
    turns_over_20: during.filter((t) => t.ms > 20).length,
  };
}

async function main() {
  const dir = DATA ?? temp_dir();
  fs.mkdirSync(dir, { recursive: true });
  const empty = temp_dir();
  try {
    if (!fs.existsSync(path.join(dir, 'data', 'k3lto.db'))) await fill(dir);
    const db = new Database(path.join(dir, 'data', 'k3lto.db'), { readonly: true });
    const peer_state = state_peer(db);
    console.log(`first load of ${BLOCKS.toLocaleString('en')} blocks (median of ${ROUNDS})`);
    const rows = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      // What Node and the server's own start cost, measured on an empty space in the same round.
      const bare = await start_server({ dir: empty });
      const empty_start = await settled_cpu_ms(bare.child.pid);
      await bare.stop();
      const server = { ...(await quiet_load(dir, empty_start)), ...(await busy_load(dir)) };
      const c0 = process.cpuUsage();
      const peer_wall = await timed('peer: the state in SQLite', () => peer_state());
      const c = process.cpuUsage(c0);
      rows.push({ ...server, empty: empty_start.cpu, peer_cpu: (c.user + c.system) / 1000, peer_wall });
    }
    db.close();
    const m = (key) => median(rows.map((r) => r[key]));
    const line = (name, value, unit = 'ms') => console.log(`${name.padEnd(46)} ${value.toFixed(1).padStart(9)} ${unit}`);
    line("an empty server's start, CPU (taken off below)", m('empty'));
    line('server CPU, start to the end of the answer', m('cpu'));
    line("  of it the event loop's thread", m('loop_cpu'));
    line('straight from SQLite (select + JSON, parsed), CPU', m('peer_cpu'));
    line('ratio', m('cpu') / m('peer_cpu'), 'x');
    line('a second load, server CPU', m('again'));
    line("  of it the event loop's thread", m('again_loop'));
    line('answer, wall', m('wall'));
    line('straight from SQLite, wall', m('peer_wall'));
    line('longest wait of another request meanwhile', m('longest'));
    line('typical wait of another request meanwhile', m('typical'));
    line("server's longest event-loop turn meanwhile", m('turn'));
    line('most server CPU in one turn meanwhile', m('turn_cpu'));
    line("most of the loop thread's CPU in one turn", m('turn_thread'));
    line('event-loop turns over 20 ms meanwhile', m('turns_over_20'), '');
    console.log(`(${rows[0].bytes.toLocaleString('en')} bytes; ${m('pings')} small requests a round)`);
    const shas = new Set(rows.map((r) => r.sha));
    console.log(`answer's SHA-256: ${[...shas].join(', ')}${shas.size > 1 ? ' (answers differ between rounds!)' : ''}`);
  } finally {
    if (!DATA) fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(empty, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
