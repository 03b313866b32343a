// The inside view for plugin authors: the event log of every change, model usage, schema migrations, types with
// their readers, attributes with their alignments, and the running computations with their counters and controls
// (on the real plugin runner and QuickJS component).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';
import { start_server, ulid_like, until } from '../testing/server.mjs';
import { SchemaHistory } from '../lib/schema_history.mjs';
import { type_list } from '../lib/schema.mjs';

const create = (id, text, parent_id = null) => ({ type: 'create', id, parent_id, order_key: 'a0', text, entry_id: null });

async function ops(s, list) {
  const res = await s.json('POST', '/api/ops', { ops: list });
  assert.equal(res.status, 200, JSON.stringify(res.body));
}

const events = async (s, query = '') => {
  const res = await s.json('GET', `/api/system/events${query}`);
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
};

describe('the event log, usage and migrations', () => {
  let s;
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
  });
  after(async () => {
    await s.stop();
  });

  it('records block and fact changes newest first, with their origin, transaction and values', async () => {
    const note = ulid_like();
    const child = ulid_like();
    await ops(s, [create(note, 'Groceries'), create(child, 'Eggs', note)]);
    await ops(s, [{ type: 'update', id: child, text: 'Eggs and milk' }]);
    assert.equal((await s.json('POST', '/api/facts', { entity: child, attribute: 'core/status', value: 'todo' })).status, 200);
    assert.equal((await s.json('POST', '/api/facts', { entity: child, attribute: 'core/status', value: 'done' })).status, 200);
    await ops(s, [{ type: 'delete', id: child }]);

    const log = (await events(s)).slice(0, 7);
    assert.deepEqual(
      log.map((e) => [e.name, e.entity, e.attribute, e.value, e.origin, e.depth]),
      [
        ['block.deleted', child, null, null, 'user', 0],
        ['fact.asserted', child, 'core/status', 'done', 'user', 0],
        ['fact.ended', child, 'core/status', 'replaced', 'user', 0],
        ['fact.asserted', child, 'core/status', 'todo', 'user', 0],
        ['block.updated', child, null, 'Eggs and milk', 'user', 0],
        ['block.created', child, null, 'Eggs', 'user', 0],
        ['block.created', note, null, 'Groceries', 'user', 0],
      ],
    );
    // Changes written together share a transaction; seqs only grow.
    assert.equal(log[1].tx, log[2].tx);
    assert.equal(log[5].tx, log[6].tx);
    assert.notEqual(log[3].tx, log[4].tx);
    assert.ok(log.every((e, i) => i === 0 || e.seq < log[i - 1].seq));

    // Clearing one's own value ends it.
    assert.equal((await s.json('POST', '/api/facts', { entity: note, attribute: 'core/status', value: 'doing' })).status, 200);
    assert.equal((await s.json('POST', '/api/facts', { entity: note, attribute: 'core/status', value: null })).status, 200);
    const [ended] = await events(s, '?pattern=fact.ended&limit=1');
    assert.deepEqual([ended.entity, ended.value], [note, 'cleared']);
  });

  it('pages back with before, and filters by kind and by origin', async () => {
    const ids = Array.from({ length: 120 }, () => ulid_like());
    await ops(s, ids.map((id, i) => create(id, `line ${i}`)));
    const first = await events(s);
    assert.equal(first.length, 100);
    assert.equal(first[0].value, 'line 119');
    const older = await events(s, `?before=${first[99].seq}`);
    assert.ok(older.length > 0);
    assert.equal(older[0].seq < first[99].seq, true);
    assert.equal(older[0].value, 'line 19');

    const facts = await events(s, '?pattern=fact.*');
    assert.ok(facts.length > 0 && facts.every((e) => e.name.startsWith('fact.')));
    const set = await events(s, '?pattern=fact.asserted');
    assert.ok(set.length > 0 && set.every((e) => e.name === 'fact.asserted'));
    assert.deepEqual(await events(s, '?origin=plugin%3Anobody'), []);
    // Empty values count as left out.
    assert.equal((await events(s, '?before=&origin=&pattern=&limit=')).length, 100);
  });

  it('refuses bad event queries, usage periods and plugin ids with 400 and a reason', async () => {
    const cases = [
      '/api/system/events?before=abc',
      '/api/system/events?before=0',
      '/api/system/events?limit=0',
      '/api/system/events?limit=501',
      '/api/system/events?limit=1.5',
      "/api/system/events?pattern=block'%20OR%201=1",
      '/api/system/events?pattern=*',
      `/api/system/events?origin=${'x'.repeat(301)}`,
      '/api/system/usage?days=5',
      '/api/system/usage?days=',
      '/api/system/migrations?owner=..%2Fetc',
    ];
    for (const url of cases) {
      const res = await s.json('GET', url);
      assert.equal(res.status, 400, url);
      assert.equal(typeof res.body.error, 'string', url);
    }
  });

  it('answers the empty usage record of a period, one day per day, when no model was asked', async () => {
    for (const days of [1, 7, 30]) {
      const { body } = await s.json('GET', `/api/system/usage?days=${days}`);
      assert.deepEqual([body.owners, body.rows, body.recent], [[], [], []]);
      assert.equal(body.byDay.length, days);
      assert.ok(body.byDay.every((d) => d.calls === 0 && d.cached === 0 && /^\d{4}-\d{2}-\d{2}$/.test(d.day)));
    }
    assert.equal((await s.json('GET', '/api/system/usage')).body.byDay.length, 7);
  });

  it('lists no migrations while no plugin changed its schema', async () => {
    assert.deepEqual((await s.json('GET', '/api/system/migrations')).body, []);
    assert.deepEqual((await s.json('GET', '/api/system/migrations?owner=you.reading')).body, []);
  });

  it('gives each attribute its live count and the attributes declared to mean the same', async () => {
    const fixture = await s.json('POST', '/api/test/fixture', {
      plugins: [
        {
          id: 'test.tasks',
          name: 'Tasks',
          attributes: [{ ident: 'todo/state', valueType: 'enum', options: ['open', 'shut'], label: 'State' }],
          aligns: { 'todo/state': { with: 'core/status', match: 'close' } },
        },
      ],
    });
    assert.equal(fixture.status, 200, JSON.stringify(fixture.body));
    const attributes = (await s.json('GET', '/api/system/attributes')).body;
    const status = attributes.find((a) => a.ident === 'core/status');
    assert.equal(status.live, 1);
    assert.deepEqual(status.aligned, [{ from: 'core/status', to: 'todo/state', match: 'close', owner: 'test.tasks' }]);
    const state = attributes.find((a) => a.ident === 'todo/state');
    assert.deepEqual([state.owner, state.live, state.aligned[0].to], ['test.tasks', 0, 'core/status']);
  });
});

describe('schema history', () => {
  const READER = { id: 'you.shelf', types: [{ id: 'shelf/Shelf', fields: { state: { fact: 'reading/state' } } }] };

  it('records a migration only when the declaration changes: declared steps first, then the changes found', () => {
    const db = new Database(':memory:');
    const history = new SchemaHistory(db, () => 1000);
    const v1 = {
      schemaVersion: 1,
      attributes: [
        { ident: 'reading/status', valueType: 'enum', options: ['todo'] },
        { ident: 'reading/title', valueType: 'text' },
      ],
      types: [{ id: 'reading/Book', fields: { title: { fact: 'reading/title' } } }],
    };
    assert.equal(history.observe('you.reading', v1), null, 'the first declaration is the start');
    assert.equal(history.observe('you.reading', v1), null, 'the same declaration again changes nothing');
    assert.deepEqual(history.migrations(), []);

    const v2 = {
      schemaVersion: 2,
      attributes: [
        { ident: 'reading/state', valueType: 'enum', options: ['todo', 'done'] },
        { ident: 'reading/title', valueType: 'text' },
        { ident: 'reading/pages', valueType: 'number' },
      ],
      types: [{ id: 'reading/Book', fields: { title: { fact: 'reading/title' }, pages: { fact: 'reading/pages' } } }],
      migrations: [{ from: 1, to: 2, note: 'status is state now', ops: [{ op: 'rename', from: 'reading/status', to: 'reading/state' }] }],
    };
    history.observe('you.reading', v2);
    const [m] = history.migrations('you.reading');
    assert.deepEqual([m.owner, m.from, m.to, m.note, m.at], ['you.reading', 1, 2, 'status is state now', 1000]);
    // The rename explains the attribute that came and the one that went; the rest was found by comparing.
    assert.deepEqual(m.ops, [
      { op: 'rename', from: 'reading/status', to: 'reading/state' },
      { op: 'add', attribute: 'reading/pages' },
      { op: 'addField', type: 'reading/Book', field: 'pages' },
    ]);
    assert.equal(m.inferred, 2);
    assert.deepEqual(history.migrations('you.other'), []);

    // A drop nothing explains is refused and the last declaration stays; declared, it is recorded.
    const v3 = { ...v2, schemaVersion: 3, attributes: v2.attributes.filter((a) => a.ident !== 'reading/state'), migrations: [] };
    assert.match(history.check('you.reading', v3), /no migration explains: reading\/state is no longer declared\./);
    assert.match(history.observe('you.reading', v3).refused, /reading\/state is no longer declared/);
    assert.equal(history.migrations().length, 1);
    const v3_declared = { ...v3, migrations: [{ from: 2, to: 3, ops: [{ op: 'drop', attribute: 'reading/state' }] }] };
    assert.equal(history.check('you.reading', v3_declared), null);
    history.observe('you.reading', v3_declared);
    const [dropped] = history.migrations();
    assert.deepEqual([dropped.from, dropped.to, dropped.ops, dropped.inferred], [2, 3, [{ op: 'drop', attribute: 'reading/state' }], 0]);
    // The rename left the old name as an alias of the new one (until the new one went too).
    assert.deepEqual([...history.aliases('you.reading')], [['reading/state', ['reading/status']]]);
  });

  it('refuses every change but an additive one unless a declared step explains it', () => {
    const base = {
      schemaVersion: 1,
      attributes: [
        { ident: 'r/status', valueType: 'enum', cardinality: 'one', options: ['todo', 'done'] },
        { ident: 'r/title', valueType: 'text', cardinality: 'one' },
      ],
      types: [{ id: 'r/Book', fields: { title: { fact: 'r/title' }, note: { structure: 'note' } } }],
    };
    const attr = (ident, patch) => base.attributes.map((a) => (a.ident === ident ? { ...a, ...patch } : a));
    const step = (...ops) => [{ from: 1, to: 2, ops }];
    const book = (fields) => [{ id: 'r/Book', fields }];
    // [what, declaration (schemaVersion 2), the refusal's words or null when it runs]
    const cases = [
      ['a new attribute', { attributes: [...base.attributes, { ident: 'r/pages', valueType: 'number' }] }, null],
      ['a new field', { types: book({ ...base.types[0].fields, pages: { fact: 'r/pages' } }) }, null],
      ['an enum grows', { attributes: attr('r/status', { options: ['todo', 'done', 'gave-up'] }) }, 'r/status has new values (gave-up)'],
      ['an enum grows, declared', { attributes: attr('r/status', { options: ['todo', 'done', 'gave-up'] }), migrations: step({ op: 'addValues', attribute: 'r/status', values: ['gave-up'] }) }, null],
      ['an enum shrinks', { attributes: attr('r/status', { options: ['todo'] }) }, 'r/status lost the values done'],
      ['an enum shrinks, converted', { attributes: attr('r/status', { options: ['todo'] }), migrations: step({ op: 'convert', attribute: 'r/status', mapping: { done: 'todo' } }) }, null],
      ['a new value type', { attributes: attr('r/title', { valueType: 'ref' }) }, 'r/title changed from text to ref'],
      ['one becomes many', { attributes: attr('r/title', { cardinality: 'many' }) }, 'r/title changed from text to text, many'],
      ['a field goes', { types: book({ title: { fact: 'r/title' } }) }, 'r/Book lost its field note'],
      ['a field renamed', { types: book({ title: { fact: 'r/title' }, home: { structure: 'note' } }), migrations: step({ op: 'renameField', type: 'r/Book', from: 'note', to: 'home' }) }, null],
      ['a drop declared for other versions', { attributes: [base.attributes[0]], migrations: [{ from: 5, to: 6, ops: [{ op: 'drop', attribute: 'r/title' }] }] }, 'r/title is no longer declared'],
    ];
    for (const [what, patch, refused] of cases) {
      const history = new SchemaHistory(new Database(':memory:'), () => 1);
      history.observe('you.r', base);
      const next = { ...base, schemaVersion: 2, ...patch };
      const got = history.check('you.r', next);
      if (refused === null) assert.equal(got, null, what);
      else assert.ok(got?.includes(`explains: ${refused}.`), `${what}: ${got}`);
    }
  });

  it("tells other plugins' readers how a change leaves them", async () => {
    const { migration_impact } = await import('../lib/schema_history.mjs');
    const migration = { owner: 'you.reading', ops: [{ op: 'drop', attribute: 'reading/state' }, { op: 'add', attribute: 'reading/x' }] };
    const own = { id: 'you.reading', types: [{ id: 'reading/Book', fields: { s: { fact: 'reading/state' } } }] };
    assert.deepEqual(migration_impact(migration, [own, READER]), [
      { name: 'shelf/Shelf', kind: 'type', owner: 'you.shelf', reads: 'reading/state', status: 'Needs attention', reasons: ['it is no longer written'] },
    ]);
    assert.deepEqual(migration_impact({ owner: 'you.reading', ops: [{ op: 'add', attribute: 'reading/state' }] }, [READER]), []);
  });
});

test('types name the other types that read them, and where each field comes from', () => {
  const [author, book] = type_list([
    {
      id: 'you.books',
      types: [
        { id: 'books/Author', fields: { name: { structure: 'label' } }, from: { entity: 'person' } },
        {
          id: 'books/Book',
          where: { fact: 'books/book', is: true },
          fields: {
            title: { text: 'firstLine' },
            by: { ref: 'books/author', type: 'books/Author' },
            author: { path: ['by', 'name'] },
            parent: { structure: 'parent' },
          },
        },
      ],
    },
  ]);
  assert.deepEqual(author.dependents, [{ type: 'books/Book', fields: ['by', 'author'] }]);
  assert.deepEqual(book.dependents, []);
  assert.deepEqual(book.membership, { attribute: 'books/book' });
  assert.deepEqual(
    book.fields.map((f) => [f.name, f.lineage, f.write]),
    [
      ['title', [{ text: 'firstLine' }], 'words'],
      ['by', [{ fact: 'books/author' }, { type: 'books/Author' }], 'fact'],
      ['author', [{ fact: 'books/author' }, { type: 'books/Author', field: 'name' }], 'read-only'],
      ['parent', [{ structure: 'parent' }], 'move'],
    ],
  );
  // What the fact tags read from a field stays beside it.
  assert.deepEqual(book.fields[1].def, { ref: 'books/author', type: 'books/Author' });
});

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

// A plugin whose computation counts its runs per paragraph in a fact; paragraphs that say "skip" give it no input.
const COUNTER = `"use strict";
exports.default = {
  id: "you.count", name: "Count", version: "1.0.0",
  computations: [{
    id: "count.it", label: "Counter", version: 3, on: ["block.created", "block.updated"], interest: "every note",
    every: 90000, writes: ["you.count/times"], hasKeys: true,
    keys(ctx) { return ctx.host.blockIds({ minLength: 1 }); },
    load(ctx, key) { const b = ctx.host.block(key); return b && !b.text.includes("skip") ? b.text : null; },
    run(ctx, items) {
      for (const { key } of items) {
        const n = (ctx.host.store.get(key) ?? 0) + 1;
        ctx.host.store.set(key, n);
        ctx.write(key, () => ctx.host.setValue(key, "you.count/times", n));
      }
    },
  }],
};`;

test('the running computations show their run counters, and Run, Re-run all and the cache switch reach them', { skip }, async () => {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-system-test-'));
  fs.mkdirSync(path.join(dir, 'data', 'plugins', 'count'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'plugins', 'count', 'background.js'), COUNTER);
  const s = await start_server({ dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
  try {
    const row = async () => (await s.json('GET', '/api/computations')).body.find((c) => c.id === 'count.it');
    await until(async () => (await s.json('GET', '/api/plugins')).body.plugins.some((p) => p.id === 'you.count'), 90_000, 'the plugin listed');
    assert.equal(await row(), undefined, 'not approved: no runner, no computation');
    const run = (body) => s.json('POST', '/api/computations/count.it/run', body);
    assert.equal((await run({})).status, 409);

    const note = ulid_like();
    const skipped = ulid_like();
    await ops(s, [create(note, 'count me'), create(skipped, 'skip me')]);
    assert.equal((await s.json('POST', '/api/plugins/you.count/grant', {})).status, 200);
    const times = async () => (await s.json('GET', `/api/blocks/${note}/facts`)).body.facts.find((f) => f.attribute === 'you.count/times')?.value;
    await until(async () => (await times()) === 1, 90_000, 'the first run of every key');
    await until(async () => {
      const r = await row();
      return r && !r.running && r.pending === 0 && r.runs === 1;
    }, 60_000, 'the first run counted');

    const first = await row();
    assert.deepEqual(
      [first.plugin, first.label, first.version, first.interest, first.on, first.every, first.writes, first.skipped, first.failed, first.lastError],
      ['you.count', 'Counter', 3, 'every note', ['block.created', 'block.updated'], 90000, ['you.count/times'], 1, 0, null],
    );
    assert.ok(first.lastRunAt > 0 && first.lastWroteAt >= first.lastRunAt - 1000);
    assert.deepEqual(first.ai, { calls: 0, cachedHits: 0, entries: 0, cache: true });

    // An edit wakes it: the router line counts what it heard today.
    await ops(s, [{ type: 'update', id: note, text: 'count me again' }]);
    await until(async () => (await times()) === 2, 60_000, 'the run after the edit');
    assert.deepEqual((await row()).routed, { relevant: 1, considered: 1 });

    // Run takes what is queued (nothing now); Re-run all runs every key again.
    assert.deepEqual((await run({ force: false })).body, { ok: true, computation: 'count.it', queued: 0 });
    const again = await run({ force: true });
    assert.deepEqual(again.body, { ok: true, computation: 'count.it', queued: 2 });
    await until(async () => (await times()) === 3, 60_000, 'the re-run');
    await until(async () => (await row()).skipped === 2, 60_000, 'the skipped key counted again');

    const cache = (body) => s.json('POST', '/api/computations/count.it/cache', body);
    assert.equal((await cache({ on: false })).status, 200);
    assert.equal((await row()).ai.cache, false);
    assert.equal((await cache({ on: true })).status, 200);
    assert.equal((await row()).ai.cache, true);

    for (const [res, status] of [
      [await run({ force: 'yes' }), 400],
      [await cache({}), 400],
      [await cache({ on: 'off' }), 400],
      [await s.json('POST', '/api/computations/no.such/run', {}), 404],
      [await s.json('POST', '/api/computations/no.such/cache', { on: true }), 404],
      [await s.json('POST', '/api/computations/a%2Fb/run', {}), 400],
    ]) {
      assert.equal(res.status, status, JSON.stringify(res.body));
      assert.equal(typeof res.body.error, 'string');
    }

    // What the computation wrote shows in the event log under its name.
    const written = await events(s, `?origin=${encodeURIComponent('computation:count.it@3')}`);
    assert.ok(written.length >= 3 && written.every((e) => e.depth === 1 && e.attribute === 'you.count/times'));
  } finally {
    await s.stop('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
