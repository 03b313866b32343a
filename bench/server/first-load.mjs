// The page's first load of a 50,000-block space from a freshly started stand-in notes server, beside the same
// read straight from SQLite in this process. Reports the server's CPU time from its start to the end of the
// answer (less what an empty server's start costs) and what a second load costs it, the wall time of the
// answer, and, in a run of its own, the longest time another request waited meanwhile (small requests sent
// every 2 ms from a worker thread, with their median beside it).
//
//   node bench/server/first-load.mjs [--blocks N] [--rounds N]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { start_server, temp_dir } from '../../server/testing/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
};
const BLOCKS = arg('--blocks', 50_000);
const ROUNDS = arg('--rounds', 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
// CPU time (user + system) of a process in milliseconds, from /proc.
function cpu_ms(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// Small requests every 2 ms from another thread; gives their latencies when told to stop.
const PINGER = `
const { parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
let stop = false;
const lat = [];
parentPort.on('message', () => { stop = true; });
(async () => {
  while (!stop) {
    const t0 = performance.now();
    const res = await fetch(workerData.url, { headers: { authorization: 'Bearer ' + workerData.token } });
    await res.arrayBuffer();
    lat.push(performance.now() - t0);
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
async function quiet_load(dir, empty_start_cpu) {
  const s = await start_server({ dir });
  try {
    const t0 = performance.now();
    const res = await s.request('GET', '/api/state');
    const bytes = (await res.arrayBuffer()).byteLength;
    const wall = performance.now() - t0;
    const cpu = cpu_ms(s.child.pid) - empty_start_cpu;
    const c0 = cpu_ms(s.child.pid);
    await (await s.request('GET', '/api/state')).arrayBuffer();
    return { wall, cpu, again: cpu_ms(s.child.pid) - c0, bytes };
  } finally {
    await s.stop();
  }
}

// The first load while small requests are sent every 2 ms from another thread: how long they wait meanwhile.
async function busy_load(dir) {
  const s = await start_server({ dir });
  try {
    const worker = new Worker(PINGER, {
      eval: true,
      workerData: { url: `${s.base}/api/blocks/since/999999999999999`, token: s.token },
    });
    await (await s.request('GET', '/api/state')).arrayBuffer();
    worker.postMessage('stop');
    const lat = await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    return { longest: Math.max(...lat), typical: median(lat), pings: lat.length };
  } finally {
    await s.stop();
  }
}

async function main() {
  const dir = temp_dir();
  const empty = temp_dir();
  try {
    await fill(dir);
    const db = new Database(path.join(dir, 'data', 'k3lto.db'), { readonly: true });
    const select_all = db.prepare('SELECT * FROM blocks WHERE deleted_at IS NULL');
    console.log(`first load of ${BLOCKS.toLocaleString('en')} blocks (median of ${ROUNDS})`);
    const rows = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      // What Node and the server's own start cost, measured on an empty space in the same round.
      const bare = await start_server({ dir: empty });
      const empty_start_cpu = cpu_ms(bare.child.pid);
      await bare.stop();
      const server = { ...(await quiet_load(dir, empty_start_cpu)), ...(await busy_load(dir)) };
      const c0 = process.cpuUsage();
      const p0 = performance.now();
      const text = JSON.stringify({ blocks: select_all.all() });
      Buffer.byteLength(text);
      const peer_wall = performance.now() - p0;
      const c = process.cpuUsage(c0);
      rows.push({ ...server, peer_cpu: (c.user + c.system) / 1000, peer_wall });
    }
    db.close();
    const m = (key) => median(rows.map((r) => r[key]));
    const line = (name, value, unit = 'ms') => console.log(`${name.padEnd(46)} ${value.toFixed(1).padStart(9)} ${unit}`);
    line('server CPU, start to the end of the answer', m('cpu'));
    line('straight from SQLite (select + JSON), CPU', m('peer_cpu'));
    line('ratio', m('cpu') / m('peer_cpu'), 'x');
    line('a second load, server CPU', m('again'));
    line('answer, wall', m('wall'));
    line('straight from SQLite, wall', m('peer_wall'));
    line('longest wait of another request meanwhile', m('longest'));
    line('typical wait of another request meanwhile', m('typical'));
    console.log(`(${rows[0].bytes.toLocaleString('en')} bytes; ${m('pings')} small requests a round)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(empty, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
