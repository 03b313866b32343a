// What a large request body costs everyone else: while one client sends a large body as fast as the socket takes it,
// another sends a small request every 2 ms; this prints the small requests' median and longest wait, against the
// same small requests with no large body in the same run (the peer), and how long the large body's answer took and
// how much of it the client had written to its socket by then (the kernel's buffers take a few megabytes before the
// server reads any). Three bodies, each in rounds of its own: 32 MB of brackets (nested far deeper than the server
// takes) to the batch of edits; 31 MB of small lists, valid JSON, to a route that takes a person's value; a valid
// batch of 10,000 edits of 3,000 characters each (30 MB). The batch runs twice: alone, and with a third client that
// writes a setting every 10 ms beside it (a write that comes while the batch is applied must wait for it, and must
// not hold the small requests meanwhile); on that side the peer's small requests have the writes beside them too,
// and the writes' own longest wait is printed apart.
//
// The small requests on both sides are timed by ../lib/timing.mjs; `--check` runs one short round of each body at a
// thirty-second of its size; `--only TEXT` runs only the bodies whose label holds TEXT.
//
//   node bench/server/large-body.mjs [--rounds N] [--only TEXT] [--check]
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { start_server } from '../../server/testing/server.mjs';
import { checking, timed } from '../lib/timing.mjs';

const at = process.argv.indexOf('--rounds');
const ROUNDS = at !== -1 ? Number(process.argv[at + 1]) : checking ? 1 : 3;
const only = process.argv.indexOf('--only');
const ONLY = only !== -1 ? process.argv[only + 1] : '';
const SCALE = checking ? 1 / 32 : 1;
const CHUNK = 64 * 1024;

const WRITES = { writes: true };
const ulid_like = () => `01${Array.from({ length: 24 }, () => '0123456789ABCDEFGHJKMNPQRSTVWXYZ'[Math.floor(Math.random() * 32)]).join('')}`;
const BODIES = [
  ['32 MB of brackets', '/api/ops', () => Buffer.alloc(32 * 1024 * 1024 * SCALE, '[')],
  ['31 MB of small lists', '/api/facts', () => Buffer.from(`{"entity":"x","attribute":"core/due","value":[${Array.from({ length: (31 * 1024 * 1024 * SCALE) / 4 }, () => '[0]').join(',')}]}`)],
  ['a batch of 10,000 edits of 3,000 characters (30 MB)', '/api/ops', () => edits_batch()],
  ['the same batch, with a write of a setting every 10 ms beside it', '/api/ops', () => edits_batch(), WRITES],
];

// The batch is made anew for each side: the second would change nothing, its edits being in already.
function edits_batch() {
  const text = 'the river bends here and '.repeat(120);
  const ops = Array.from({ length: 10_000 * SCALE }, () => ({ type: 'create', id: ulid_like(), parent_id: null, order_key: 'a0', text, entry_id: null }));
  return Buffer.from(JSON.stringify({ ops }));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// Small requests every 2 ms until `done` resolves; gives their times. One that fails (its connection reset) counts
// as the time until it failed, and in `failures`.
let failures = 0;
async function ping_until(s, done, region) {
  const times = [];
  let stop = false;
  done.then(() => {
    stop = true;
  });
  while (!stop) {
    const t0 = performance.now();
    try {
      times.push(await timed(region, async () => (await s.request('GET', '/api/info')).arrayBuffer()));
    } catch {
      failures += 1;
      times.push(performance.now() - t0);
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  return times;
}

// A write of a setting every 10 ms until `done` resolves (none when `on` is false); gives their times.
async function write_until(s, done, on, region) {
  const times = [];
  if (!on) return times;
  let stop = false;
  done.then(() => {
    stop = true;
  });
  for (let i = 0; !stop; i += 1) {
    const t0 = performance.now();
    try {
      times.push(await timed(region, async () => (await s.request('PUT', '/api/developer-mode', { body: { on: i % 2 === 0 } })).arrayBuffer()));
    } catch {
      failures += 1;
      times.push(performance.now() - t0);
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return times;
}

// Sends the large body on a socket of its own, as fast as the socket takes it; resolves with the answer's status
// and how many bytes of the body had been written when it came.
function send_large(s, path, body) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1');
    const t0 = performance.now();
    let sent = 0;
    let answer = '';
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      answer += chunk.toString('latin1');
      if (answer.includes('\r\n\r\n')) {
        socket.destroy();
        resolve({ status: Number(answer.split(' ')[1]), sent, ms: performance.now() - t0 });
      }
    });
    socket.on('close', () => resolve({ status: Number(answer.split(' ')[1]) || null, sent, ms: performance.now() - t0 }));
    socket.on('connect', () => {
      socket.write(
        `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${s.token}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`,
      );
      const pump = () => {
        while (sent < body.length && !socket.destroyed) {
          const chunk = body.subarray(sent, sent + CHUNK);
          sent += chunk.length;
          if (!socket.write(chunk)) {
            socket.once('drain', pump);
            return;
          }
        }
      };
      pump();
    });
    setTimeout(() => reject(new Error('no answer to the large body in 120 s')), 120_000).unref();
  });
}

async function main() {
  const s = await start_server();
  try {
    // The bodies are made first: a pause longer than the server keeps an idle connection would have the pings race
    // its closing.
    const bodies = BODIES.filter(([label]) => label.includes(ONLY)).map(([label, path, make, options]) => [label, path, make(), options]);
    for (const [label, path, body, { writes = false } = {}] of bodies) {
      // Warm the client and the server.
      for (let i = 0; i < 20; i += 1) await (await s.request('GET', '/api/info')).arrayBuffer();
      const rows = [];
      for (let round = 0; round < ROUNDS; round += 1) {
        const alone = new Promise((resolve) => setTimeout(resolve, checking ? 50 : 500));
        const [quiet, quiet_writes] = await Promise.all([
          ping_until(s, alone, 'peer: alone'),
          write_until(s, alone, writes, 'peer: writes alone'),
        ]);
        let large;
        const answered = send_large(s, path, body).then((r) => {
          large = r;
        });
        const [busy, busy_writes] = await Promise.all([
          ping_until(s, answered, 'small requests beside the large body'),
          write_until(s, answered, writes, 'writes beside the large body'),
        ]);
        // The pings after the answer, while the rest of the body may still be read and dropped.
        const after = await ping_until(
          s,
          new Promise((resolve) => setTimeout(resolve, checking ? 30 : 300)),
          'small requests after the large body',
        );
        rows.push({ quiet, busy: [...busy, ...after], large, quiet_writes, busy_writes });
      }
      const all = (key) => rows.flatMap((r) => r[key]);
      const quiet = all('quiet');
      const busy = all('busy');
      console.log(`${label} to ${path}, ${ROUNDS} rounds`);
      console.log(
        `  small requests meanwhile     median ${median(busy).toFixed(2)} ms   longest ${Math.max(...busy).toFixed(2)} ms   (${busy.length})`,
      );
      console.log(
        `  small requests alone (peer)  median ${median(quiet).toFixed(2)} ms   longest ${Math.max(...quiet).toFixed(2)} ms   (${quiet.length})`,
      );
      console.log(`  ratio of medians ${(median(busy) / median(quiet)).toFixed(2)}; small requests that failed so far: ${failures}`);
      if (writes) {
        const [beside, alone] = [all('busy_writes'), all('quiet_writes')];
        console.log(`  writes beside the batch       median ${median(beside).toFixed(2)} ms   longest ${Math.max(...beside).toFixed(2)} ms   (${beside.length})`);
        console.log(`  writes alone (peer)           median ${median(alone).toFixed(2)} ms   longest ${Math.max(...alone).toFixed(2)} ms   (${alone.length})`);
      }
      for (const r of rows) {
        const { status, sent, ms } = r.large;
        console.log(`  answer ${status} after ${ms.toFixed(1)} ms, ${(sent / 1024).toFixed(0)} KiB of the body written to the socket by then`);
      }
    }
  } finally {
    await s.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
