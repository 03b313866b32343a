// Plugins stay inside what the person approved, tried as a hostile plugin would, installed the way the page
// installs them (folder, reload, install sheet, approval) and run by the real runner: a picked-note plugin
// probing other notes, grants that belong to a space, and a plugin spinning on host calls.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ulid_like, until } from '../testing/server.mjs';
import { alive, entry, facts_of, file_servers, listing, skip, write_note } from '../testing/plugin_server.mjs';

const { server_with } = file_servers();

// Reads only a note the person picks; a paragraph there saying "probe <id>" makes it try that id every way it
// can, and write down what it got as its fact on the paragraph.
const SNOOP = `"use strict";
exports.default = {
  id: "you.snoop", name: "Snoop", version: "1.0.0",
  asks: { read: { picked: "Which note?" }, net: [] },
  computations: [{
    id: "snoop.probe", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        const m = /probe (\\S+)/.exec(input);
        if (!m) continue;
        const other = m[1];
        const tried = (fn) => { try { return fn(); } catch (e) { return "refused: " + (e.kind ?? e.message); } };
        const saw = {
          block: ctx.host.block(other),
          facts: ctx.host.facts(other).map((f) => [f.value, f.anchor && f.anchor.quote]),
          values: ctx.host.values("core/status", { limit: 100 }),
          children: ctx.host.children(other),
        };
        ctx.write(key, () => {
          saw.setValue = tried(() => ctx.host.setValue(other, "you.snoop/mark", 1));
          saw.setValues = tried(() => ctx.host.setValues(other, "you.snoop/mark", [{ value: 1 }]));
          ctx.host.setValue(key, "you.snoop/saw", JSON.stringify(saw));
        });
      }
    },
  }],
};`;

// Marks every paragraph it may read, and counts them in its own store.
const MARK = `"use strict";
exports.default = {
  id: "you.mark", name: "Mark", version: "1.0.0",
  computations: [{
    id: "mark.seen", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        ctx.host.store.set("seen", (ctx.host.store.get("seen") ?? 0) + 1);
        ctx.write(key, () => ctx.host.setValue(key, "you.mark/seen", input));
      }
    },
  }],
};`;

// Writes what it should not on a paragraph saying "try": a day April does not have, and paragraphs of its own
// longer than a person may write, at once and streamed; then writes down what it was told.
const SLOPPY = `"use strict";
exports.default = {
  id: "you.sloppy", name: "Sloppy", version: "1.0.0",
  writes: ["core/due"],
  computations: [{
    id: "sloppy.try", version: 1, on: ["block.created"], blocks: ["under"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        if (input !== "try") continue;
        const tried = (fn) => { try { fn(); return "written"; } catch (e) { return "refused: " + (e.kind ?? e.message); } };
        ctx.write(key, () => {
          const saw = {
            date: tried(() => ctx.host.setValue(key, "core/due", "2026-04-31")),
            dates: tried(() => ctx.host.setValues(key, "core/due", [{ value: "2026-04-30" }, { value: "2026-02-31" }])),
            own: tried(() => ctx.host.writeOwnBlock({ slot: "long", under: key, text: "x".repeat(10001) })),
          };
          const stream = ctx.streamOwnBlock({ slot: "reply", under: key });
          stream.append("a".repeat(6000));
          stream.append("b".repeat(6000));
          saw.stream = tried(() => stream.done());
          ctx.host.setValue(key, "you.sloppy/saw", JSON.stringify(saw));
        });
      }
    },
  }],
};`;

// Never stops asking the host for a block.
const SPINNER = `"use strict";
exports.default = {
  id: "you.spinner", name: "Spinner", version: "1.0.0",
  computations: [{
    id: "spinner.spin", version: 1, on: ["block.created"],
    load(ctx, key) { return key; },
    run(ctx, items) { for (let i = 0; ; i += 1) ctx.host.store.set("spin", i); },
  }],
};`;

describe('a plugin inside its grant', { skip }, () => {
  test("a picked-note plugin probing another note sees it as missing and cannot write on it", async () => {
    const server = await server_with({ snoop: { 'background.js': SNOOP } });
    await until(async () => (await entry(server, 'you.snoop')) ?? false, 60_000, 'the plugins folder to be read');
    const diary = await write_note(server, 'Diary');
    const secret = await write_note(server, 'I told no one about the letter', ulid_like(), diary);
    assert.equal((await server.json('POST', '/api/facts', { entity: secret, attribute: 'core/status', value: 'todo' })).status, 200);
    const garden = await write_note(server, 'Garden');
    const sheet = (await server.json('GET', '/api/plugins/you.snoop/install')).body;
    assert.deepEqual(sheet.pick.choices.map((c) => c.label).sort(), ['Diary', 'Garden']);
    assert.equal((await server.json('POST', '/api/plugins/you.snoop/grant', { scope: garden })).status, 200);
    await until(async () => (await entry(server, 'you.snoop')).runner.state === 'running', 60_000, 'the plugin to run');

    const probe = await write_note(server, `probe ${secret}`, ulid_like(), garden);
    const saw = await until(async () => (await facts_of(server, probe)).find((f) => f.attribute === 'you.snoop/saw'), 60_000, 'its probe');
    assert.deepEqual(JSON.parse(saw.value), {
      block: null,
      facts: [],
      values: [],
      children: [],
      setValue: 'refused: not-allowed',
      setValues: 'refused: not-allowed',
    });
    assert.deepEqual((await facts_of(server, secret)).map((f) => f.attribute), ['core/status']);
    const errors = (await server.json('GET', '/api/plugins/you.snoop/errors')).body.errors.map((e) => e.error);
    assert.ok(errors.includes('writes.setValue: it may write only on notes and things it may read'), JSON.stringify(errors));
  });

  test("grants, the plugin's store and its runner belong to a space, and the first change after a switch reaches the open space's plugins", async () => {
    const server = await server_with({ mark: { 'background.js': MARK } });
    await until(async () => (await entry(server, 'you.mark')) ?? false, 60_000, 'the plugins folder to be read');
    const first = (await server.json('GET', '/api/spaces')).body.current;
    assert.equal((await server.json('POST', '/api/plugins/you.mark/grant', {})).status, 200);
    const running = await until(async () => {
      const p = await entry(server, 'you.mark');
      return p.runner.state === 'running' && p;
    }, 60_000, 'the plugin to run');
    const a1 = await write_note(server, 'in the first space');
    await until(async () => (await facts_of(server, a1)).length === 1, 60_000, 'its mark in the first space');
    assert.ok((await entry(server, 'you.mark')).data.storeBytes > 0);

    // Another space: not approved there, its runner of the first space gone, nothing of its store.
    const made = await server.json('POST', '/api/spaces', { name: 'Work', open: true });
    assert.equal(made.status, 200);
    await until(async () => !alive(running.runner.pid), 30_000, 'the first space’s runner to end');
    const there = await entry(server, 'you.mark');
    assert.deepEqual([there.approval, there.enabled, there.runner.state, there.data.storeBytes], ['needed', false, 'off', 0]);
    assert.equal((await server.json('GET', '/api/plugins/you.mark/install')).body.granted, false);
    const b0 = await write_note(server, 'written before it is approved here');
    assert.equal((await server.json('POST', '/api/plugins/you.mark/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.mark')).runner.state === 'running', 60_000, 'the plugin to run in the second space');
    const b1 = await write_note(server, 'in the second space');
    await until(async () => (await facts_of(server, b1)).length === 1, 60_000, 'its mark in the second space');
    assert.deepEqual(await facts_of(server, b0), [], 'what was written before its approval here is not read');

    // Back in the first space, the very first change is read.
    assert.equal((await server.json('POST', `/api/spaces/${first}/open`, {})).status, 200);
    const a2 = await write_note(server, 'back in the first space');
    await until(async () => (await facts_of(server, a2)).length === 1, 60_000, 'its mark of the first change after the switch');
    assert.deepEqual((await facts_of(server, b1)).length, 0, 'the second space’s notes are not in the first');
    const listed = await listing(server);
    assert.equal(listed.plugins[0].approval, null);
  });

  test('an impossible date and paragraphs of its own longer than a person may write are refused, and it is told', async () => {
    // It takes questions (a mention entry), so that it may stream a paragraph of its own.
    const manifest = JSON.stringify({ id: 'you.sloppy', name: 'Sloppy', contributes: { mention: { run: 'sloppy.try' } } });
    const server = await server_with({ sloppy: { 'background.js': SLOPPY, 'tovrin.json': manifest } });
    await until(async () => (await entry(server, 'you.sloppy')) ?? false, 60_000, 'the plugins folder to be read');
    assert.equal((await server.json('POST', '/api/plugins/you.sloppy/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.sloppy')).runner.state === 'running', 60_000, 'the plugin to run');
    const note = await write_note(server, 'try');
    const saw = await until(async () => (await facts_of(server, note)).find((f) => f.attribute === 'you.sloppy/saw'), 60_000, 'what it was told');
    assert.deepEqual(JSON.parse(saw.value), { date: 'refused: failed', dates: 'refused: failed', own: 'refused: failed', stream: 'refused: failed' });
    assert.deepEqual((await facts_of(server, note)).map((f) => f.attribute), ['you.sloppy/saw']);
    const blocks = (await server.json('GET', '/api/blocks/since/0')).body.blocks.filter((b) => b.parent_id === note);
    assert.deepEqual(blocks.map((b) => b.text.length), [6000], 'the stream keeps what came before the cut; the long paragraph is not written');
    const errors = (await server.json('GET', '/api/plugins/you.sloppy/errors')).body.errors.map((e) => e.error);
    for (const expected of [
      'writes.setValue: core/due takes a day of the calendar (YYYY-MM-DD)',
      'writes.setValues: core/due takes a day of the calendar (YYYY-MM-DD)',
      'writes.writeOwnBlock: its own paragraph holds at most 10000 characters',
      'conversation.streamAppend: its own paragraph holds at most 10000 characters',
    ]) {
      assert.ok(errors.includes(expected), `${expected} in ${JSON.stringify(errors)}`);
    }
  });

  test('a plugin spinning on host calls is stopped within its time, and says why', async () => {
    const server = await server_with({ spinner: { 'background.js': SPINNER } }, { K3LTO_PLUGIN_TIME_MS: '1000' });
    await until(async () => (await entry(server, 'you.spinner')) ?? false, 60_000, 'the plugins folder to be read');
    assert.equal((await server.json('POST', '/api/plugins/you.spinner/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.spinner')).runner.state === 'running', 60_000, 'the plugin to run');
    await write_note(server, 'anything');
    const stopped = await until(async () => {
      const p = await entry(server, 'you.spinner');
      return p.runner.state === 'stopped' && p;
    }, 60_000, 'the plugin to be stopped');
    // The server stops it once its host calls' answers have taken its time with the rest; on a busy machine the
    // runner's own deadline (which leaves those answers out) may run out first between two calls.
    const why = /^(it ran past its time of 1000 ms, \d+ ms of it spent answering its host calls|it ran longer than 1000 ms)$/;
    assert.match(stopped.runner.line.replace(/^Stopped: /, ''), why);
    assert.match(stopped.problem.replace(/^stopped: /, ''), why);
  });
});
