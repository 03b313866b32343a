// The plugin host with the real plugin runner and the real QuickJS runtime component: the plugins folder, the
// runner's life (approval, turning off, restarts, the server's end), computations after edits, budgets and
// refused interfaces.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';
import { start_server, ulid_like, until } from '../testing/server.mjs';
import { RUNNER, RUNTIME, alive, edit_note, entry, facts_of, file_servers, grant_and_run, listing, skip, write_note, write_plugin } from '../testing/plugin_server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const READING = fs.readFileSync(path.join(repo, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8');

const { servers, server_with } = file_servers();

// A plugin with one computation on every paragraph; `run` is the body of its run function.
function plugin_source(id, run, extra = '') {
  return `"use strict";
exports.default = {
  id: ${JSON.stringify(id)}, name: ${JSON.stringify(id)}, version: "1.0.0", ${extra}
  computations: [{
    id: "${id}.c", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { ${run} },
  }],
};`;
}

// A plugin whose interactive computation ("count.it" for "you.count") counts, per paragraph, how often it ran (in
// its store) and records the count as the fact `<id>/<attribute>`.
function counting_source(id, attribute, version = 1) {
  const name = id.split('.')[1];
  return `"use strict";
exports.default = {
  id: "${id}", name: "${name}", version: "1.0.0",
  computations: [{
    id: "${name}.it", version: ${version}, kind: "interactive",
    keys(ctx) { return ctx.host.blockIds({ minLength: 1 }); },
    load(ctx, key) { return ctx.host.block(key)?.text ?? null; },
    run(ctx, items) {
      for (const { key } of items) {
        const n = (ctx.host.store.get(key) ?? 0) + 1;
        ctx.host.store.set(key, n);
        ctx.write(key, () => ctx.host.setValue(key, "${id}/${attribute}", n));
      }
    },
  }],
};`;
}

// A plugin whose computation "notes.seen", shared by name with the plugins below, marks every paragraph `<id>/seen`.
function seen_source(id) {
  return `"use strict";
exports.default = {
  id: "${id}", name: "${id}", version: "1.0.0",
  computations: [{
    id: "notes.seen", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { for (const { key } of items) ctx.write(key, () => ctx.host.setValue(key, "${id}/seen", true)); },
  }],
};`;
}

describe('plugin host', { skip }, () => {
  test("a computation id is one plugin's: another plugin that reuses it does not run, and turning it off leaves the first one's facts", async () => {
    const server = await server_with({ one: { 'background.js': seen_source('you.one') }, two: { 'background.js': seen_source('you.two') } });
    await until(async () => (await listing(server)).plugins.length === 2, 60_000, 'both plugins');
    const reused = /^Its computation notes\.seen has the same id as one of you\.one: give it an id no other plugin uses/;
    assert.match((await entry(server, 'you.two')).problem, reused);
    assert.equal((await server.json('POST', '/api/plugins/you.two/grant', {})).status, 409);
    assert.equal((await entry(server, 'you.one')).problem, null);
    assert.equal((await server.json('POST', '/api/plugins/you.one/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.one')).runner.state === 'running');
    const note = await write_note(server, 'Anything');
    const seen = async () => (await facts_of(server, note)).map((f) => [f.attribute, f.source]);
    assert.deepEqual(
      await until(async () => {
        const f = await seen();
        return f.length > 0 && f;
      }, 60_000, 'the first plugin’s fact'),
      [['you.one/seen', 'computation:notes.seen@1']],
    );

    // Turning the other one off or taking it back touches none of the first one's facts.
    assert.equal((await server.json('PUT', '/api/plugins/you.two', { enabled: false })).status, 200);
    assert.equal((await server.json('DELETE', '/api/plugins/you.two/grant')).status, 200);
    assert.deepEqual(await seen(), [['you.one/seen', 'computation:notes.seen@1']]);

    // A plugin found later keeps away from the approved one's id, even from a folder read before it.
    write_plugin(server.dir, 'another', { 'background.js': seen_source('you.three') });
    await server.json('POST', '/api/plugins/reload', {});
    const after = await listing(server);
    assert.deepEqual(
      after.plugins.map((p) => [p.id, p.problem === null]).sort(),
      [['you.one', true], ['you.three', false], ['you.two', false]],
    );
    assert.equal((await entry(server, 'you.one')).runner.state, 'running');
    assert.deepEqual(await seen(), [['you.one/seen', 'computation:notes.seen@1']]);
  });

  test('finds the plugins folder, runs an approved plugin after edits, and ends its runner when turned off', async () => {
    const server = await server_with({
      reading: { 'background.js': READING },
      broken: { 'background.js': 'exports.default = {' },
      empty: { 'notes.txt': 'nothing here' },
      mismatch: { 'background.js': READING, 'tovrin.json': JSON.stringify({ id: 'you.other' }) },
    });
    const first = await until(async () => {
      const l = await listing(server);
      return l.plugins.length > 0 && l;
    }, 60_000, 'the plugins folder to be read');
    assert.deepEqual(
      first.plugins.map((p) => [p.id, p.name, p.approval, p.enabled, p.runner.state]),
      [['you.reading', 'Reading list', 'needed', false, 'off']],
    );
    assert.deepEqual(first.plugins[0].types.map((t) => t.id), ['reading/Book']);
    assert.deepEqual(
      first.folders.map((f) => f.name),
      ['broken', 'empty', 'mismatch'],
    );
    const errors = Object.fromEntries(first.folders.map((f) => [f.name, f.error]));
    assert.match(errors.broken, /background\.js/);
    assert.match(errors.empty, /no background\.js/);
    assert.equal(errors.mismatch, 'tovrin.json names you.other, but its code is you.reading');

    // Nothing runs before the person approves it.
    const before = await write_note(server, 'Read "Dune" by Frank Herbert');
    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: true })).status, 409);

    assert.equal((await server.json('POST', '/api/plugins/you.reading/grant', {})).status, 200);
    const running = await until(async () => {
      const p = await entry(server, 'you.reading');
      return p.runner.state === 'running' && p;
    });
    assert.equal(running.approval, null);
    assert.equal(running.enabled, true);
    assert.ok(alive(running.runner.pid));

    const note = await write_note(server, 'Read "Dune" by Frank Herbert');
    const facts = await until(async () => {
      const f = await facts_of(server, note);
      return f.length === 2 && f;
    });
    const by = Object.fromEntries(facts.map((f) => [f.attribute, f]));
    assert.equal(by['reading/title'].value, 'Dune');
    assert.equal(by['reading/author'].value, 'Frank Herbert');
    assert.equal(by['reading/title'].source, 'computation:reading.detect@1');
    assert.deepEqual(by['reading/title'].anchor, { start: 0, end: 28, quote: 'Read "Dune" by Frank Herbert' });
    // The note written before the approval had no event after it: the computation has no keys, so it waits.
    assert.deepEqual(await facts_of(server, before), []);

    // A note that stops naming a book stops being one.
    await edit_note(server, note, 'Dune was fine');
    await until(async () => (await facts_of(server, note)).length === 0, 60_000, 'the facts to end');

    // Turned off: the runner ends.
    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: false })).status, 200);
    const off = await entry(server, 'you.reading');
    assert.equal(off.runner.state, 'off');
    assert.equal(off.enabled, false);
    await until(() => !alive(running.runner.pid), 10_000, 'the runner to end');

    // A broken folder mended: "Look for new plugins" finds it.
    write_plugin(server.dir, 'broken', { 'background.js': plugin_source('you.mended', '') });
    const reload = await server.json('POST', '/api/plugins/reload', {});
    assert.deepEqual(reload.body.added, ['you.mended']);
    assert.deepEqual(reload.body.failed.map((f) => f.name), ['empty', 'mismatch']);
  });

  test('a plugin turned off shows none of its facts anywhere, and on again they are back as they were without an edit', async () => {
    const server = await server_with({ reading: { 'background.js': READING } });
    await grant_and_run(server, 'you.reading');
    const dune = await write_note(server, 'Read "Dune" by Frank Herbert');
    const emma = await write_note(server, 'Read "Emma" by Jane Austen');
    await until(async () => (await server.json('GET', '/api/derived')).body.facts.length === 4, 60_000, 'both books');

    // Every place the page reads facts from, as [what, value]; the values below are what the person sees there.
    const reads = async () => {
      const get = async (url) => (await server.json('GET', url)).body;
      const values = (facts) => facts.map((f) => `${f.attribute}=${f.value}`).sort();
      const dune_facts = await get(`/api/blocks/${dune}/facts`);
      const emma_facts = await get(`/api/blocks/${emma}/facts`);
      const attributes = await get('/api/system/attributes');
      return {
        derived: (await get('/api/derived')).facts.length,
        dune: values(dune_facts.facts),
        dune_replaced: dune_facts.replaced.length,
        emma: values(emma_facts.facts),
        search: (await get(`/api/query?q=${encodeURIComponent('attr:reading/title')}`)).total,
        live: attributes.find((a) => a.ident === 'reading/title').live,
      };
    };
    const on = await reads();
    assert.deepEqual(on, {
      derived: 4,
      dune: ['reading/author=Frank Herbert', 'reading/title=Dune'],
      dune_replaced: 0,
      emma: ['reading/author=Jane Austen', 'reading/title=Emma'],
      search: 2,
      live: 2,
    });

    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: false })).status, 200);
    assert.deepEqual(await reads(), { derived: 0, dune: [], dune_replaced: 0, emma: [], search: 0, live: 0 });

    // What the person says while it is off is theirs: it is not overwritten by the plugin's older fact.
    const said = await server.json('POST', '/api/facts', { entity: emma, attribute: 'reading/author', value: 'J. Austen' });
    assert.equal(said.status, 200, JSON.stringify(said.body));

    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: true })).status, 200);
    assert.deepEqual(await reads(), { ...on, derived: 4, emma: ['reading/author=J. Austen', 'reading/title=Emma'] });

    // Taking the grant back sets them aside too, and approving again brings them back.
    assert.equal((await server.json('DELETE', '/api/plugins/you.reading/grant')).status, 200);
    assert.equal((await reads()).dune.length, 0);
    await server.json('POST', '/api/plugins/you.reading/grant', {});
    assert.deepEqual((await reads()).dune, on.dune);

    // Back on, the plugin writes as before.
    await until(async () => (await entry(server, 'you.reading')).runner.state === 'running');
    await edit_note(server, dune, 'Read "Dune Messiah" by Frank Herbert');
    await until(async () => (await reads()).dune.includes('reading/title=Dune Messiah'), 60_000, 'the new title');
  });

  test('what the person wrote while a plugin was off is read when it is on again, also after the server restarted', async () => {
    const server = await server_with({ reading: { 'background.js': READING } });
    await grant_and_run(server, 'you.reading');
    const values = async (id) => (await facts_of(server, id)).map((f) => `${f.attribute}=${f.value}`).sort();
    const dune = await write_note(server, 'Read "Dune" by Frank Herbert');
    await until(async () => (await values(dune)).length === 2, 60_000, 'the book');

    // Off: the note stops naming a book and another one starts; on again, both are read as they are now.
    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: false })).status, 200);
    await edit_note(server, dune, 'Dune was fine');
    const emma = await write_note(server, 'Read "Emma" by Jane Austen');
    assert.equal((await server.json('PUT', '/api/plugins/you.reading', { enabled: true })).status, 200);
    await until(async () => (await values(dune)).length === 0, 60_000, 'the stale book to end');
    assert.deepEqual(
      await until(async () => {
        const v = await values(emma);
        return v.length === 2 && v;
      }, 60_000, 'the book written while it was off'),
      ['reading/author=Jane Austen', 'reading/title=Emma'],
    );

    // Taken back, then the server restarts before it is approved again: the edit in between is read all the same.
    assert.equal((await server.json('DELETE', '/api/plugins/you.reading/grant')).status, 200);
    await edit_note(server, emma, 'Read "Persuasion" by Jane Austen');
    await server.stop('SIGTERM');
    const again = await start_server({ dir: server.dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
    servers.push(again);
    await until(async () => (await entry(again, 'you.reading')) ?? false, 60_000, 'the plugins folder to be read');
    await again.json('POST', '/api/plugins/you.reading/grant', {});
    await until(
      async () => (await again.json('GET', '/api/derived')).body.facts.some((f) => f.entity === emma && f.value === 'Persuasion'),
      60_000,
      'the book edited while it was off',
    );
  });

  test('a changed source asks for approval again and does not run until it has it', async () => {
    const server = await server_with({ reading: { 'background.js': READING } });
    await until(async () => (await entry(server, 'you.reading')) ?? false);
    await server.json('POST', '/api/plugins/you.reading/grant', {});
    const running = await until(async () => {
      const p = await entry(server, 'you.reading');
      return p.runner.state === 'running' && p;
    });
    write_plugin(server.dir, 'reading', { 'background.js': `${READING}\n// changed\n` });
    await server.json('POST', '/api/plugins/reload', {});
    const changed = await entry(server, 'you.reading');
    assert.equal(changed.approval, 'more');
    assert.equal(changed.enabled, false);
    assert.equal(changed.runner.state, 'off');
    await until(() => !alive(running.runner.pid), 10_000, 'the old runner to end');

    await server.json('POST', '/api/plugins/you.reading/grant', {});
    const again = await until(async () => {
      const p = await entry(server, 'you.reading');
      return p.runner.state === 'running' && p;
    });
    assert.equal(again.approval, null);
    assert.equal(again.sha256, changed.sha256);
  });

  test('the install sheet says what a plugin asks for, and the grant must answer its choices', async () => {
    const picked = `asks: { read: { picked: "Which note is your reading list?" }, net: [{ host: "books.example", why: "covers" }],
      secrets: [{ name: "token", host: "books.example", header: "Authorization: Bearer {secret}", why: "Your books.example token" }] },`;
    const wide = 'asks: { read: { all: true }, net: [{ host: "books.example", why: "covers" }] },';
    const server = await server_with({
      reading: { 'background.js': READING },
      picky: { 'background.js': plugin_source('you.picky', '', picked) },
      wide: { 'background.js': plugin_source('you.wide', '', wide) },
    });
    await until(async () => (await listing(server)).plugins.length === 3, 60_000, 'the three plugins');
    const list = await write_note(server, 'Books');
    for (const [i, text] of ['Dune', 'Emma', 'Ulysses'].entries()) {
      await server.json('POST', '/api/ops', { ops: [{ type: 'create', id: ulid_like(), parent_id: list, order_key: `a${i}`, text, entry_id: null }] });
    }
    await write_note(server, '   ');

    const reading = (await server.json('GET', '/api/plugins/you.reading/install')).body;
    assert.deepEqual(
      [reading.level, reading.trust, reading.granted, reading.pick, reading.sends, reading.problems, reading.secrets],
      ['nothing-leaves', 'sandbox', false, null, false, [], []],
    );
    assert.deepEqual(reading.items.map((i) => i.kind), ['read', 'write']);
    assert.equal(reading.items[1].detail, '2 kinds of facts, never your words');
    assert.deepEqual(reading.computations.map((c) => [c.id, c.kind]), [['reading.detect', 'shared']]);

    const sheet = (await server.json('GET', '/api/plugins/you.picky/install')).body;
    assert.equal(sheet.level, 'sends-to-hosts');
    assert.equal(sheet.pick.question, 'Which note is your reading list?');
    // Only the person's own top-level notes with text; each with the paragraphs in it.
    assert.deepEqual(sheet.pick.choices.map((c) => [c.id, c.label, c.blocks]), [[list, 'Books', 4]]);
    assert.equal(sheet.spaceBlocks, 5);
    assert.deepEqual(sheet.secrets.map((s) => [s.name, s.host, s.set]), [['token', 'books.example', false]]);
    assert.deepEqual(sheet.items.filter((i) => i.kind === 'secret').map((i) => i.secret), ['token']);

    const grant = (id, body) => server.json('POST', `/api/plugins/${id}/grant`, body);
    const refused = [
      [{ secrets: { token: 't' } }, 'no note picked'],
      [{ scope: ulid_like(), secrets: { token: 't' } }, 'a note the sheet does not offer'],
      [{ scope: list }, 'the secret has no value'],
      [{ scope: list, keys: { token: 'k_unknown' } }, 'a key the person does not have'],
    ];
    for (const [body, why] of refused) assert.equal((await grant('you.picky', body)).status, 400, why);
    assert.equal((await grant('you.reading', { scope: list })).status, 400, 'a plugin without a pick takes no scope');
    assert.equal((await grant('you.picky', { scope: list, secrets: { token: 't' } })).status, 200);
    const after = (await server.json('GET', '/api/plugins/you.picky/install')).body;
    assert.deepEqual([after.granted, after.pending, after.secrets[0].set], [true, null, true]);

    // Reading every note and sending out cannot be turned on.
    const wide_sheet = (await server.json('GET', '/api/plugins/you.wide/install')).body;
    assert.equal(wide_sheet.level, 'reads-all-and-sends');
    assert.equal(wide_sheet.problems.length, 1);
    assert.equal((await grant('you.wide', {})).status, 409);
    assert.equal((await entry(server, 'you.wide')).approval, 'needed');
  });

  test('a shared place: approved plugins only, never a sender beside one that reads everything, and its members read it', async () => {
    const seen = `for (const { key } of items) ctx.write(key, () => ctx.host.setValue(key, "you.c/seen", true));`;
    const server = await server_with({
      a: { 'background.js': plugin_source('you.a', '', 'asks: { read: { all: true }, net: [] },') },
      b: { 'background.js': plugin_source('you.b', '', 'asks: { read: { picked: "Which?" }, net: [{ host: "b.example", why: "x" }] },') },
      c: { 'background.js': plugin_source('you.c', seen, 'asks: { read: { picked: "Which?" }, net: [] },') },
      d: { 'background.js': plugin_source('you.d', '', 'asks: { read: { all: true }, net: [] },') },
    });
    await until(async () => (await listing(server)).plugins.length === 4, 60_000, 'the plugins');
    const own = await write_note(server, 'C reads this');
    const place = await write_note(server, 'Inbox');
    assert.equal((await server.json('POST', '/api/plugins/you.a/grant', {})).status, 200);
    assert.equal((await server.json('POST', '/api/plugins/you.b/grant', { scope: own })).status, 200);
    assert.equal((await server.json('POST', '/api/plugins/you.c/grant', { scope: own })).status, 200);
    await until(async () => (await entry(server, 'you.c')).runner.state === 'running', 60_000, 'c to run');

    const { candidates } = (await server.json('GET', '/api/shared-places')).body;
    assert.deepEqual(
      candidates.map((c) => [c.plugin, c.sendsOut, c.readsAll]).sort(),
      [['you.a', false, true], ['you.b', true, false], ['you.c', false, false]],
    );
    const share = (plugins, at = place) => server.json('POST', '/api/shared-places', { place: at, plugins });
    const refused = [
      [['you.a', 'you.b'], 400, 'a sender beside a plugin that reads every note'],
      [['you.a', 'you.d'], 400, 'a plugin without a grant'],
      [['you.a'], 400, 'one plugin alone'],
    ];
    for (const [plugins, status, why] of refused) assert.equal((await share(plugins)).status, status, why);
    const child = ulid_like();
    await server.json('POST', '/api/ops', { ops: [{ type: 'create', id: child, parent_id: place, order_key: 'a0', text: 'before', entry_id: null }] });
    assert.equal((await share(['you.a', 'you.c'], child)).status, 404, 'not a top-level note');

    assert.equal((await share(['you.a', 'you.c'])).status, 200);
    const { places } = (await server.json('GET', '/api/shared-places')).body;
    assert.deepEqual(places, [{ place, label: 'Inbox', members: ['you.a', 'you.c'] }]);
    // Now c reads what is written in the place, besides its own note.
    await edit_note(server, child, 'filed by a');
    await until(async () => (await facts_of(server, child)).some((f) => f.attribute === 'you.c/seen'), 60_000, 'c to read the place');

    assert.equal((await share([])).status, 200);
    assert.deepEqual((await server.json('GET', '/api/shared-places')).body.places, []);
  });

  test('a plugin that loops is stopped by its budget and shown with the reason; a refused interface is shown', async () => {
    const server = await server_with(
      {
        looping: { 'background.js': plugin_source('you.looping', 'for (;;) {}') },
        fetching: {
          'background.js': plugin_source('you.fetching', 'ctx.net.fetch("https://example.com/");'),
        },
      },
      { K3LTO_PLUGIN_TIME_MS: '2000' },
    );
    await until(async () => (await listing(server)).plugins.length === 2);
    await server.json('POST', '/api/plugins/you.looping/grant', {});
    await server.json('POST', '/api/plugins/you.fetching/grant', {});
    await until(async () => (await listing(server)).plugins.every((p) => p.runner.state === 'running'));
    await write_note(server, 'anything');

    const stopped = await until(async () => {
      const p = await entry(server, 'you.looping');
      return p.runner.state === 'stopped' && p;
    });
    // Whichever of its budgets ends first, fuel or time, stops it.
    const reasons = {
      fuel: "it used up its fuel (a loop that doesn't end?)",
      deadline: 'it ran longer than 2000 ms',
    };
    const reason = `stopped: ${reasons[stopped.runner.reason.kind]}`;
    assert.ok(reasons[stopped.runner.reason.kind], stopped.runner.reason.kind);
    assert.equal(stopped.problem, reason);
    // The line says "Stopped" once.
    assert.equal(stopped.runner.line, `Stopped: ${reasons[stopped.runner.reason.kind]}`);
    assert.equal(stopped.activity.errors[0].message, reason);

    const refused = await until(async () => {
      const p = await entry(server, 'you.fetching');
      return p.activity.error && p;
    });
    // The plugin's own error carries the runner's refusal; the plugin keeps running.
    assert.match(refused.activity.error, /net\.fetch: its grant doesn't cover net/);
    assert.equal(refused.runner.state, 'running');
    const errors = (await server.json('GET', '/api/plugins/you.fetching/errors')).body.errors;
    assert.match(errors[0].error, /its grant doesn't cover net/);

    // Run again: loaded afresh, and stopped again by the same budget on the next edit.
    await server.json('POST', '/api/plugins/you.looping/rerun', {});
    assert.notEqual((await entry(server, 'you.looping')).runner.state, 'stopped');
  });

  test('a runner killed mid-run is started again and no edit is lost; no runner outlives a killed server', async () => {
    // Each run says that it works and then takes a while, so that the kill lands while it runs.
    const slow = READING.replace(
      'run(ctx, items) {',
      'run(ctx, items) { console.log("working on", items.map((i) => i.input).join(", ")); const until = Date.now() + 1000; while (Date.now() < until) {}',
    );
    const server = await server_with({ reading: { 'background.js': slow } });
    await until(async () => (await entry(server, 'you.reading')) ?? false);
    await server.json('POST', '/api/plugins/you.reading/grant', {});
    const first = await until(async () => {
      const p = await entry(server, 'you.reading');
      return p.runner.state === 'running' && p;
    });

    const note = await write_note(server, 'Read "Emma" by Jane Austen');
    const working = await until(async () => {
      const { logs } = (await server.json('GET', '/api/plugins/you.reading/logs')).body;
      return logs.find((l) => l.phase === 'run' && l.outcome === null && l.lines.some((x) => x.text.startsWith('working on')));
    }, 60_000, 'the run to start');
    assert.equal(working.computation, 'reading.detect');
    process.kill(first.runner.pid, 'SIGKILL');

    // The killed run's key runs again on the next runner, without a further edit.
    const restarted = await until(async () => {
      const p = await entry(server, 'you.reading');
      return p.runner.state === 'running' && p.runner.pid !== first.runner.pid && p;
    });
    assert.equal(restarted.runner.restarts, 1);
    assert.match(restarted.activity.errors.map((e) => e.message).join('\n'), /the runner was ended by SIGKILL/);
    const title = async () => (await facts_of(server, note)).find((f) => f.attribute === 'reading/title')?.value;
    await until(async () => (await title()) === 'Emma', 60_000, 'the killed run to be done again');

    // Edits made while the runner is down are all kept, and the last one is what the plugin reads.
    process.kill(restarted.runner.pid, 'SIGKILL');
    for (const t of ['Persuasion', 'Middlemarch', 'Ulysses']) await edit_note(server, note, `Read "${t}" by Someone Else`);
    const state = (await server.json('GET', '/api/state')).body;
    assert.equal(state.blocks.find((b) => b.id === note).text, 'Read "Ulysses" by Someone Else');
    await until(async () => (await title()) === 'Ulysses', 60_000, 'the last edit to be read');
    const third = await entry(server, 'you.reading');
    assert.equal(third.runner.restarts, 2);

    await server.stop('SIGKILL');
    await until(() => !alive(third.runner.pid), 10_000, 'the runner to end with the server');
  });

  test('net.fetch reaches only the hosts its grant names, fills a secret unseen, and records every request', async () => {
    const seen = [];
    const peer = http.createServer((req, res) => {
      seen.push({ method: req.method, url: req.url, key: req.headers['x-key'] ?? null });
      res.end(`hello ${req.url}`);
    });
    await new Promise((r) => peer.listen(0, '127.0.0.1', r));
    const host = `127.0.0.1:${peer.address().port}`;
    const other = `localhost:${peer.address().port}`;
    const secret = 'sk-test-5bd9e0c4a1f2';
    const run = `for (const { key, input } of items) {
        const out = {};
        for (const [name, url, init] of JSON.parse(input)) {
          try { const r = ctx.net.fetch(url, init); out[name] = r.status + " " + r.text(); }
          catch (e) { out[name] = e.kind + ": " + e.message; }
        }
        ctx.write(key, () => ctx.host.setValue(key, "you.net/out", out));
      }`;
    const asks = `asks: { read: { picked: "Which note holds the requests?" }, net: [{ host: "${host}", why: "test" }],
      secrets: [{ name: "key", host: "${host}", header: "X-Key: {secret}", why: "test" }] },
      dev: { net: ["${host}"] },`;
    const server = await server_with({ net: { 'background.js': plugin_source('you.net', run, asks) } });
    await until(async () => (await entry(server, 'you.net')) ?? false);
    const note = await write_note(server, '[]');
    const grant = (body) => server.json('POST', '/api/plugins/you.net/grant', { scope: note, ...body });
    assert.equal((await grant({ secrets: { nope: 'x' } })).status, 400);
    assert.equal((await grant({})).status, 400, 'a secret it needs has no value');
    assert.equal((await grant({ secrets: { key: secret }, scope: undefined })).status, 400, 'no note picked');
    assert.equal((await grant({ secrets: { key: secret } })).status, 200);
    await until(async () => (await entry(server, 'you.net')).runner.state === 'running');

    const requests = [
      ['get', `http://${host}/a`, { body: 'never sent with a GET' }],
      ['secret', `http://${host}/s`, { secret: 'key' }],
      ['other host', `http://${other}/b`],
      ['post', `http://${host}/c`, { method: 'POST', body: 'x' }],
      ['https elsewhere', 'https://example.com/'],
    ];
    await edit_note(server, note, JSON.stringify(requests));
    const out = await until(async () => (await facts_of(server, note)).find((f) => f.value?.get)?.value, 60_000, 'the fetches');
    assert.deepEqual(out, {
      get: '200 hello /a',
      secret: '200 hello /s',
      'other host': `not-allowed: net.fetch: its grant doesn't let it reach ${other}`,
      post: 'not-allowed: net.fetch: only an effect computation may send (POST)',
      'https elsewhere': "not-allowed: net.fetch: its grant doesn't let it reach example.com",
    });
    // Only the granted requests reached the peer; the secret went only where it was named.
    assert.deepEqual(seen, [
      { method: 'GET', url: '/a', key: null },
      { method: 'GET', url: '/s', key: secret },
    ]);
    const { ledger } = (await server.json('GET', '/api/plugins/you.net/activity')).body;
    assert.deepEqual(
      ledger.map((r) => [r.method, r.to, r.status, r.error === null]).reverse(),
      [
        ['GET', `http://${host}/a`, 200, true],
        ['GET', `http://${host}/s`, 200, true],
        ['GET', `http://${other}/b`, null, false],
        ['POST', `http://${host}/c`, null, false],
        ['GET', 'https://example.com/', null, false],
      ],
    );
    assert.equal(ledger.at(-1).bytesIn, 'hello /a'.length);
    assert.equal(ledger.at(-1).bytesOut, 0, 'a GET sends no body');
    // The secret is in neither the notes store nor the log.
    await server.stop('SIGKILL');
    peer.close();
    for (const file of fs.readdirSync(path.join(server.dir, 'data'))) {
      const p = path.join(server.dir, 'data', file);
      if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p).includes(secret), file);
    }
    assert.ok(!server.out.join('\n').includes(secret));
  });

  test('a host the person blocked for a plugin is refused with its code, and the network view lists it', async () => {
    const seen = [];
    const peer = http.createServer((req, res) => {
      seen.push(req.url);
      res.end('hello');
    });
    await new Promise((r) => peer.listen(0, '127.0.0.1', r));
    const host = `127.0.0.1:${peer.address().port}`;
    const run = `for (const { key, input } of items) {
        let out;
        try { out = String(ctx.net.fetch(input).status); } catch (e) { out = e.kind + ": " + e.message; }
        ctx.write(key, () => ctx.host.setValue(key, "you.blocked/out", out));
      }`;
    const asks = `asks: { read: { picked: "Which note?" }, net: [{ host: "${host}", why: "test" }] }, dev: { net: ["${host}"] },`;
    const server = await server_with({ blocked: { 'background.js': plugin_source('you.blocked', run, asks) } });
    try {
      await until(async () => (await entry(server, 'you.blocked')) ?? false);
      const note = await write_note(server, 'nothing yet');
      const granted = await server.json('POST', '/api/plugins/you.blocked/grant', { scope: note });
      assert.equal(granted.status, 200, JSON.stringify(granted.body));
      await until(async () => (await entry(server, 'you.blocked')).runner.state === 'running');
      const block = { host: '127.0.0.1', plugin: 'you.blocked', where: 'space', blocked: true };
      assert.equal((await server.json('POST', '/api/network/block', block)).status, 200);
      await edit_note(server, note, `http://${host}/d`);
      const out = await until(async () => (await facts_of(server, note)).find((f) => f.value?.startsWith?.('not-allowed'))?.value, 60_000, 'the blocked fetch');
      assert.equal(out, `not-allowed: net.fetch: you blocked ${host}`);
      assert.deepEqual(seen, []);
      const network = (await server.json('GET', '/api/network')).body;
      assert.deepEqual(network.refused.map((r) => [r.plugin, r.host, r.reason]), [['you.blocked', host, 'blocked']]);
      assert.deepEqual(network.plugins.map((r) => [r.host, r.blocked, r.last30]), [
        [host, { where: 'space', plugin: 'you.blocked' }, { requests: 0, bytesOut: 0, refused: 1 }],
      ]);
    } finally {
      await server.stop();
      peer.close();
    }
  });

  test('a step is done once for the same inputs and reused when the inputs come back', async () => {
    const run = `for (const { key, input } of items) {
        const count = (name) => { const n = (ctx.host.store.get(name) ?? 0) + 1; ctx.host.store.set(name, n); return n; };
        const one = ctx.step("upper", () => String(input).toUpperCase() + " #" + count("step"));
        const each = ctx.stepEach("each", [key], (todo) => Object.fromEntries(todo.map((k) => [k, "#" + count("each")])));
        ctx.write(key, () => ctx.host.setValue(key, "you.steps/out", one + " " + each[key]));
      }`;
    const server = await server_with({ steps: { 'background.js': plugin_source('you.steps', run) } });
    await grant_and_run(server, 'you.steps');
    const note = await write_note(server, 'a');
    const out = async (want) =>
      until(async () => {
        const v = (await facts_of(server, note))[0]?.value;
        return v === want && v;
      }, 60_000, want);
    await out('A #1 #1');
    await edit_note(server, note, 'b');
    await out('B #2 #2');
    await edit_note(server, note, 'a');
    await out('A #1 #1');
  });

  test("a button that runs a computation, and asking a computation again, run it for the paragraph", async () => {
    const source = counting_source('you.count', 'times');
    const manifest = JSON.stringify({ id: 'you.count', contributes: { blockActions: [{ id: 'count', label: 'Count', icon: 'hash', run: 'count.it' }] } });
    const server = await server_with({ count: { 'background.js': source, 'tovrin.json': manifest } });
    await until(async () => (await entry(server, 'you.count')) ?? false);
    const note = await write_note(server, 'count me');
    // Not running yet: the button says so.
    const off = await server.json('POST', '/api/plugins/you.count/actions/count', { block: note });
    assert.equal(off.status, 409);
    assert.match(off.body.error, /it isn't running/);

    await server.json('POST', '/api/plugins/you.count/grant', {});
    const times = async () => (await facts_of(server, note)).find((f) => f.attribute === 'you.count/times')?.value;
    // Approved: its keys run once (the interactive computation wakes on nothing else).
    await until(async () => (await times()) === 1, 60_000, 'the first run');
    const pressed = await server.json('POST', '/api/plugins/you.count/actions/count', { block: note });
    assert.deepEqual(pressed.body, { ok: true, active: false, pending: true });
    await until(async () => (await times()) === 2, 60_000, 'the button run');
    const again = await server.json('POST', '/api/computations/count.it/ask-again', { key: note });
    assert.equal(again.body.queued, 1);
    await until(async () => (await times()) === 3, 60_000, 'the asked-again run');
    const all = await server.json('POST', '/api/computations/count.it/ask-again', {});
    assert.equal(all.body.queued, 1);
    await until(async () => (await times()) === 4, 60_000, 'the run of every key');
  });

  test('a plugin keeps one block of its own per slot under a paragraph, marked as its, and removes it', async () => {
    const source = `"use strict";
exports.default = {
  id: "you.echo", name: "Echo", version: "1.0.0",
  computations: [{
    id: "echo.it", version: 1, on: ["block.created", "block.updated"], blocks: ["under"],
    load(ctx, key) { const b = ctx.host.block(key); return b && ctx.host.isUserOrigin(b.author) ? b.text : null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        ctx.write(key, () => {
          if (input.startsWith("quiet")) ctx.host.removeOwnBlock({ slot: "echo", under: key });
          else ctx.host.writeOwnBlock({ slot: "echo", under: key, text: "echo: " + input });
        });
      }
    },
  }],
};`;
    const server = await server_with({ echo: { 'background.js': source } });
    await grant_and_run(server, 'you.echo');
    // The note comes with a child of the person's, so its block goes after that one.
    const [note, child] = [ulid_like(), ulid_like()];
    await server.json('POST', '/api/ops', {
      ops: [
        { type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'hello', entry_id: null },
        { type: 'create', id: child, parent_id: note, order_key: 'a0', text: 'mine', entry_id: null },
      ],
    });
    const own = async () => (await server.json('GET', '/api/state')).body.blocks.filter((b) => b.parent_id === note && b.made_by === 'you.echo');
    const first = await until(async () => (await own()).find((b) => b.text === 'echo: hello'), 60_000, 'its block');
    assert.equal(first.author, 'you.echo');
    assert.equal(first.made_by_label, 'Echo');
    assert.equal(first.order_key, 'a1');

    await edit_note(server, note, 'hello again');
    await until(async () => (await own()).some((b) => b.text === 'echo: hello again'), 60_000, 'its block written again');
    assert.deepEqual((await own()).map((b) => b.id), [first.id]);
    // The person's own child is not the plugin's, and its block wakes no computation of its own.
    const children = (await server.json('GET', '/api/state')).body.blocks.filter((b) => b.parent_id === note);
    assert.deepEqual(children.map((b) => [b.text, b.author]).sort(), [['echo: hello again', 'you.echo'], ['mine', 'user']]);

    await edit_note(server, note, 'quiet now');
    await until(async () => (await own()).length === 0, 60_000, 'its block to go');
  });

  test('suggestions go only to the places its asks name, at most its daily number, and the same one keeps its id', async () => {
    const run = `for (const { key, input } of items) {
        const out = [];
        for (const [title, place] of JSON.parse(input)) {
          try { out.push(ctx.suggest({ about: [key], kind: "read", title, place })); }
          catch (e) { out.push(e.kind + ": " + e.message); }
        }
        ctx.write(key, () => ctx.host.setValue(key, "you.sg/out", out));
      }`;
    const asks = 'asks: { read: { all: true }, net: [], suggest: { perDay: 2, places: ["margin", "today"] } },';
    const server = await server_with({ sg: { 'background.js': plugin_source('you.sg', run, asks) } });
    await grant_and_run(server, 'you.sg');
    const posts = [['Read it', 'margin'], ['Read it', 'margin'], ['Another', 'today'], ['A third', 'margin'], ['Loud', 'notify']];
    const note = await write_note(server, JSON.stringify(posts));
    const out = await until(async () => (await facts_of(server, note))[0]?.value, 60_000, 'the suggestions');
    assert.match(out[0], /^sg_[0-9a-f]{32}$/);
    assert.equal(out[1], out[0]);
    assert.match(out[2], /^sg_/);
    assert.notEqual(out[2], out[0]);
    assert.deepEqual(out.slice(3), [
      'budget-reached: suggest.post: it posted its 2 suggestions of the day',
      "not-allowed: suggest.post: its asks don't name the place notify",
    ]);
    const { suggestions } = (await server.json('GET', '/api/plugins/you.sg/activity')).body;
    assert.deepEqual(suggestions.map((x) => [x.title, x.kind, x.place, x.state]).sort(), [
      ['Another', 'read', 'today', 'open'],
      ['Read it', 'read', 'margin', 'open'],
    ]);
  });

  test('a plugin that takes questions reads a thread and streams a block of its own', async () => {
    const source = `"use strict";
exports.default = {
  id: "you.talk", name: "Talk", version: "1.0.0",
  computations: [{
    id: "talk.answer", version: 1, on: ["block.created"], blocks: ["under"],
    load(ctx, key) { const b = ctx.host.block(key); return b && b.parent_id ? b.text : null; },
    run(ctx, items) {
      for (const { key } of items) {
        const thread = ctx.host.thread(key, { siblings: true });
        const kept = ctx.streamOwnBlock({ slot: "answer", under: key });
        kept.append("heard ");
        kept.append(String(thread.length));
        const dropped = ctx.streamOwnBlock({ slot: "draft", under: key });
        dropped.append("never mind");
        dropped.cancel();
        ctx.write(key, () => {
          kept.done();
          ctx.host.setValue(key, "you.talk/thread", thread.map((t) => t.depth + ":" + t.text + ":" + t.author));
        });
      }
    },
  }],
};`;
    const manifest = JSON.stringify({ id: 'you.talk', contributes: { mention: { run: 'talk.answer' } } });
    const server = await server_with({ talk: { 'background.js': source, 'tovrin.json': manifest } });
    await grant_and_run(server, 'you.talk');
    const [note, first, question] = [ulid_like(), ulid_like(), ulid_like()];
    await server.json('POST', '/api/ops', {
      ops: [
        { type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'Trip', entry_id: null },
        { type: 'create', id: first, parent_id: note, order_key: 'a0', text: 'Rome?', entry_id: null },
        { type: 'create', id: question, parent_id: note, order_key: 'a1', text: 'or Paris?', entry_id: null },
      ],
    });
    const thread = await until(async () => (await facts_of(server, question))[0]?.value, 60_000, 'the thread');
    assert.deepEqual(thread, ['0:Trip:user', '1:Rome?:user', '1:or Paris?:user']);
    const under = (await server.json('GET', '/api/state')).body.blocks.filter((b) => b.parent_id === question);
    assert.deepEqual(under.map((b) => [b.text, b.made_by]), [['heard 3', 'you.talk']]);
  });

  test('every key runs once for a new computation version, not again when the server starts again, and on rerun', async () => {
    const source = (version) => counting_source('you.tally', 'runs', version);
    let server = await server_with({ tally: { 'background.js': source(1) } });
    const dir = server.dir;
    const note = await write_note(server, 'one');
    await until(async () => (await entry(server, 'you.tally')) ?? false);
    await server.json('POST', '/api/plugins/you.tally/grant', {});
    const runs = async (id) => (await facts_of(server, id)).find((f) => f.attribute === 'you.tally/runs')?.value;
    await until(async () => (await runs(note)) === 1, 60_000, 'the first full run');

    // The same version after a restart: a key asked for is the only one that runs.
    await server.stop('SIGTERM');
    server = await start_server({ dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
    servers.push(server);
    await until(async () => (await entry(server, 'you.tally'))?.runner.state === 'running');
    const other = await write_note(server, 'two');
    await server.json('POST', '/api/computations/tally.it/ask-again', { key: other });
    await until(async () => (await runs(other)) === 1, 60_000, 'the key asked for');
    // Asked again after that: a full run queued meanwhile would have run with it.
    await server.json('POST', '/api/computations/tally.it/ask-again', { key: other });
    await until(async () => (await runs(other)) === 2, 60_000, 'the key asked for again');
    assert.equal(await runs(note), 1);

    // Run again: every key.
    await server.json('POST', '/api/plugins/you.tally/rerun', {});
    await until(async () => (await runs(note)) === 2 && (await runs(other)) === 3, 60_000, 'the rerun');

    // A new version, approved: every key once more.
    write_plugin(dir, 'tally', { 'background.js': source(2) });
    await server.json('POST', '/api/plugins/reload', {});
    await server.json('POST', '/api/plugins/you.tally/grant', {});
    await until(async () => (await runs(note)) === 3 && (await runs(other)) === 4, 60_000, 'the new version');
  });

  test("a write's values are written together, seen by what it reads next, and kept when its function throws after setting them", async () => {
    const source = `"use strict";
exports.default = {
  id: "you.pair", name: "Pair", version: "1.0.0",
  computations: [{
    id: "pair.it", version: 1, on: ["block.created"],
    load(ctx, key) { return ctx.host.block(key)?.text ?? null; },
    run(ctx, items) {
      for (const { key, input } of items) {
        try {
          ctx.write(key, () => {
            ctx.host.setValue(key, "you.pair/a", input + " a");
            ctx.host.setValue(key, "you.pair/b", input + " b");
            const seen = ctx.host.facts(key).map((f) => f.attribute + "=" + f.value).sort().join(", ");
            ctx.host.setValue(key, "you.pair/seen", seen);
            if (input === "throws") { ctx.host.setValue(key, "you.pair/last", "set"); throw new Error("after setting"); }
          });
        } catch (err) {
          // The write's function failed after it set its last value.
        }
      }
    },
  }],
};`;
    const server = await server_with({ pair: { 'background.js': source } });
    await grant_and_run(server, 'you.pair');
    const values = async (id) => Object.fromEntries((await facts_of(server, id)).map((f) => [f.attribute, f.value]));
    const calm = await write_note(server, 'calm');
    assert.deepEqual(
      await until(async () => {
        const v = await values(calm);
        return Object.keys(v).length === 3 && v;
      }, 60_000, 'the three values'),
      { 'you.pair/a': 'calm a', 'you.pair/b': 'calm b', 'you.pair/seen': 'you.pair/a=calm a, you.pair/b=calm b' },
    );
    // The two values set one after the other went to the store in one transaction.
    const events = (await server.json('GET', '/api/system/events?pattern=fact.asserted')).body.filter((e) => e.entity === calm);
    const tx = (attribute) => events.find((e) => e.attribute === attribute).tx;
    assert.equal(tx('you.pair/a'), tx('you.pair/b'));

    const thrown = await write_note(server, 'throws');
    assert.deepEqual(
      await until(async () => {
        const v = await values(thrown);
        return Object.keys(v).length === 4 && v;
      }, 60_000, 'the values set before the throw'),
      { 'you.pair/a': 'throws a', 'you.pair/b': 'throws b', 'you.pair/seen': 'you.pair/a=throws a, you.pair/b=throws b', 'you.pair/last': 'set' },
    );
  });

  test('a run whose values cannot be written as it ends fails, says why, and runs again once they can', async () => {
    const source = `"use strict";
exports.default = {
  id: "you.boom", name: "Boom", version: "1.0.0",
  computations: [{
    id: "boom.it", version: 1, on: ["block.created"],
    load(ctx, key) { return ctx.host.block(key)?.text ?? null; },
    run(ctx, items) {
      // Through the raw interface, leaving the bracket open: its values are written as the call ends.
      const writes = require("tovrin:plugin/writes@0.1.0");
      const none = { confidence: { tag: "none" }, anchor: { tag: "none" }, inputs: null };
      for (const { key, input } of items) {
        writes.writeBegin(key);
        writes.setValue(key, "you.boom/v", JSON.stringify(input + "!"), none);
      }
    },
  }],
};`;
    const server = await server_with({ boom: { 'background.js': source } });
    await grant_and_run(server, 'you.boom');
    // The store refuses the plugin's values, as a full disk would.
    const db = new Database(path.join(server.dir, 'data', 'k3lto.db'));
    db.exec(`CREATE TRIGGER refuse_boom BEFORE INSERT ON facts WHEN NEW.attribute = 'you.boom/v'
             BEGIN SELECT RAISE(ABORT, 'no room left'); END`);
    const first = await write_note(server, 'first');
    const failed = await until(async () => {
      const c = (await server.json('GET', '/api/computations')).body.find((x) => x.id === 'boom.it');
      return c?.failed > 0 && c;
    }, 60_000, 'the run to fail');
    assert.match(failed.lastError, /^writing its values failed: .*no room left/);
    const errors = (await server.json('GET', '/api/plugins/you.boom/errors')).body;
    assert.ok(JSON.stringify(errors).includes('no room left'), JSON.stringify(errors));
    assert.deepEqual(await facts_of(server, first), []);

    db.exec('DROP TRIGGER refuse_boom');
    db.close();
    const second = await write_note(server, 'second');
    const value = async (id) => (await facts_of(server, id)).find((f) => f.attribute === 'you.boom/v')?.value ?? false;
    assert.equal(await until(() => value(second), 60_000, 'the next value'), 'second!');
    assert.equal(await until(() => value(first), 60_000, 'the failed run again'), 'first!');
  });

  test("a plugin's errors are kept to the newest few, each of a bounded length, however many it makes", async () => {
    // Its load fails for every key with a message of its own, and a long one.
    const source = `"use strict";
exports.default = {
  id: "you.noisy", name: "Noisy", version: "1.0.0",
  computations: [{
    id: "noisy.it", version: 1, on: ["block.created"],
    load(ctx, key) { throw new Error("no " + key + " " + "x".repeat(5000)); },
    run(ctx, items) {},
  }],
};`;
    const server = await server_with({ noisy: { 'background.js': source } });
    await grant_and_run(server, 'you.noisy');
    const ids = Array.from({ length: 250 }, () => ulid_like());
    const res = await server.json('POST', '/api/ops', {
      ops: ids.map((id) => ({ type: 'create', id, parent_id: null, order_key: 'a0', text: 'noise', entry_id: null })),
    });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const db = new Database(path.join(server.dir, 'data', 'k3lto.db'), { readonly: true });
    try {
      const rows = () => db.prepare("SELECT message FROM plugin_errors WHERE plugin = 'you.noisy'").all();
      await until(() => rows().some((r) => r.message.includes(ids.at(-1))), 60_000, 'the last key to fail');
      const kept = rows();
      assert.ok(kept.length <= 200, `${kept.length} errors kept`);
      assert.ok(Math.max(...kept.map((r) => r.message.length)) <= 2000);
    } finally {
      db.close();
    }
  });

  test('a key that depends on another block runs again when that block changes', async () => {
    const source = `"use strict";
exports.default = {
  id: "you.dep", name: "Dep", version: "1.0.0",
  computations: [{
    id: "dep.it", version: 1, on: ["block.created"],
    load(ctx, key) {
      const b = ctx.host.block(key);
      if (!b || !b.parent_id) return null;
      ctx.depend(b.parent_id);
      return ctx.host.block(b.parent_id).text + " > " + b.text;
    },
    run(ctx, items) {
      for (const { key, input } of items) ctx.write(key, () => ctx.host.setValue(key, "you.dep/path", input));
    },
  }],
};`;
    const server = await server_with({ dep: { 'background.js': source } });
    await grant_and_run(server, 'you.dep');
    const [note, child] = [ulid_like(), ulid_like()];
    await server.json('POST', '/api/ops', {
      ops: [
        { type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'Books', entry_id: null },
        { type: 'create', id: child, parent_id: note, order_key: 'a0', text: 'Dune', entry_id: null },
      ],
    });
    const path_of = async () => (await facts_of(server, child))[0]?.value;
    await until(async () => (await path_of()) === 'Books > Dune', 60_000, 'the first path');
    // The computation wakes only on new blocks: the child runs again because it depends on its parent.
    await edit_note(server, note, 'Novels');
    await until(async () => (await path_of()) === 'Novels > Dune', 60_000, 'the path after the parent changed');
  });

  test("the activity lists a plugin's AI calls without their input and its loads from the runner's load log, and finds a changed line", async () => {
    const run = `for (const { key } of items) {
        let out;
        try { out = String(ctx.ai.decide("tag the book", { state: "private words xyzzy" })); } catch (e) { out = e.kind; }
        ctx.write(key, () => ctx.host.setValue(key, "you.asker/out", out));
      }`;
    const server = await server_with({ asker: { 'background.js': plugin_source('you.asker', run, 'asks: { ai: { callsPerDay: 5 } },') } });
    await until(async () => (await entry(server, 'you.asker')) ?? false);
    assert.equal((await server.json('POST', '/api/plugins/you.asker/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.asker')).runner.state === 'running');
    const note = await write_note(server, 'Dune');
    await until(async () => (await facts_of(server, note))[0]?.value === 'unavailable', 60_000, 'the refused AI call');

    const activity = (await server.json('GET', '/api/activity')).body;
    const ai = activity.rows.filter((r) => r.kind === 'ai');
    assert.deepEqual(
      ai.map((r) => [r.plugin, r.what, r.where, r.proof]),
      [['you.asker', 'Asked AI to decide: tag the book · not answered: This notes server runs no AI models.', 'device', 'recorded-here']],
    );
    const loaded = activity.rows.filter((r) => r.kind === 'loaded');
    assert.ok(loaded.some((r) => r.plugin === 'you.asker' && r.proof === 'load-log-here' && /^Loaded code sha256:[0-9a-f]{12}…/.test(r.what)), JSON.stringify(loaded));
    assert.deepEqual([activity.loadLogBroken, activity.loadLogWhy], [null, null]);
    for (const file of fs.readdirSync(path.join(server.dir, 'data'))) {
      const p = path.join(server.dir, 'data', file);
      if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p).includes('xyzzy'), `${file} keeps the AI call's input`);
    }

    // One changed character in the log's second line: the check finds that line, and its entry is no longer listed.
    const log = path.join(server.dir, 'data', 'runner', 'load.log');
    const lines = fs.readFileSync(log, 'utf8').split('\n');
    assert.ok(lines.length >= 3, 'at least two loads');
    lines[1] = lines[1].replace(/"at":(\d)/, (_, d) => `"at":${(Number(d) + 1) % 10}`);
    fs.writeFileSync(log, lines.join('\n'));
    const broken = (await server.json('GET', '/api/activity')).body;
    assert.deepEqual([broken.loadLogBroken, broken.loadLogWhy], [2, null]);
    assert.equal(broken.rows.filter((r) => r.kind === 'loaded').length, loaded.length - 1);
  });
});

describe('plugin keys on plugin requests', { skip }, () => {
  test("a named secret is filled by the key its grant chose, signed the key's way, only for its hosts and spaces", async () => {
    let seen = [];
    const peer = http.createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers });
      res.end('ok');
    });
    await new Promise((r) => peer.listen(0, '127.0.0.1', r));
    after(() => peer.close());
    const host = `127.0.0.1:${peer.address().port}`;
    const run = `for (const { key, input } of items) {
        const [round, path] = JSON.parse(input);
        let out;
        try { out = String(ctx.net.fetch("http://${host}" + path, { secret: "api" }).status); }
        catch (e) { out = e.kind + ": " + e.message; }
        ctx.write(key, () => ctx.host.setValue(key, "you.keyed/out", { round, out }));
      }`;
    const asks = `asks: { read: { picked: "Which note?" }, net: [{ host: "${host}", why: "test" }],
      secrets: [{ name: "api", host: "${host}", header: "X-Api: {secret}", why: "Your test key" }] },
      dev: { net: ["${host}"] },`;
    const server = await server_with({ keyed: { 'background.js': plugin_source('you.keyed', run, asks) } });
    await until(async () => (await entry(server, 'you.keyed')) ?? false);
    const note = await write_note(server, '[0, "/"]');
    const value = 'pk-live-7e1f0c2d9a';
    const here = (await server.json('GET', '/api/keys')).body.here;
    const put_key = async (id, patch) => {
      const key = (await server.json('GET', '/api/keys')).body.keys.find((k) => k.id === id);
      const res = await server.json('PUT', `/api/keys/${id}`, { name: key.name, hosts: key.hosts, auth: key.auth, spaces: key.spaces, ...patch });
      assert.equal(res.status, 200, JSON.stringify(res.body));
    };
    // Only the keys that may go to the secret's host are offered; one that doesn't work in this space yet says so.
    const made = async (name, hosts, spaces) =>
      (await server.json('POST', '/api/keys', { name, value, hosts, auth: { kind: 'header' }, spaces })).body.keys.find((k) => k.name === name).id;
    const key = await made('Test API', ['127.0.0.1'], []);
    const elsewhere = await made('Elsewhere', ['api.elsewhere.test'], [here]);
    let sheet = (await server.json('GET', '/api/plugins/you.keyed/install')).body;
    assert.deepEqual(sheet.secrets, [{ name: 'api', host, set: false, key: null, keys: [{ id: key, name: 'Test API', here: false }], state: null }]);
    const grant = (body) => server.json('POST', '/api/plugins/you.keyed/grant', { scope: note, ...body });
    assert.equal((await grant({ keys: { api: elsewhere } })).status, 400, 'a key for another host');
    assert.equal((await grant({ keys: { api: key } })).status, 200);
    sheet = (await server.json('GET', '/api/plugins/you.keyed/install')).body;
    assert.deepEqual([sheet.secrets[0].key, sheet.secrets[0].set], [{ id: key }, true]);
    let keys = (await server.json('GET', '/api/keys')).body.keys;
    assert.deepEqual(keys.map((k) => [k.name, k.spaces, k.usedBy]), [
      ['Test API', [here], [{ plugin: 'you.keyed', secret: 'api' }]],
      ['Elsewhere', [here], []],
    ]);
    await until(async () => (await entry(server, 'you.keyed')).runner.state === 'running');

    let round = 0;
    const fetched = async (path = '/h?x=1') => {
      round += 1;
      seen = [];
      await edit_note(server, note, JSON.stringify([round, path]));
      const fact = await until(async () => (await facts_of(server, note)).find((f) => f.value?.round === round), 60_000, `round ${round}`);
      return fact.value.out;
    };
    const auths = [
      ['the header its plugin names', { kind: 'header' }, (r) => assert.equal(r.headers['x-api'], value)],
      ['its own header', { kind: 'header', template: 'Authorization: Token {secret}' }, (r) => assert.equal(r.headers.authorization, `Token ${value}`)],
      ['the query', { kind: 'query', param: 'api_key' }, (r) => assert.equal(new URL(r.url, 'http://x').searchParams.get('api_key'), value)],
      ['HTTP Basic', { kind: 'basic', user: 'me@example.test' }, (r) => assert.equal(r.headers.authorization, `Basic ${Buffer.from(`me@example.test:${value}`).toString('base64')}`)],
      ['an HMAC', { kind: 'hmac', algorithm: 'sha256', header: 'X-Sig: v1={signature}', canonical: '{timestamp}.{method}.{path}', timestampHeader: 'X-Ts' }, (r) => {
        const expected = crypto.createHmac('sha256', value).update(`${r.headers['x-ts']}.GET./h?x=1`).digest('hex');
        assert.equal(r.headers['x-sig'], `v1=${expected}`);
      }],
      ['AWS SigV4', { kind: 'sigv4', service: 's3', region: 'eu-west-1', accessKeyId: 'AKIDTEST' }, (r) => {
        assert.match(r.headers.authorization, /^AWS4-HMAC-SHA256 Credential=AKIDTEST\/\d{8}\/eu-west-1\/s3\/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=[0-9a-f]{64}$/);
      }],
    ];
    for (const [what, auth, check] of auths) {
      await put_key(key, { auth });
      assert.equal(await fetched(), '200', what);
      assert.equal(seen.length, 1, what);
      check(seen[0]);
    }

    // A value typed on the sheet becomes a key of its own for the secret's host, which the plugin then uses.
    const typed = 'pk-typed-41c9b8';
    assert.equal((await grant({ secrets: { api: typed } })).status, 200);
    keys = (await server.json('GET', '/api/keys')).body.keys;
    const made_here = keys.find((k) => k.name === 'Api for 127.0.0.1');
    assert.deepEqual([made_here.hosts, made_here.spaces, made_here.auth, made_here.set, made_here.usedBy], [['127.0.0.1'], [here], { kind: 'header' }, true, [{ plugin: 'you.keyed', secret: 'api' }]]);
    assert.deepEqual(keys.find((k) => k.id === key).usedBy, []);
    await until(async () => (await entry(server, 'you.keyed')).runner.state === 'running');
    assert.equal(await fetched(), '200');
    assert.equal(seen[0].headers['x-api'], typed);

    // Refused, and nothing sent: a key taken out of this space, moved to other hosts, or removed.
    for (const [what, change, out] of [
      ['not in this space', () => put_key(made_here.id, { spaces: [] }), "not-allowed: net.fetch: the key Api for 127.0.0.1 doesn't work in this space"],
      ['other hosts', () => put_key(made_here.id, { hosts: ['api.elsewhere.test'] }), "not-allowed: net.fetch: the key Api for 127.0.0.1 doesn't go to 127.0.0.1"],
      ['removed', () => server.json('DELETE', `/api/keys/${made_here.id}`), 'not-allowed: net.fetch: the key for api was removed'],
    ]) {
      await change();
      assert.equal(await fetched(), out, what);
      assert.deepEqual(seen, [], what);
    }

    // The values are in no answer, ledger, log or file of the notes server: only in the secret broker.
    const { ledger } = (await server.json('GET', '/api/plugins/you.keyed/activity')).body;
    assert.equal(ledger.length, auths.length + 4);
    const answers = JSON.stringify([ledger, (await server.json('GET', '/api/keys')).body, (await server.json('GET', '/api/plugins')).body]);
    await server.stop('SIGKILL');
    for (const secret of [value, typed]) {
      assert.ok(!answers.includes(secret));
      assert.ok(!server.out.join('\n').includes(secret) && !server.err.join('\n').includes(secret));
      for (const file of fs.readdirSync(path.join(server.dir, 'data'))) {
        const p = path.join(server.dir, 'data', file);
        if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p).includes(secret), file);
      }
    }
  });
  test('a secret kept for a plugin before keys existed still fills the header it names, and its sheet says where it is kept', async () => {
    const seen = [];
    const peer = http.createServer((req, res) => {
      seen.push(req.headers['x-old'] ?? null);
      res.end('ok');
    });
    await new Promise((r) => peer.listen(0, '127.0.0.1', r));
    after(() => peer.close());
    const host = `127.0.0.1:${peer.address().port}`;
    const run = `for (const { key } of items) {
        const out = String(ctx.net.fetch("http://${host}/", { secret: "token" }).status);
        ctx.write(key, () => ctx.host.setValue(key, "you.old/out", out));
      }`;
    const asks = `asks: { read: { picked: "Which note?" }, net: [{ host: "${host}", why: "test" }],
      secrets: [{ name: "token", host: "${host}", header: "X-Old: {secret}", why: "test" }] }, dev: { net: ["${host}"] },`;
    const snapshot = { complete: true, legacy: {}, secrets: { 'plugin:you.old/token': 'old-secret-5c1e' }, v: 2 };
    const server = await server_with({ old: { 'background.js': plugin_source('you.old', run, asks) } }, { K3LTO_SECRET_BROKER: 'stdio' });
    server.child.stdin.write(`${JSON.stringify(snapshot)}\n`);
    await until(async () => (await entry(server, 'you.old')) ?? false);
    const note = await write_note(server, 'first');
    const sheet = await until(async () => {
      const answer = (await server.json('GET', '/api/plugins/you.old/install')).body;
      return answer.secrets[0].set && answer;
    }, 20_000, 'the secrets snapshot');
    assert.deepEqual(sheet.secrets[0], { name: 'token', host, set: true, key: null, keys: [], state: 'device-only' });
    assert.equal((await server.json('POST', '/api/plugins/you.old/grant', { scope: note })).status, 200);
    await until(async () => (await entry(server, 'you.old')).runner.state === 'running');
    await edit_note(server, note, 'again');
    await until(async () => (await facts_of(server, note))[0]?.value === '200', 60_000, 'the fetch');
    assert.deepEqual(seen, ['old-secret-5c1e']);
  });
});

describe('schema changes of a plugin', { skip }, () => {
  test('a declaration that changes more than additively runs only when its migrations explain it', async () => {
    const server = await server_with({ reading: { 'background.js': READING } });
    await grant_and_run(server, 'you.reading');

    // "reading/author" renamed without a word: refused, shown on the plugin, its sheet and its errors; it stays off.
    const renamed = READING.replaceAll('ident: "reading/author"', 'ident: "reading/writer"');
    write_plugin(server.dir, 'reading', { 'background.js': renamed });
    await server.json('POST', '/api/plugins/reload', {});
    const refused = await entry(server, 'you.reading');
    const why = 'Its schema changed in ways no migration explains: reading/author is no longer declared. Raise its schemaVersion and add a migration that says what changed.';
    assert.deepEqual([refused.problem, refused.enabled, refused.runner.state], [why, false, 'off']);
    assert.ok((await server.json('GET', '/api/plugins/you.reading/install')).body.problems.includes(why));
    const approve = await server.json('POST', '/api/plugins/you.reading/grant', {});
    assert.deepEqual([approve.status, approve.body.error], [409, why]);
    assert.ok((await server.json('GET', '/api/plugins/you.reading/errors')).body.errors.some((e) => e.error === why));
    assert.deepEqual((await server.json('GET', '/api/system/migrations')).body, []);

    // Explained by a declared rename it loads, asks for approval as any new version does, and then runs; the old
    // name stays an alias.
    const explained = renamed.replace(
      'namespace: "reading",',
      'namespace: "reading", schemaVersion: 2, migrations: [{ from: 1, to: 2, note: "author is writer now", ops: [{ op: "rename", from: "reading/author", to: "reading/writer" }] }],',
    );
    write_plugin(server.dir, 'reading', { 'background.js': explained });
    await server.json('POST', '/api/plugins/reload', {});
    const fixed = await entry(server, 'you.reading');
    assert.deepEqual([fixed.problem, fixed.approval], [null, 'more']);
    assert.equal((await server.json('POST', '/api/plugins/you.reading/grant', {})).status, 200);
    await until(async () => (await entry(server, 'you.reading')).runner.state === 'running');
    const [migration] = (await server.json('GET', '/api/system/migrations?owner=you.reading')).body;
    assert.deepEqual([migration.from, migration.to, migration.note, migration.ops, migration.inferred], [
      1, 2, 'author is writer now', [{ op: 'rename', from: 'reading/author', to: 'reading/writer' }], 0,
    ]);
    const attributes = (await server.json('GET', '/api/system/attributes')).body;
    assert.deepEqual(attributes.find((a) => a.ident === 'reading/writer').aliases, ['reading/author']);
  });
});

test("a built-in plugin is turned off and on again in the open space only; another space keeps it on", async () => {
  const server = await start_server();
  servers.push(server);
  const state = async () => (await server.json('GET', '/api/plugins')).body.states['core.gather'];
  assert.equal(await state(), undefined);
  assert.equal((await server.json('PUT', '/api/plugins/core.gather', { enabled: false })).status, 200);
  assert.deepEqual(await state(), { enabled: false });
  const made = (await server.json('POST', '/api/spaces', { name: 'Travel' })).body.space;
  assert.equal((await server.json('POST', `/api/spaces/${made.id}/open`, {})).status, 200);
  assert.equal(await state(), undefined);
  const first = (await server.json('GET', '/api/spaces')).body.spaces.find((s) => s.id !== made.id);
  await server.json('POST', `/api/spaces/${first.id}/open`, {});
  assert.equal((await server.json('PUT', '/api/plugins/core.gather', { enabled: true })).status, 200);
  assert.equal(await state(), undefined);
  assert.equal((await server.json('PUT', '/api/plugins/core.nothing', { enabled: true })).status, 404);
});
