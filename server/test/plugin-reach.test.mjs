// What a plugin's host calls may read and write: only what its grant reaches in the space it runs in. Every
// notes.* and writes.* call that takes an id is asked about a note inside its grant, one outside it, a made-up id
// and one of another space, against the real notes stores and the host's own dispatcher.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { FACTS_PER_NOTE_CHARS, FACTS_PER_SPACE_CHARS, FACT_ROW_CHARS, StoreFacts } from '../lib/plugins/facts.mjs';
import { PluginRecords } from '../lib/plugins/records.mjs';
import { HostServices } from '../lib/plugins/services.mjs';
import { TEXT_LIMIT, attribute_map } from '../lib/schema.mjs';
import { Store } from '../lib/store.mjs';
import { ulid_like } from '../testing/server.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-plugin-reach-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const PLUGIN = 'you.reader';
const ATTR = 'you.reader/tag';

// Two spaces' notes: in the first, the picked note (with a paragraph under it), another note (with its paragraph)
// and things; in the second, one note. Facts with anchors quoting the person's words on both sides.
function fixture({ attributes } = {}) {
  const here = new Store(path.join(dir, `${ulid_like()}.db`));
  const there = new Store(path.join(dir, `${ulid_like()}.db`));
  const records = new PluginRecords(here.db, { space: () => 'local' });
  const ids = { picked: ulid_like(), inside: ulid_like(), other: ulid_like(), outside: ulid_like(), elsewhere: ulid_like(), made_up: ulid_like() };
  const create = (store, id, parent_id, text) => store.apply_ops([{ type: 'create', id, parent_id, order_key: 'a0', text, entry_id: null }]);
  create(here, ids.picked, null, 'Garden plans');
  create(here, ids.inside, ids.picked, 'Tomatoes by the wall');
  create(here, ids.other, null, 'Diary');
  create(here, ids.outside, ids.other, 'I told no one about the letter');
  create(there, ids.elsewhere, null, 'Work secrets');
  const fact = (store, entity, value, extra = {}) =>
    store.add_fact({ entity, attribute: ATTR, value, source: 'user', anchor: { start: 0, end: 5, quote: String(value) }, replaces: 'none', ...extra });
  fact(here, ids.inside, 'sunny');
  fact(here, ids.outside, 'the letter');
  fact(there, ids.elsewhere, 'payroll');
  // Facts pointing at the paragraph inside: one from its own note, one from the diary.
  fact(here, ids.picked, 'see below', { ref: ids.inside });
  fact(here, ids.outside, 'about the garden', { ref: ids.inside });
  fact(here, ids.inside, 'grows', { ref: 'e_mine' });
  // Things: one this plugin made, one someone else did.
  here.ensure_entity({ id: 'e_mine', kind: 'you.reader/Plant', label: 'Tomato' });
  here.ensure_entity({ id: 'e_theirs', kind: 'person', label: 'Alex' });
  records.put_made_entity('local', PLUGIN, 'e_mine');
  fact(here, 'e_mine', 'red');
  fact(here, 'e_theirs', 'phone 555-0100');
  const services = new HostServices({ store: here, records, log: () => {}, announce_blocks: () => {}, attributes });
  return { here, there, records, services, ids };
}

// A plugin of the first space inside `ctx.write` for key `k`, with a computation that may keep blocks of its own.
function plugin_in(store, read, scope = null) {
  return {
    id: PLUGIN,
    space: 'local',
    store,
    facts: new StoreFacts(store),
    plugin: { id: PLUGIN, read, grant: { scope }, info: { namespace: PLUGIN }, manifest: { name: 'Reader' } },
    computations: [{ id: 'reader.c', version: 1, blocks: ['under'], creates: ['you.reader/Plant'] }],
    writing: { computation: 'reader.c', keys: new Set(['k']), open: 'k', wrote: false, has_read: false, each: new Map(), input_hashes: new Map(), inputs_hash: '' },
    depended: [],
    depend(id) {
      this.depended.push(id);
    },
    queue() {},
    key_unchanged: () => true,
  };
}

const live_values = (store, entity) => store.live_facts(entity).filter((f) => f.source.startsWith('computation:')).map((f) => f.value);

describe('a plugin that reads one picked note', () => {
  const f = fixture();
  const s = plugin_in(f.here, { picked: 'Pick the note it works on' }, f.ids.picked);
  const ask = (call, args) => f.services.answer(s, call, args);
  const { ids } = f;
  const targets = { inside: ids.inside, outside: ids.outside, 'made-up id': ids.made_up, 'other space': ids.elsewhere, 'its own thing': 'e_mine', "another's thing": 'e_theirs' };
  const reaches = new Set(['inside', 'its own thing']);

  // Each read call with the answer it gives inside its reach (checked loosely) and the answer for a missing entity.
  const reads = [
    ['notes.block', (id) => [id], (ok, id) => ok?.id === id, null],
    ['notes.facts', (id) => [id, null], (ok) => ok.length > 0 && ok.every((x) => x.anchor !== undefined), []],
    ['notes.facts', (id) => [id, ATTR], (ok) => ok.length > 0, []],
    ['notes.factsPointingAt', (id) => [id], (ok) => ok.length > 0, []],
    ['notes.children', (id) => [id], (ok) => Array.isArray(ok), []],
  ];
  for (const [call, args, fine, missing] of reads) {
    for (const [where, id] of Object.entries(targets)) {
      // A thing is no block: notes.block and notes.children answer it as missing for every plugin.
      const inside = reaches.has(where) && !(where === 'its own thing' && (call === 'notes.block' || call === 'notes.children'));
      test(`${call}(${args('…').length > 1 ? `…, ${args('…')[1]}` : '…'}) of ${where} ${inside ? 'answers' : 'answers as for a missing entity'}`, async () => {
        const reply = await ask(call, args(id));
        assert.equal(reply.error, undefined, JSON.stringify(reply));
        if (inside) assert.ok(fine(reply.ok, id), JSON.stringify(reply.ok));
        else assert.deepEqual(reply.ok, missing);
      });
    }
  }

  test('facts pointing at a paragraph it reads leave out those from notes it does not', async () => {
    const { ok } = await ask('notes.factsPointingAt', [ids.inside]);
    assert.deepEqual(ok.map((x) => [x.entity, x.value]), [[ids.picked, 'see below']]);
  });

  test('values, block ids and children are those of its note only', async () => {
    assert.deepEqual((await ask('notes.values', [ATTR, 100])).ok.sort(), ['grows', 'red', 'see below', 'sunny']);
    assert.deepEqual((await ask('notes.blockIds', [1])).ok.sort(), [ids.picked, ids.inside].sort());
    assert.deepEqual((await ask('notes.children', [ids.picked])).ok, [ids.inside]);
  });

  test('it depends only on what it may read', async () => {
    for (const id of Object.values(targets)) await ask('notes.depend', [id]);
    assert.deepEqual(s.depended, [ids.inside, 'e_mine']);
  });

  const writes = [
    ['writes.setValue', (id) => [id, ATTR, 'x', {}], (ok) => typeof ok === 'string'],
    ['writes.setValues', (id) => [id, ATTR, [{ value: 'x' }, { value: 'y' }]], (ok) => ok.length === 2],
    ['writes.writeOwnBlock', (id) => ['summary', id, 'Its summary'], (ok) => typeof ok === 'string'],
    ['writes.removeOwnBlock', (id) => ['summary', id], (ok) => ok === null],
  ];
  for (const [call, args, fine] of writes) {
    for (const [where, id] of Object.entries(targets)) {
      const own_block = call.endsWith('OwnBlock');
      const inside = reaches.has(where) && !(own_block && where === 'its own thing');
      test(`${call} onto ${where} is ${inside ? 'written' : 'refused, and writes nothing'}`, async () => {
        const store = where === 'other space' ? f.there : f.here;
        const before = store.all_live_facts().length;
        const blocks = JSON.parse(store.since_json(0)).blocks.length;
        const reply = await ask(call, args(id));
        if (inside) {
          assert.equal(reply.error, undefined, JSON.stringify(reply));
          assert.ok(fine(reply.ok), JSON.stringify(reply.ok));
          return;
        }
        assert.ok(reply.error, JSON.stringify(reply));
        assert.match(reply.error.kind, own_block ? /failed/ : /not-allowed/);
        assert.equal(store.all_live_facts().length, before);
        assert.equal(JSON.parse(store.since_json(0)).blocks.length, blocks);
      });
    }
  }

  test('3,000 made-up ids are refused, each the same way, and show once among its errors', async () => {
    s.writing.noted = null;
    const noted = () => f.records.errors(PLUGIN).find((e) => e.message === 'writes.setValue: it may write only on notes and things it may read')?.count ?? 0;
    const before = noted();
    const made_up = Array.from({ length: 3000 }, () => ulid_like());
    const replies = await Promise.all(made_up.map((id) => ask('writes.setValue', [id, ATTR, 1, {}])));
    assert.deepEqual(new Set(replies.map((r) => r.error?.kind)), new Set(['not-allowed']));
    assert.equal(f.here.all_live_facts().filter((x) => made_up.includes(x.entity)).length, 0);
    assert.equal(noted(), before + 1);
  });

  test('a thing of its own kind made before is its own once it ensures it, a thing of another kind is not', async () => {
    f.here.ensure_entity({ id: 'e_older', kind: 'you.reader/Plant', label: 'Pea' });
    f.here.ensure_entity({ id: 'e_person', kind: 'person', label: 'Sam' });
    s.computations[0].creates.push('person');
    assert.equal((await ask('writes.ensureEntity', ['e_older', 'you.reader/Plant', 'Pea', null])).ok, false);
    assert.equal((await ask('writes.ensureEntity', ['e_person', 'person', 'Sam', null])).ok, false);
    assert.equal(typeof (await ask('writes.setValue', ['e_older', ATTR, 'green', {}])).ok, 'string');
    assert.equal((await ask('writes.setValue', ['e_person', ATTR, 'x', {}])).error.kind, 'not-allowed');
  });

  test('a thing it makes is one it may read and write; an id that is no id is refused', async () => {
    assert.deepEqual((await ask('writes.ensureEntity', ['e_new', 'you.reader/Plant', 'Bean', null])).ok, true);
    assert.equal(typeof (await ask('writes.setValue', ['e_new', ATTR, 'green', {}])).ok, 'string');
    assert.deepEqual((await ask('notes.facts', ['e_new', null])).ok.map((x) => x.value), ['green']);
    assert.equal((await ask('writes.ensureEntity', ['no spaces allowed', 'you.reader/Plant', 'x', null])).error.kind, 'failed');
  });
});

describe('a plugin that reads every note', () => {
  const f = fixture();
  const s = plugin_in(f.here, { all: true });
  const ask = (call, args) => f.services.answer(s, call, args);

  test("reads and writes any note and thing of its own space, none of another's, and no made-up id", async () => {
    for (const id of [f.ids.outside, 'e_theirs']) {
      assert.ok((await ask('notes.facts', [id, null])).ok.length > 0);
      assert.equal(typeof (await ask('writes.setValue', [id, ATTR, 1, {}])).ok, 'string');
    }
    for (const id of [f.ids.elsewhere, f.ids.made_up]) {
      assert.deepEqual((await ask('notes.facts', [id, null])).ok, []);
      assert.equal((await ask('notes.block', [id])).ok, null);
      assert.equal((await ask('writes.setValue', [id, ATTR, 1, {}])).error.kind, 'not-allowed');
      assert.equal((await ask('writes.setValues', [id, ATTR, [{ value: 1 }]])).error.kind, 'not-allowed');
    }
    assert.deepEqual(live_values(f.there, f.ids.elsewhere), []);
  });
});

describe("a fact's value", () => {
  const f = fixture();
  const s = plugin_in(f.here, { all: true });
  const ask = (call, args) => f.services.answer(s, call, args);
  const text = (n) => 'x'.repeat(n - 2); // with its quotation marks, n characters of JSON

  test(`holds at most ${TEXT_LIMIT} characters; a longer one is refused to the plugin and shown in its errors`, async () => {
    assert.equal(typeof (await ask('writes.setValue', [f.ids.inside, ATTR, text(TEXT_LIMIT), {}])).ok, 'string');
    const cases = [
      ['writes.setValue', [f.ids.inside, ATTR, text(TEXT_LIMIT + 1), {}]],
      ['writes.setValue', [f.ids.inside, ATTR, 1, { anchor: { start: 0, end: 1, quote: text(8 * 1024 * 1024) } }]],
      // One value too long among short ones writes none of them.
      ['writes.setValues', [f.ids.inside, ATTR, [{ value: 'a' }, { value: text(TEXT_LIMIT + 1) }]]],
    ];
    for (const [call, args] of cases) {
      const reply = await ask(call, args);
      assert.equal(reply.error?.kind, 'failed', JSON.stringify(reply).slice(0, 200));
      assert.match(reply.error.message, new RegExp(`^${call.replace('.', '\\.')}: a fact's (value|anchor) holds at most ${TEXT_LIMIT} characters`));
    }
    assert.deepEqual(live_values(f.here, f.ids.inside).map((v) => v.length), [TEXT_LIMIT - 2]);
    assert.ok(f.records.errors(PLUGIN).some((e) => e.message === `writes.setValue: a fact's value holds at most ${TEXT_LIMIT} characters`));
  });
});

describe('what a plugin writes must fit the attribute, as what the person writes does', () => {
  const attributes = () => attribute_map([{ id: PLUGIN, attributes: [{ ident: 'you.reader/count', valueType: 'number' }] }]);
  const f = fixture({ attributes });
  const s = plugin_in(f.here, { picked: 'Pick the note it works on' }, f.ids.picked);
  s.plugin.info.writes = ['core/due', 'core/status', 'core/refers-to'];
  const ask = (call, args) => f.services.answer(s, call, args);
  const one = (attribute, value) => ['writes.setValue', [f.ids.inside, attribute, value, {}]];
  const many = (attribute, ...values) => ['writes.setValues', [f.ids.inside, attribute, values.map((value) => ({ value }))]];
  // Each with why the plugin is told, and what its errors say the attribute takes.
  const cases = [
    ['a day April does not have', one('core/due', '2026-04-31'), /April 2026 has 30 days/, 'a day of the calendar (YYYY-MM-DD)'],
    ['February 29 of a common year', one('core/due', '2026-02-29'), /February 2026 has 28 days/, 'a day of the calendar (YYYY-MM-DD)'],
    ['a thirteenth month', one('core/due', '2026-13-01'), /takes a date \(YYYY-MM-DD\)/, 'a day of the calendar (YYYY-MM-DD)'],
    ['a day with words after it', one('core/due', '2026-02-28xyz'), /takes a date \(YYYY-MM-DD\)/, 'a day of the calendar (YYYY-MM-DD)'],
    ['a day with a time no day has', one('core/due', '2026-02-28T25:99'), /there is no time 25:99/, 'a day of the calendar (YYYY-MM-DD)'],
    ['a date among good ones', many('core/due', '2026-04-30', '2026-04-31'), /April 2026 has 30 days/, 'a day of the calendar (YYYY-MM-DD)'],
    ['an option its attribute lacks', one('core/status', 'someday'), /one of todo, doing, done/, 'one of its options'],
    ['text for a number of its own', many('you.reader/count', 3, 'seven'), /takes a number/, 'a number'],
    ['a reference to a note outside its reach', one('core/refers-to', f.ids.outside), /no paragraph or item/, 'a note or thing it may read'],
    ['a reference to a made-up id', one('core/refers-to', f.ids.made_up), /no paragraph or item/, 'a note or thing it may read'],
  ];
  for (const [what, [call, args], why, takes] of cases) {
    test(`${call} of ${what} is refused to the plugin, noted in its errors, and writes nothing`, async () => {
      const before = f.here.live_facts(f.ids.inside).length;
      const reply = await ask(call, args);
      assert.equal(reply.error?.kind, 'failed', JSON.stringify(reply));
      assert.match(reply.error.message, why);
      assert.ok(f.records.errors(PLUGIN).some((e) => e.message === `${call}: ${args[1]} takes ${takes}`));
      assert.equal(f.here.live_facts(f.ids.inside).length, before);
    });
  }

  test('a thousand different impossible dates are each refused, and its errors say it once', async () => {
    s.writing.noted = null;
    const count = () => f.records.errors(PLUGIN).length;
    const before = count();
    for (let year = 3000; year < 4000; year += 1) {
      assert.equal((await ask('writes.setValue', [f.ids.inside, 'core/due', `${year}-04-31`, {}])).error?.kind, 'failed');
    }
    assert.ok(count() <= before + 1, `${count() - before} new errors`);
  });

  test('values that fit are written: real days, a leap day, an option, a number, a note it reads', async () => {
    const written = [
      one('core/due', '2026-04-30'),
      one('core/due', '2026-04-30T23:59:59Z'),
      many('core/due', '2028-02-29', '2026-12-31'),
      one('core/status', 'doing'),
      many('you.reader/count', 3, 4.5),
      one('core/refers-to', f.ids.picked),
      // An attribute nothing declares keeps taking any value.
      one(ATTR, { any: ['shape'] }),
    ];
    for (const [call, args] of written) {
      const reply = await ask(call, args);
      assert.equal(reply.error, undefined, `${call} ${JSON.stringify(args)}: ${JSON.stringify(reply)}`);
    }
  });
  test('a reference it writes is one the note pointed at sees, as a reference the person writes is', async () => {
    const cases = [
      [one('core/refers-to', f.ids.picked), f.ids.inside, f.ids.picked],
      [['writes.setValues', ['e_mine', 'core/refers-to', [{ value: f.ids.inside }]]], 'e_mine', f.ids.inside],
    ];
    for (const [[call, args], from, to] of cases) {
      assert.equal((await ask(call, args)).error, undefined, call);
      const pointing = (await ask('notes.factsPointingAt', [to])).ok.filter((x) => x.attribute === 'core/refers-to');
      assert.deepEqual(pointing.map((x) => [x.entity, x.ref, x.source]), [[from, to, 'computation:reader.c@1']], call);
    }
  });
});

describe("what a plugin's facts may hold, on one note and in its space", () => {
  const f = fixture();
  const s = plugin_in(f.here, { all: true });
  const ask = (call, args) => f.services.answer(s, call, args);
  const big = 'x'.repeat(TEXT_LIMIT - 2);
  // What one value of `big` counts: its JSON text and its row.
  const each = TEXT_LIMIT + FACT_ROW_CHARS;
  const per_note = Math.floor(FACTS_PER_NOTE_CHARS / each);
  const mine = (entity) => f.here.live_facts(entity).filter((x) => x.source.startsWith('computation:reader.c@'));
  const refused = (reply, where) => {
    assert.equal(reply.error?.kind, 'budget-reached', JSON.stringify(reply).slice(0, 200));
    assert.match(reply.error.message, where === 'note' ? /values on one note or thing hold at most/ : /values in this space hold at most/);
  };
  const flush = () => ask('notes.block', [f.ids.inside]);

  test('on one note: values past it are refused to the plugin, by setValue and setValues alike, and shown in its errors', async () => {
    // One attribute per value, so that none replaces another.
    for (let i = 0; i < per_note; i += 1) assert.equal((await ask('writes.setValue', [f.ids.inside, `${ATTR}${i}`, big, {}])).error, undefined, `value ${i}`);
    refused(await ask('writes.setValue', [f.ids.inside, `${ATTR}-more`, big, {}]), 'note');
    refused(await ask('writes.setValues', [f.ids.inside, `${ATTR}-many`, [{ value: big }]]), 'note');
    // A value in the place of one it wrote fits, and so does a smaller one on another note.
    assert.equal((await ask('writes.setValue', [f.ids.inside, `${ATTR}0`, 'short', {}])).error, undefined);
    assert.equal((await ask('writes.setValue', [f.ids.other, ATTR, big, {}])).error, undefined);
    await flush();
    assert.equal(mine(f.ids.inside).length, per_note);
    assert.ok(f.records.errors(PLUGIN).some((e) => /^writes\.setValue: its values on one note or thing hold at most/.test(e.message)));
    assert.ok(f.records.errors(PLUGIN).some((e) => /^writes\.setValues: its values on one note or thing hold at most/.test(e.message)));
  });

  test('in the space: once its facts on many notes hold it all, a value on a fresh note is refused', async () => {
    const notes = Math.ceil(FACTS_PER_SPACE_CHARS / (per_note * each)) + 1;
    let written = 0;
    let full = null;
    for (let n = 0; n < notes && full === null; n += 1) {
      const id = ulid_like();
      f.here.apply_ops([{ type: 'create', id, parent_id: null, order_key: 'a0', text: `note ${n}`, entry_id: null }]);
      const reply = await ask('writes.setValues', [id, ATTR, Array.from({ length: per_note }, () => ({ value: big }))]);
      if (reply.error) full = reply;
      else written += per_note;
    }
    assert.ok(full, 'never refused');
    refused(full, 'space');
    // What it holds stays within the space's bound, counted as the bound counts it, and was refused only near it.
    const { n, chars } = f.here.fact_sizes_from('computation:reader.c@');
    const held = chars + n * FACT_ROW_CHARS;
    assert.ok(held <= FACTS_PER_SPACE_CHARS && held > FACTS_PER_SPACE_CHARS - per_note * each, `${held} after ${written} values`);
    // A new run counts what is in the store afresh, and refuses the same.
    s.writing = { ...s.writing, room: undefined, held: undefined };
    refused(await ask('writes.setValues', [f.ids.picked, ATTR, Array.from({ length: per_note }, () => ({ value: big }))]), 'space');
  });
});

describe("a plugin's own paragraph", () => {
  const f = fixture();
  const s = plugin_in(f.here, { all: true });
  const ask = (call, args) => f.services.answer(s, call, args);
  const text_of = (id) => f.here.q.block.get(id).text;
  const limit_error = (e) => /its own paragraph holds at most/.test(e.message);

  test(`holds at most ${TEXT_LIMIT} characters written at once; a longer one is refused and the block keeps its text`, async () => {
    const { ok: id } = await ask('writes.writeOwnBlock', ['long', f.ids.inside, 'x'.repeat(TEXT_LIMIT)]);
    assert.equal(text_of(id).length, TEXT_LIMIT);
    const reply = await ask('writes.writeOwnBlock', ['long', f.ids.inside, 'y'.repeat(8 * 1024 * 1024)]);
    assert.equal(reply.error?.kind, 'failed');
    assert.match(reply.error.message, new RegExp(`^writes\\.writeOwnBlock: its own paragraph holds at most ${TEXT_LIMIT} characters`));
    assert.equal(text_of(id), 'x'.repeat(TEXT_LIMIT));
    assert.ok(f.records.errors(PLUGIN).some(limit_error));
  });

  test('streamed past the limit, it keeps what came before the cut and its done says why', async () => {
    const { ok: stream } = await ask('conversation.streamStart', ['reply', f.ids.outside]);
    assert.equal((await ask('conversation.streamAppend', [stream, 'a'.repeat(6000)])).error, undefined);
    // Past the limit, and whatever follows the cut, however short.
    for (const more of ['b'.repeat(6000), 'c'.repeat(10)]) {
      assert.equal((await ask('conversation.streamAppend', [stream, more])).error?.kind, 'failed');
    }
    const done = await ask('conversation.streamDone', [stream]);
    assert.equal(done.error?.kind, 'failed', JSON.stringify(done));
    assert.match(done.error.message, new RegExp(`holds at most ${TEXT_LIMIT} characters`));
    const id = f.records.own_block(PLUGIN, 'reply', f.ids.outside);
    assert.equal(text_of(id), 'a'.repeat(6000));
  });
});

describe('the files of a plugin that reads one picked note and asks for attached files', () => {
  const f = fixture();
  const bytes = Buffer.from('the letter, scanned');
  const on_disk = path.join(dir, `${ulid_like()}.bin`);
  fs.writeFileSync(on_disk, bytes);
  f.services.files = { path_of: () => on_disk };
  const file = (id, name) => f.here.add_file({ id, name, mime: 'application/octet-stream', size: bytes.length, sha256: 'ab'.repeat(32), created_at: 1 });
  file('file_inside', 'plan.pdf');
  file('file_outside', 'letter.pdf');
  f.here.attach(f.ids.inside, 'file_inside');
  f.here.attach(f.ids.outside, 'file_outside');
  const s = plugin_in(f.here, { picked: 'Pick the note it works on' }, f.ids.picked);
  s.plugin.manifest.asks = { files: 'attached' };
  const ask = (call, args) => f.services.answer(s, call, args);

  test('lists and reads those attached inside its reach, and no other', async () => {
    const granted = await ask('files.granted', []);
    assert.equal(granted.error, undefined, JSON.stringify(granted));
    assert.deepEqual(granted.ok.map((x) => [x.id, x.name]), [['file_inside', 'plan.pdf']]);
    const read = await ask('files.read', ['file_inside', 0, 1024]);
    assert.equal(Buffer.from(read.ok, 'base64').toString(), bytes.toString());
    assert.equal((await ask('files.read', ['file_outside', 0, 1024])).error?.kind, 'not-allowed');
  });
});
