#!/usr/bin/env node
// The notes server's answer to the command palette, without the browser: GET /api/query for each of the palette
// benchmark's words over the same 100,000 blocks (filled once, then copied for each server), sent as the page sends
// it (with the things' search beside it) over a kept-alive connection, against the same peer as the palette
// benchmark (the plain query straight in SQLite, in this process, between two requests). Several servers (the
// repository checkouts given with --server, each started from its own server/) are measured in turn on the same
// data, `--turns` times, so that their figures share the machine's load. Prints medians and 95th percentiles.
// Run from the repository root after scripts/bootstrap:
//   node bench/web/palette-server-bench.mjs [--blocks N] [--rounds N] [--turns N] [--server DIR]... [--check]
import { cp, mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { startNotesServer, repoRoot } from '../../web/browser-tests/harness.mjs';
import { checking, timed } from '../lib/timing.mjs';
import { WORDS, fillNotes, searchPeer } from './paletteNotes.mjs';

const Database = createRequire(join(repoRoot, 'server', 'package.json'))('better-sqlite3');
const { values } = parseArgs({
  options: {
    blocks: { type: 'string', default: '100000' },
    // Each round asks for every word once.
    rounds: { type: 'string', default: '4' },
    turns: { type: 'string', default: '2' },
    server: { type: 'string', multiple: true },
    // Every case once on a few hundred blocks, its timed regions checked (../lib/timing.mjs).
    check: { type: 'boolean' },
  },
});
if (checking) Object.assign(values, { blocks: '300', rounds: '1', turns: '1' });
const BLOCKS = Number(values.blocks);
const checkouts = (values.server ?? [repoRoot]).map((dir) => resolve(dir));

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];

async function measure(checkout, template) {
  const { startNotesServer: start } = await import(join(checkout, 'web', 'browser-tests', 'harness.mjs'));
  const dir = await mkdtemp(join(tmpdir(), 'palette-server-'));
  await cp(template, dir, { recursive: true });
  const server = await start({ dataDir: dir });
  const agent = new http.Agent({ keepAlive: true });
  const get = (path) =>
    new Promise((done, fail) => {
      http
        .get(`${server.base}${path}`, { agent, headers: { authorization: `Bearer ${server.token}` } }, (res) => {
          res.resume();
          res.on('end', () => (res.statusCode === 200 ? done() : fail(new Error(`${path}: ${res.statusCode}`))));
        })
        .on('error', fail);
    });
  const db = new Database(join(dir, 'db.sqlite'), { readonly: true });
  const search = searchPeer(db);
  const answer = [];
  const peer = [];
  try {
    for (const word of WORDS.slice(0, 3)) await get(`/api/query?q=${word}`);
    for (let round = 0; round < Number(values.rounds); round++) {
      for (const word of WORDS) {
        // The things' search goes out beside the notes' query, as the page sends it; only the query is timed.
        const things = get(`/api/entities/search?q=${encodeURIComponent(word)}`);
        answer.push(await timed('server: GET /api/query', () => get(`/api/query?q=${encodeURIComponent(word)}`)));
        await things;
        peer.push(await timed('peer: the query in SQLite', () => search(word)));
      }
    }
  } finally {
    db.close();
    agent.destroy();
    await server.stop();
    await rm(dir, { recursive: true, force: true });
  }
  return { answer, peer };
}

const template = await mkdtemp(join(tmpdir(), 'palette-notes-'));
try {
  const filling = await startNotesServer({ dataDir: template });
  await fillNotes(filling, BLOCKS);
  await filling.stop();
  const results = [];
  for (let turn = 0; turn < Number(values.turns); turn++) {
    for (const checkout of checkouts) {
      const { answer, peer } = await measure(checkout, template);
      const line = { turn, server: checkout, answer_median: median(answer), answer_p95: p95(answer), peer_median: median(peer), peer_p95: p95(peer) };
      results.push(line);
      console.log(
        `turn ${turn + 1} ${checkout}: GET /api/query median ${line.answer_median.toFixed(1)} ms, p95 ${line.answer_p95.toFixed(1)} ms; ` +
          `sqlite median ${line.peer_median.toFixed(1)} ms, p95 ${line.peer_p95.toFixed(1)} ms; ratio of medians ${(line.answer_median / line.peer_median).toFixed(2)}`,
      );
    }
  }
  console.log(JSON.stringify({ blocks: BLOCKS, results }));
} finally {
  await rm(template, { recursive: true, force: true });
}
