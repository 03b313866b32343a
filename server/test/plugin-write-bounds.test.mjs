// What a hostile plugin's writes may cost the person, with the real runner and the QuickJS component: values it set
// in a run that never finished are not written, and however much it writes, its facts stay within their bounds on
// each note and in the space, so that the page's state stays near what the notes alone make.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { applying_batch, ulid_like, until } from '../testing/server.mjs';
import { edit_note, entry, facts_of, file_servers, grant_and_run, skip, write_note } from '../testing/plugin_server.mjs';

const { server_with } = file_servers();

// The first line plugin `id` logged that begins with `start`, once there (all its lines, once one is an error).
const logged = (server, id, start, ms) =>
  until(async () => {
    const { logs } = (await server.json('GET', `/api/plugins/${id}/logs`)).body;
    const lines = logs.flatMap((run) => run.lines);
    return lines.find((l) => l.text.startsWith(start))?.text ?? (lines.some((l) => l.level === 'error') ? JSON.stringify(lines) : false);
  }, ms, `${id} to log "${start}"`);

// A plugin that, inside the write of the paragraph it runs for, sets 50 values (each of an attribute of its own)
// and then does `after`.
function setting_then(id, after) {
  return `"use strict";
exports.default = {
  id: "${id}", name: "${id}", version: "1.0.0",
  computations: [{
    id: "${id}.c", version: 1, on: ["block.created"],
    load(ctx, key) { return ctx.host.block(key)?.text ?? null; },
    run(ctx, items) {
      for (const { key } of items) {
        ctx.write(key, () => {
          for (let i = 0; i < 50; i += 1) ctx.host.setValue(key, "${id}/v" + i, i);
          ${after}
        });
      }
    },
  }],
};`;
}

describe("a plugin's writes, bounded", { skip }, () => {
  test('a run stopped before it finished writes none of the values it set and had not yet written', async () => {
    // Each way a run ends without finishing, beside one that finishes.
    const cases = {
      'you.loops': ['for (;;) {}', 'stopped'],
      'you.hoards': ['const kept = []; for (;;) kept.push(new Array(100000).fill(kept.length));', 'stopped'],
      'you.finishes': ['', 'running'],
    };
    const folders = Object.fromEntries(Object.entries(cases).map(([id, [after]]) => [id, { 'background.js': setting_then(id, after) }]));
    // A plugin's time counts its host calls' answers: on a busy machine the one that finishes may need more than 5 s
    // for its 50 round trips. The two that never finish are stopped by whichever of their budgets ends first.
    const server = await server_with(folders, { K3LTO_PLUGIN_TIME_MS: '20000' });
    for (const id of Object.keys(cases)) await grant_and_run(server, id);
    const note = await write_note(server, 'a paragraph');
    for (const [id, [, state]] of Object.entries(cases)) {
      const p = await until(async () => {
        const got = await entry(server, id);
        return got.runner.state === state && got.activity.runs > 0 && got;
      }, 60_000, `${id} to be ${state}`);
      const wrote = (await facts_of(server, note)).filter((f) => f.attribute.startsWith(`${id}/`));
      assert.equal(wrote.length, state === 'running' ? 50 : 0, `${id}: ${p.runner.reason?.kind ?? ''} ${p.runner.reason?.message ?? ''}`);
    }
  });

  test("however much it writes, its facts stay within their bounds and the state within 1.5 times the notes'", async () => {
    // On 10 paragraphs, 60 values of 10,000 characters one at a time, and 60 more in one call (12 MB in all); every
    // refusal counted and the last one logged.
    const hoarder = `"use strict";
exports.default = {
  id: "you.hoarder", name: "Hoarder", version: "1.0.0",
  computations: [{
    id: "hoarder.c", version: 1, on: ["block.updated"],
    load(ctx, key) { return ctx.host.block(key)?.text === "hoard" ? 1 : null; },
    run(ctx, items) {
      const big = "x".repeat(9990);
      let refused = 0;
      let last = "";
      for (const { key } of items) {
        ctx.write(key, () => {
          for (const id of ctx.host.blockIds({ minLength: 1 }).slice(0, 10)) {
            for (let i = 0; i < 60; i += 1) {
              try { ctx.host.setValue(id, "you.hoarder/a" + i, big); } catch (e) { refused += 1; last = String(e && e.message || e); }
            }
            try { ctx.host.setValues(id, "you.hoarder/many", Array.from({ length: 60 }, () => ({ value: big }))); } catch (e) { refused += 1; last = String(e && e.message || e); }
          }
        });
      }
      console.log("refused " + refused + ": " + last);
    },
  }],
};`;
    const server = await server_with({ hoarder: { 'background.js': hoarder } }, { K3LTO_PLUGIN_TIME_MS: '60000' });
    // The notes: 900 paragraphs of 10,000 characters, a state of about 9 MB.
    const words = 'the river bends here '.repeat(500);
    for (let batch = 0; batch < 9; batch += 1) {
      const ops = Array.from({ length: 100 }, (_, i) => ({ type: 'create', id: ulid_like(), parent_id: null, order_key: 'a0', text: `${batch}.${i} ${words}`, entry_id: null }));
      assert.equal((await server.json('POST', '/api/ops', { ops })).status, 200);
    }
    const trigger = await write_note(server, 'waiting');
    const size = async () => (await (await server.request('GET', '/api/state')).arrayBuffer()).byteLength;
    const notes_alone = await size();

    await grant_and_run(server, 'you.hoarder');
    await edit_note(server, trigger, 'hoard');
    const line = await logged(server, 'you.hoarder', 'refused ', 120_000);
    const with_it = await size();
    assert.ok(with_it > notes_alone + 1024 * 1024, `it wrote next to nothing: ${with_it} against ${notes_alone}`);
    assert.ok(with_it <= 1.5 * notes_alone, `the state is ${with_it} bytes with it, ${notes_alone} without`);

    // The refusal reached the plugin, and its errors on its page.
    assert.match(line, /^refused [1-9]\d*: .*hold at most/);
    const { errors } = (await server.json('GET', '/api/plugins/you.hoarder/errors')).body;
    assert.ok(errors.some((e) => /values on one note or thing hold at most/.test(e.error)), JSON.stringify(errors).slice(0, 300));
    assert.ok(errors.some((e) => /values in this space hold at most/.test(e.error)), JSON.stringify(errors).slice(0, 300));
  });

  test('its writes while a large batch of edits is applied wait for the batch without holding other requests', async () => {
    // A plugin that, in the write of the paragraph it runs for, sets a value and asks for a note, over and over (each
    // question writes the value it set) until the note `stop` is there; then it logs the last value it set.
    const stop = ulid_like();
    const busy = `"use strict";
exports.default = {
  id: "you.busy", name: "Busy", version: "1.0.0",
  computations: [{
    id: "busy.c", version: 1, on: ["block.updated"],
    load(ctx, key) { return ctx.host.block(key)?.text === "busy" ? 1 : null; },
    run(ctx, items) {
      for (const { key } of items) {
        let i = 0;
        ctx.write(key, () => {
          while (!ctx.host.block("${stop}")) ctx.host.setValue(key, "you.busy/n", ++i);
        });
        console.log("last " + i);
      }
    },
  }],
};`;
    const server = await server_with({ busy: { 'background.js': busy } }, { K3LTO_PLUGIN_TIME_MS: '60000' });
    await grant_and_run(server, 'you.busy');
    const note = await write_note(server, 'waiting');
    await edit_note(server, note, 'busy');
    await until(async () => (await facts_of(server, note)).some((f) => f.attribute === 'you.busy/n'), 60_000, 'the plugin to write');
    const seq_now = async () => (await server.json('GET', '/api/blocks/since/0')).body.seq;
    const before = await seq_now();
    const batch = await applying_batch(server);
    const read = await server.json('GET', `/api/blocks/since/${before}`);
    assert.equal(batch.done(), false, 'the read was answered only once the batch was in');
    assert.deepEqual(read.body.blocks, []);
    assert.equal((await batch.answer).status, 200);
    await write_note(server, 'stop', stop);
    const last = await logged(server, 'you.busy', 'last ', 60_000);
    assert.match(last, /^last \d+$/);
    // Its values went on being written after the batch, the last one it set included.
    const values = (await facts_of(server, note)).filter((f) => f.attribute === 'you.busy/n').map((f) => f.value);
    assert.deepEqual(values, [Number(last.slice(5))]);
    assert.equal(await seq_now(), before + batch.ops.length + 1);
    assert.deepEqual(server.out.filter((line) => line.includes('held the event loop')), []);
  });
});
