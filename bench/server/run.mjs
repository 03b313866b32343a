// Benchmark of the stand-in notes server. Each case times the real server process
// end to end over HTTP and, as its peer in the same run, the same store work done
// directly with better-sqlite3 on the server's own database file, and prints the ratio.
// The notes are those of notes.mjs: titled notes of nine paragraphs, titles shared and
// named in paragraphs as a person's are. Both sides are timed by ../lib/timing.mjs;
// `--check` runs every case once on a few hundred blocks (see that file).
//
//   node bench/server/run.mjs [--quick] [--rounds N] [--check]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_server } from '../../server/testing/server.mjs';
import { checking, timed } from '../lib/timing.mjs';
import { make_notes } from './notes.mjs';
import { state_peer } from './state-peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const quick = process.argv.includes('--quick');
const rounds_at = process.argv.indexOf('--rounds');
const REPEAT = rounds_at > 0 ? Number(process.argv[rounds_at + 1]) : checking ? 1 : quick ? 5 : 9;
const SIZES = checking ? [300] : quick ? [10_000] : [10_000, 100_000];
// The store the batch of ops goes into holds this many blocks already, and a batch makes this many.
const OPS_BASE = SIZES[0];
const BATCH = checking ? 50 : 1000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const notes = make_notes();

async function post_ops(s, ops) {
  const res = await s.request('POST', '/api/ops', { body: { ops } });
  if (res.status !== 200) throw new Error(`ops failed: ${res.status} ${await res.text()}`);
  await res.arrayBuffer();
}

function report(name, server_ms, peer_ms, peer_name) {
  const ratio = server_ms / peer_ms;
  console.log(
    `${name.padEnd(44)} server ${server_ms.toFixed(2).padStart(9)} ms   ${peer_name} ${peer_ms
      .toFixed(2)
      .padStart(9)} ms   ratio ${ratio.toFixed(2)}`,
  );
}

// Times `server` and `peer` in turn, `REPEAT` times each, so that both see the same load on a shared machine.
// `between` runs after each pair, outside the timed regions.
async function alternate(name, server, peer, between = async () => {}) {
  const server_ms = [];
  const peer_ms = [];
  for (let i = 0; i < REPEAT; i += 1) {
    server_ms.push(await timed(`server: ${name}`, () => server(i)));
    peer_ms.push(await timed(`peer: ${name}`, () => peer(i)));
    await between(i);
  }
  return [median(server_ms), median(peer_ms)];
}

// CPU time (user + system, all threads) of a process so far, in ms, from /proc: clock ticks of 10 ms.
function process_cpu_ms(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

async function main() {
  const s = await start_server();
  const db_file = path.join(s.dir, 'data', 'k3lto.db');
  // A second connection on the same file is the peer of the reads: the store work without HTTP and checks.
  const peer = new Database(db_file, { readonly: true });
  const peer_state = state_peer(peer);
  const peer_since = peer.prepare('SELECT * FROM blocks WHERE seq > ? ORDER BY seq');

  try {
    console.log(`stand-in notes server benchmark (median of ${REPEAT})`);
    let have = 0;
    const fill = async (size) => {
      while (have < size) {
        const n = Math.min(1000, size - have);
        await post_ops(s, notes.creates(n));
        have += n;
      }
    };

    // GET /api/state at `size` blocks: the page's first load, against the same rows selected and made JSON.
    const state_case = async (size) => {
      await fill(size);
      let answer;
      let peer_answer;
      const [state_ms, peer_state_ms] = await alternate(
        'GET /api/state',
        async () => {
          const res = await s.request('GET', '/api/state');
          answer = await res.json();
        },
        () => {
          peer_answer = peer_state();
        },
        // The peer blocks this process for a while; idle connections that the server closed meanwhile are noticed
        // before the next request.
        () => new Promise((resolve) => setTimeout(resolve, 50)),
      );
      // Both sides read the same: as many blocks, and the same link spans.
      if (answer.blocks.length !== have || peer_answer.blocks.length !== have) {
        throw new Error(`expected ${have} blocks, got ${answer.blocks.length} (peer ${peer_answer.blocks.length})`);
      }
      if (answer.derived.spans.length !== peer_answer.derived.spans.length) {
        throw new Error(`the server sent ${answer.derived.spans.length} link spans, the peer read ${peer_answer.derived.spans.length}`);
      }
      report(`GET /api/state, ${size.toLocaleString('en')} blocks`, state_ms, peer_state_ms, 'select + JSON');
      console.log(`  (${answer.derived.spans.length.toLocaleString('en')} link spans sent)`);
    };

    // 1. GET /api/state at the first size.
    await state_case(OPS_BASE);

    // 2. One POST of BATCH creates (paragraphs pasted under a note) into a store of OPS_BASE blocks. The peer
    // writes the same rows (the blocks, their history and their rows of the search index) into a copy of the
    // server's file taken then, in one transaction, with the server's settings.
    const copy = path.join(s.dir, 'peer.db');
    peer.prepare('VACUUM INTO ?').run(copy);
    const writer = new Database(copy);
    writer.pragma('journal_mode = WAL');
    writer.pragma('synchronous = FULL');
    const peer_insert = writer.prepare(
      `INSERT INTO blocks (id, parent_id, order_key, text, entry_id, made_by, made_by_label, session_id,
         created_at, updated_at, deleted_at, deleted_with, seq) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, NULL, NULL, ?)`,
    );
    const peer_history = writer.prepare('INSERT INTO history (block_id, kind, at, until, text) VALUES (?, ?, ?, ?, ?)');
    const peer_search = writer.prepare('INSERT INTO blocks_fts (rowid, text) VALUES (?, ?)');
    const batch = () => {
      const parent = notes.creates(1)[0];
      return [parent, ...notes.paragraphs_under(parent.id, BATCH - 1)];
    };
    const batches = Array.from({ length: REPEAT }, batch);
    const peer_batches = Array.from({ length: REPEAT }, batch);
    // CPU time beside wall time: on a machine shared with other work, a wall time is partly the wait for a CPU.
    let server_cpu = 0;
    let peer_cpu = 0;
    const [ops_ms, peer_ops_ms] = await alternate(
      'POST /api/ops',
      async (i) => {
        const before = process_cpu_ms(s.child.pid);
        await post_ops(s, batches[i]);
        server_cpu += process_cpu_ms(s.child.pid) - before;
      },
      (i) => {
        const before = process.cpuUsage();
        const now = Date.now();
        writer.transaction(() => {
          for (const op of peer_batches[i]) {
            const { lastInsertRowid } = peer_insert.run(op.id, op.parent_id, op.order_key, op.text, op.entry_id, 's', now, now, 0);
            peer_history.run(op.id, 'created', now, now, op.text);
            peer_search.run(lastInsertRowid, op.text);
          }
        })();
        const used = process.cpuUsage(before);
        peer_cpu += (used.user + used.system) / 1000;
      },
    );
    // The peer's search index holds exactly its blocks' text (this fails when a block's rows are missing from it).
    writer.prepare("INSERT INTO blocks_fts (blocks_fts) VALUES ('integrity-check')").run();
    writer.close();
    have += REPEAT * BATCH;
    const ops_name = `POST /api/ops, ${BATCH.toLocaleString('en')} creates (${OPS_BASE.toLocaleString('en')} blocks)`;
    report(ops_name, ops_ms, peer_ops_ms, 'sqlite inserts');
    report('  CPU time, mean of the batches', server_cpu / REPEAT, peer_cpu / REPEAT, 'sqlite inserts');

    // 3. GET /api/state at 100,000 blocks.
    if (SIZES.includes(100_000)) await state_case(100_000);

    // 4. A since-query after 1,000 changes.
    const state = await (await s.request('GET', '/api/state')).json();
    const targets = state.blocks.slice(0, BATCH).map((blk) => blk.id);
    const samples = [];
    const peer_samples = [];
    for (let round = 0; round < REPEAT; round += 1) {
      const seq = (await (await s.request('GET', `/api/blocks/since/999999999999999`)).json()).seq;
      await post_ops(
        s,
        targets.map((id) => ({ type: 'update', id, text: `changed in round ${round}` })),
      );
      let value;
      samples.push(
        await timed('server: GET /api/blocks/since', async () => {
          value = await (await s.request('GET', `/api/blocks/since/${seq}`)).json();
        }),
      );
      if (value.blocks.length !== BATCH) throw new Error(`expected ${BATCH} changed blocks, got ${value.blocks.length}`);
      peer_samples.push(await timed('peer: GET /api/blocks/since', () => JSON.parse(JSON.stringify({ blocks: peer_since.all(seq) }))));
    }
    report(`GET /api/blocks/since, ${BATCH.toLocaleString('en')} changes`, median(samples), median(peer_samples), 'select + JSON');
  } catch (err) {
    console.error(s.err.slice(-20).join('\n'));
    throw err;
  } finally {
    peer.close();
    await s.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
