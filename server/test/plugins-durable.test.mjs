// A plugin's work on the person's edits survives the server's end, however it ends: with a writer and a plugin at
// work, the server is killed (SIGKILL) or stopped (SIGTERM) at random moments, also while runners start; once it
// is back, every edit it acknowledged gets the plugin's fact.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { start_server, ulid_like, until } from '../testing/server.mjs';
import { RUNNER_ENV, entry, skip, write_plugin } from '../testing/plugin_server.mjs';

// A soak by hand takes more: TOVRIN_SOAK_KILLS=200 node --test test/plugins-durable.test.mjs
const KILLS = Number(process.env.TOVRIN_SOAK_KILLS ?? 20);
const STOPS = Number(process.env.TOVRIN_SOAK_STOPS ?? 5);

// Marks each paragraph with its text, taking a little while over each batch so that a kill finds it at work.
const WORKER = `"use strict";
exports.default = {
  id: "you.worker", name: "Worker", version: "1.0.0",
  computations: [{
    id: "worker.mark", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      const until = Date.now() + 20;
      while (Date.now() < until) {}
      for (const { key, input } of items) ctx.write(key, () => ctx.host.setValue(key, "you.worker/text", input));
    },
  }],
};`;

const dirs = [];
after(() => {
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes notes one after another until `stop()` says so; each one the server answered 200 goes into `acked`.
async function write_until(server, stop, acked) {
  while (!stop()) {
    const id = ulid_like();
    const text = `note ${id}`;
    try {
      const res = await server.json('POST', '/api/ops', { ops: [{ type: 'create', id, parent_id: null, order_key: 'a0', text, entry_id: null }] });
      if (res.status === 200) acked.set(id, text);
    } catch {
      return; // the server went away mid-request: that edit was never acknowledged
    }
  }
}

// Runs rounds of: start the server, write for a random while, end it with `signal` while the writer still writes.
async function rounds(dir, count, signal, acked, first) {
  let server = first;
  for (let i = 0; i < count; i += 1) {
    server ??= await start_server({ dir, env: RUNNER_ENV });
    let ended = false;
    const writing = write_until(server, () => ended, acked);
    await pause(50 + Math.random() * 700);
    const exited = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill(signal);
    await exited;
    ended = true;
    await writing;
    server = null;
  }
}

async function missing_after_restart(dir, acked) {
  const server = await start_server({ dir, env: RUNNER_ENV });
  try {
    const missing = async () => {
      const facts = (await server.json('GET', '/api/derived')).body.facts.filter((f) => f.attribute === 'you.worker/text');
      const marked = new Map(facts.map((f) => [f.entity, f.value]));
      return [...acked].filter(([id, text]) => marked.get(id) !== text).map(([id]) => id);
    };
    await until(async () => (await missing()).length === 0, 60_000, 'every acknowledged note’s fact').catch(() => {});
    return await missing();
  } finally {
    await server.stop('SIGKILL');
  }
}

describe('plugin work across the server’s end', { skip }, () => {
  for (const [signal, count] of [
    ['SIGKILL', KILLS],
    ['SIGTERM', STOPS],
  ]) {
    test(`every edit acknowledged before ${count} ${signal}s at random moments gets its plugin fact once the server is back`, async (t) => {
      const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-durable-test-'));
      dirs.push(dir);
      write_plugin(dir, 'worker', { 'background.js': WORKER });
      const server = await start_server({ dir, env: RUNNER_ENV });
      await until(async () => (await entry(server, 'you.worker')) ?? false, 60_000, 'the plugins folder to be read');
      assert.equal((await server.json('POST', '/api/plugins/you.worker/grant', {})).status, 200);
      const acked = new Map();
      await rounds(dir, count, signal, acked, server);
      assert.ok(acked.size > 0, 'no note was acknowledged');
      const missing = await missing_after_restart(dir, acked);
      t.diagnostic(`${acked.size} notes acknowledged, ${missing.length} without their fact`);
      assert.deepEqual(missing, [], `${missing.length} of ${acked.size} acknowledged notes have no fact`);
    });
  }
});
