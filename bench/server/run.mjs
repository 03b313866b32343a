// Benchmark of the stand-in notes server. Each case times the real server process
// end to end over HTTP and, as its peer in the same run, the same store work done
// directly with better-sqlite3 on the server's own database file, and prints the ratio.
// The notes are those of notes.mjs: titled notes of nine paragraphs, titles shared and
// named in paragraphs as a person's are.
//
//   node bench/server/run.mjs [--quick]
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { start_server } from '../../server/testing/server.mjs';
import { make_notes } from './notes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const quick = process.argv.includes('--quick');
const REPEAT = quick ? 3 : 7;
const SIZES = quick ? [10_000] : [10_000, 100_000];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function time(fn) {
  const samples = [];
  for (let i = 0; i < REPEAT; i += 1) {
    const t0 = performance.now();
    await fn(i);
    samples.push(performance.now() - t0);
  }
  return median(samples);
}

const notes = make_notes();
// The store the batch of ops goes into holds this many blocks already.
const OPS_BASE = 10_000;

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

async function main() {
  const s = await start_server();
  const db_file = path.join(s.dir, 'data', 'k3lto.db');
  // A second connection on the same file is the peer: the store work without HTTP, checks and JSON.
  const peer = new Database(db_file);
  peer.pragma('journal_mode = WAL');
  peer.pragma('synchronous = FULL');
  const peer_insert = peer.prepare(
    `INSERT INTO blocks (id, parent_id, order_key, text, entry_id, made_by, made_by_label, session_id,
       created_at, updated_at, deleted_at, deleted_with, seq) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, NULL, NULL, ?)`,
  );
  const peer_history = peer.prepare(
    'INSERT INTO history (block_id, kind, at, until, text) VALUES (?, ?, ?, ?, ?)',
  );
  const peer_select_all = peer.prepare('SELECT * FROM blocks WHERE deleted_at IS NULL');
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

    // 1. One POST of 1,000 creates (paragraphs pasted under a note) into a store of OPS_BASE blocks.
    await fill(OPS_BASE);
    const batches = Array.from({ length: REPEAT }, () => {
      const parent = notes.creates(1)[0];
      return [parent, ...notes.paragraphs_under(parent.id, 999)];
    });
    const ops_samples = [];
    for (const batch of batches) {
      const t0 = performance.now();
      await post_ops(s, batch);
      ops_samples.push(performance.now() - t0);
      // Out of the store again, so that every batch finds the same store.
      await post_ops(s, [{ type: 'delete', id: batch[0].id }]);
    }
    const ops_ms = median(ops_samples);
    const peer_batches = Array.from({ length: REPEAT }, () => {
      const parent = notes.creates(1)[0];
      return [parent, ...notes.paragraphs_under(parent.id, 999)];
    });
    let pb = 0;
    const peer_ops_ms = await time(() => {
      const batch = peer_batches[pb++];
      const now = Date.now();
      peer.transaction(() => {
        for (const op of batch) {
          peer_insert.run(op.id, op.parent_id, op.order_key, op.text, op.entry_id, 's', now, now, 0);
          peer_history.run(op.id, 'created', now, now, op.text);
        }
      })();
    });
    report(`POST /api/ops, 1,000 creates (${OPS_BASE.toLocaleString('en')} blocks)`, ops_ms, peer_ops_ms, 'sqlite inserts');
    peer.prepare("DELETE FROM blocks WHERE session_id = 's'").run();

    // 2. GET /api/state at 10,000 and 100,000 blocks.
    for (const size of SIZES) {
      await fill(size);
      const state_ms = await time(async () => {
        const res = await s.request('GET', '/api/state');
        const value = await res.json();
        if (value.blocks.length !== size) throw new Error(`expected ${size} blocks, got ${value.blocks.length}`);
      });
      const peer_state_ms = await time(() => {
        const rows = peer_select_all.all();
        JSON.parse(JSON.stringify({ blocks: rows }));
      });
      // The peer blocks this process for seconds; let idle connections that the server closed
      // meanwhile be noticed before the next request.
      await new Promise((resolve) => setTimeout(resolve, 100));
      report(`GET /api/state, ${size.toLocaleString('en')} blocks`, state_ms, peer_state_ms, 'select + JSON');
    }

    // 3. A since-query after 1,000 changes.
    const state = await (await s.request('GET', '/api/state')).json();
    const targets = state.blocks.slice(0, 1000).map((blk) => blk.id);
    const samples = [];
    const peer_samples = [];
    for (let round = 0; round < REPEAT; round += 1) {
      const seq = (await (await s.request('GET', `/api/blocks/since/999999999999999`)).json()).seq;
      await post_ops(
        s,
        targets.map((id) => ({ type: 'update', id, text: `changed in round ${round}` })),
      );
      let t0 = performance.now();
      const res = await s.request('GET', `/api/blocks/since/${seq}`);
      const value = await res.json();
      samples.push(performance.now() - t0);
      if (value.blocks.length !== 1000) throw new Error(`expected 1000 changed blocks, got ${value.blocks.length}`);
      t0 = performance.now();
      JSON.parse(JSON.stringify({ blocks: peer_since.all(seq) }));
      peer_samples.push(performance.now() - t0);
    }
    report('GET /api/blocks/since, 1,000 changes', median(samples), median(peer_samples), 'select + JSON');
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
