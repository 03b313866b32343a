// Benchmark of search in the stand-in notes server. Two cases, each against a peer in the same run:
//   1. a one-word query over HTTP (GET /api/query) against the same full-text query run straight in SQLite on the
//      server's own database file (p50 and p95 of many runs);
//   2. a POST /api/ops of 1,000 creates on a server whose search index is kept up, against the same batch on a
//      second server whose index was replaced by a view that keeps nothing: the index's cost on a batch of ops.
//
// Both sides are timed by ../lib/timing.mjs; `--check` runs every case once on a few hundred blocks.
//
//   node bench/server/search.mjs [--quick] [--check]
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start_server, temp_dir } from '../../server/testing/server.mjs';
import { checking, timed } from '../lib/timing.mjs';
import { searchPeer } from '../web/paletteNotes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const Database = require('better-sqlite3');

const quick = process.argv.includes('--quick');
const BLOCKS = checking ? 300 : quick ? 10_000 : 100_000;
const QUERIES = checking ? 1 : quick ? 40 : 200;
const BATCHES = checking ? 1 : quick ? 3 : 9;
const BATCH = checking ? 50 : 1000;

// Words of ordinary note text; each block takes a few, so a word matches a share of the blocks.
const WORDS = (
  'meeting garden budget travel lisbon recipe basil tomato invoice draft chapter lecture review project ' +
  'deadline client design sketch piano lesson running route harbour museum ticket account letter summary ' +
  'kitchen window paint shelf server backup release figure method result theory sample archive history'
).split(' ');

let counter = 0;
const next_id = () => `01SRCH${String(++counter).padStart(20, '0')}`;
let seed = 7;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor(seed / 65536) % n;
};

function creates(n, parent = null) {
  return Array.from({ length: n }, (_, i) => {
    const words = Array.from({ length: 8 }, () => WORDS[rand(WORDS.length)]).join(' ');
    return { type: 'create', id: next_id(), parent_id: parent, order_key: `a${String(i).padStart(6, '0')}`, text: `${words} ${i}`, entry_id: null };
  });
}

async function post_ops(s, ops) {
  const res = await s.request('POST', '/api/ops', { body: { ops } });
  if (res.status !== 200) throw new Error(`ops failed: ${res.status} ${await res.text()}`);
  await res.arrayBuffer();
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

function report(name, ms, peer_ms, peer_name) {
  console.log(`${name.padEnd(44)} server ${ms.toFixed(2).padStart(8)} ms   ${peer_name} ${peer_ms.toFixed(2).padStart(8)} ms   ratio ${(ms / peer_ms).toFixed(2)}`);
}

async function fill(s, n) {
  for (let have = 0; have < n; have += 1000) await post_ops(s, creates(Math.min(1000, n - have)));
}

async function main() {
  console.log(`stand-in notes server search benchmark, ${BLOCKS.toLocaleString('en')} blocks`);
  const s = await start_server();
  const peer = new Database(path.join(s.dir, 'data', 'k3lto.db'), { readonly: true });
  try {
    await fill(s, BLOCKS);
    // The peer: the same index query the server runs for one word, first page of 50 with the count.
    const peer_search = searchPeer(peer);
    const server_ms = [];
    const peer_ms = [];
    for (let i = 0; i < QUERIES; i += 1) {
      const word = WORDS[i % WORDS.length];
      let body;
      let ids;
      let total;
      server_ms.push(
        await timed('server: GET /api/query', async () => {
          body = await (await s.request('GET', `/api/query?q=${word}`)).json();
        }),
      );
      peer_ms.push(
        await timed('peer: the query in SQLite', () => {
          ({ ids, total } = peer_search(word));
        }),
      );
      if (body.total !== total || body.items.length !== ids.length) throw new Error(`${word}: server ${body.total}, peer ${total}`);
    }
    report('GET /api/query, one word, p50', percentile(server_ms, 0.5), percentile(peer_ms, 0.5), 'sqlite');
    report('GET /api/query, one word, p95', percentile(server_ms, 0.95), percentile(peer_ms, 0.95), 'sqlite');
  } finally {
    peer.close();
    await s.stop();
  }

  // The index's cost on writes: the same batches on a store with the index and on one without its triggers.
  const dir = temp_dir();
  const plain = await start_server({ dir });
  await plain.stop();
  const db = new Database(path.join(dir, 'data', 'k3lto.db'));
  // The triggers go, and the index becomes a view that takes the rows the store adds to it and keeps nothing. It
  // has the index's columns (and its hidden one of the table's name), so that the store's queries of it still
  // compile, though this server is asked no search.
  db.exec(`DROP TRIGGER blocks_fts_update; DROP TRIGGER blocks_fts_delete; DROP TABLE blocks_fts;
    CREATE VIEW blocks_fts (rowid, text, rank, blocks_fts) AS SELECT 0, '', 0, '' WHERE 0;
    CREATE TRIGGER blocks_fts_nothing INSTEAD OF INSERT ON blocks_fts BEGIN SELECT 1; END;`);
  db.close();
  const without = await start_server({ dir });
  const indexed = await start_server();
  try {
    const base = Math.min(BLOCKS, 20_000);
    await fill(indexed, base);
    await fill(without, base);
    const times = { indexed: [], without: [] };
    for (let i = 0; i < BATCHES; i += 1) {
      // Alternate which goes first so that neither gets a warmer machine.
      const order = i % 2 === 0 ? ['indexed', 'without'] : ['without', 'indexed'];
      for (const name of order) {
        const batch = creates(BATCH);
        const region = name === 'indexed' ? 'server: POST /api/ops' : 'peer: POST /api/ops without the index';
        times[name].push(await timed(region, () => post_ops(name === 'indexed' ? indexed : without, batch)));
      }
    }
    report(`POST /api/ops, ${BATCH.toLocaleString('en')} creates, median`, percentile(times.indexed, 0.5), percentile(times.without, 0.5), 'no index');
  } finally {
    await indexed.stop();
    await without.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
