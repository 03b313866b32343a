// What a hostile request body costs everyone else: while one client sends a 32 MB body of brackets (nested far
// deeper than the server takes) as fast as the socket takes it, another sends a small request every 2 ms; this
// prints the small requests' median and longest wait, against the same small requests with no large body in the
// same run (the peer), and how long the large body's answer took and how much of it the client had written to its
// socket by then (the kernel's buffers take a few megabytes before the server reads any).
//
// The small requests on both sides are timed by ../lib/timing.mjs; `--check` runs one short round with a small body.
//
//   node bench/server/large-body.mjs [--rounds N] [--check]
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { start_server } from '../../server/testing/server.mjs';
import { checking, timed } from '../lib/timing.mjs';

const at = process.argv.indexOf('--rounds');
const ROUNDS = at !== -1 ? Number(process.argv[at + 1]) : checking ? 1 : 5;
const BODY = (checking ? 1 : 32) * 1024 * 1024;
const CHUNK = 64 * 1024;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// Small requests every 2 ms until `done` resolves; gives their times.
async function ping_until(s, done, region) {
  const times = [];
  let stop = false;
  done.then(() => {
    stop = true;
  });
  while (!stop) {
    times.push(await timed(region, async () => (await s.request('GET', '/api/blocks/since/0')).arrayBuffer()));
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  return times;
}

// Sends the large body on a socket of its own, as fast as the socket takes it; resolves with the answer's status
// and how many bytes of the body had been written when it came.
function send_large(s) {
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
        `POST /api/ops HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${s.token}\r\n` +
          `Content-Type: application/json\r\nContent-Length: ${BODY}\r\n\r\n`,
      );
      const chunk = Buffer.alloc(CHUNK, '[');
      const pump = () => {
        while (sent < BODY && !socket.destroyed) {
          sent += CHUNK;
          if (!socket.write(chunk)) {
            socket.once('drain', pump);
            return;
          }
        }
      };
      pump();
    });
    setTimeout(() => reject(new Error('no answer to the large body in 60 s')), 60_000).unref();
  });
}

async function main() {
  const s = await start_server();
  try {
    // Warm the client and the server.
    for (let i = 0; i < 20; i += 1) await (await s.request('GET', '/api/blocks/since/0')).arrayBuffer();
    const rows = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      const quiet = await ping_until(s, new Promise((resolve) => setTimeout(resolve, checking ? 50 : 500)), 'peer: alone');
      let large;
      const busy = await ping_until(
        s,
        send_large(s).then((r) => {
          large = r;
        }),
        'small requests beside the large body',
      );
      // The pings after the answer, while the rest of the body may still be read and dropped.
      const after = await ping_until(
        s,
        new Promise((resolve) => setTimeout(resolve, checking ? 30 : 300)),
        'small requests after the large body',
      );
      rows.push({ quiet, busy: [...busy, ...after], large });
    }
    const all = (key) => rows.flatMap((r) => r[key]);
    const quiet = all('quiet');
    const busy = all('busy');
    console.log(`${BODY / 1024 / 1024} MB body of brackets, ${ROUNDS} rounds`);
    console.log(
      `small requests meanwhile     median ${median(busy).toFixed(2)} ms   longest ${Math.max(...busy).toFixed(2)} ms   (${busy.length})`,
    );
    console.log(
      `small requests alone (peer)  median ${median(quiet).toFixed(2)} ms   longest ${Math.max(...quiet).toFixed(2)} ms   (${quiet.length})`,
    );
    console.log(`ratio of medians ${(median(busy) / median(quiet)).toFixed(2)}`);
    for (const r of rows) {
      const { status, sent, ms } = r.large;
      console.log(`answer ${status} after ${ms.toFixed(1)} ms, ${(sent / 1024).toFixed(0)} KiB of the body written to the socket by then`);
    }
  } finally {
    await s.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
