import assert from 'node:assert/strict';
import Database from 'better-sqlite3';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

const create = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });

const TASKS = { type: 'core.board', title: 'Tasks', settings: { type: 'tasks/Task', groupBy: 'status', orderBy: 'order' } };
const TABLE = { type: 'core.table', title: 'Task', settings: { type: 'tasks/Task' } };

describe('views: tables, boards, the calendar and gathered pages', () => {
  let s;
  const run = async (spec) => {
    const res = await s.json('POST', '/api/view/run', { spec });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body.model;
  };
  const op = (spec, name, args, viewId) => s.json('POST', '/api/view/op', { spec, viewId, op: name, args });
  const facts = async (id) => (await s.json('GET', `/api/blocks/${id}/facts`)).body.facts.map((f) => [f.attribute, f.value, f.source]);
  const columns = async () => (await run(TASKS)).columns.map((c) => [c.value, c.rows.map((r) => r.title)]);

  before(async () => {
    s = await start_server();
    const ops = [
      create('N1', null, 'Plans'),
      create('T1', 'N1', 'Book the trip\nwith the kids'),
      create('T2', 'N1', 'Pack bags', 'a1'),
      create('T3', 'N1', 'Water plants', 'a2'),
      create('P1', 'N1', 'A trip to the coast', 'a3'),
      create('P2', 'N1', 'Trip budget', 'a4'),
    ];
    assert.equal((await s.json('POST', '/api/ops', { ops })).status, 200);
    for (const id of ['T1', 'T2', 'T3']) await s.json('POST', '/api/facts', { entity: id, attribute: 'tasks/task', value: true });
  });
  after(async () => {
    await s.stop();
  });

  it('lists the view types, and a view that cannot run says why without changing anything', async () => {
    const types = (await s.json('GET', '/api/view-types')).body;
    assert.deepEqual(types.map((t) => t.id), ['core.table', 'core.board', 'core.calendar', 'core.page', 'core.plugin-view']);
    const cases = [
      [{ spec: { type: 'core.table', settings: { type: 'reading/Book' } } }, 404, /no type reading\/Book here/],
      [{ spec: { type: 'core.nothing' } }, 400, /no view type core.nothing/],
      [{ spec: { type: 'core.board', settings: { type: 'tasks/Task', groupBy: 'title' } } }, 400, /no choices to group by/],
      [{ spec: { type: 'core.calendar', settings: { month: '2026-13' } } }, 400, /month must be YYYY-MM/],
      [{ viewId: 'v_gone' }, 404, /deleted/],
      [{}, 400, /spec or viewId is missing/],
    ];
    for (const [body, status, error] of cases) {
      const res = await s.json('POST', '/api/view/run', body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match(res.body.error, error);
    }
  });

  it('edits a task through the table: words rewrite the first line, facts are set by you, bad values change nothing', async () => {
    const model = await run(TABLE);
    assert.deepEqual(model.columns, ['title', 'status', 'due', 'note']);
    assert.deepEqual(model.rows.map((r) => r.title).sort(), ['Book the trip', 'Pack bags', 'Water plants']);
    const row = model.rows.find((r) => r.id === 'T1');
    assert.deepEqual(row.fields.note.value, { id: 'N1', title: 'Plans' });
    assert.deepEqual(model.fields.find((f) => f.name === 'status').options, ['todo', 'doing', 'done']);

    assert.deepEqual((await op(TABLE, 'setField', { instanceId: 'T1', field: 'title', value: 'Book the train' })).body, { ok: true });
    const { blocks } = (await s.json('GET', '/api/state')).body;
    assert.equal(blocks.find((b) => b.id === 'T1').text, 'Book the train\nwith the kids');
    assert.equal((await op(TABLE, 'setFields', { instanceId: 'T2', values: { due: '2026-03-04', status: 'doing' } })).status, 200);
    assert.deepEqual((await facts('T2')).slice(1), [['core/due', '2026-03-04', 'user'], ['core/status', 'doing', 'user']]);

    const before = JSON.stringify(await facts('T2'));
    const refused = [
      ['setField', { instanceId: 'T2', field: 'status', value: 'later' }, 400, /one of todo, doing, done/],
      ['setField', { instanceId: 'T2', field: 'note', value: 'x' }, 400, /not editable/],
      ['setField', { instanceId: 'T2', field: 'title', value: '  ' }, 400, /non-empty text/],
      ['setField', { instanceId: 'P1', field: 'status', value: 'done' }, 404, /not a task/],
      ['setField', { instanceId: "x'; DROP TABLE facts; --", field: 'status', value: 'done' }, 400, /must be an id/],
      ['setFields', { instanceId: 'T2', values: { status: 'done', due: 'soon' } }, 400, /a date/],
      ['explode', {}, 400, /unknown view operation/],
    ];
    for (const [name, args, status, error] of refused) {
      const res = await op(TABLE, name, args);
      assert.equal(res.status, status, `${name} ${JSON.stringify(args)}`);
      assert.match(res.body.error, error);
    }
    assert.equal(JSON.stringify(await facts('T2')), before);
  });

  it('moves cards between columns and within one, adds a task to a column and takes one off the board', async () => {
    await s.json('POST', '/api/facts', { entity: 'T2', attribute: 'core/status', value: 'todo' });
    assert.deepEqual(await columns(), [['todo', ['Book the train', 'Pack bags', 'Water plants']], ['doing', []], ['done', []]]);
    assert.equal((await op(TASKS, 'move', { instanceId: 'T3', group: 'done', before: null })).status, 200);
    assert.equal((await op(TASKS, 'move', { instanceId: 'T2', group: 'todo', before: 'T1' })).status, 200);
    assert.deepEqual(await columns(), [['todo', ['Pack bags', 'Book the train']], ['doing', []], ['done', ['Water plants']]]);
    assert.equal((await op(TASKS, 'move', { instanceId: 'T1', group: 'done', before: 'T3' })).status, 200);
    assert.equal((await op(TASKS, 'move', { instanceId: 'T2', group: 'done', before: 'T3' })).status, 200);
    assert.deepEqual(await columns(), [['todo', []], ['doing', []], ['done', ['Book the train', 'Pack bags', 'Water plants']]]);
    const bad = await op(TASKS, 'move', { instanceId: 'T1', group: 'someday', before: null });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /no column someday/);

    const added = await op(TASKS, 'addInstance', { title: 'Call the vet', fields: { status: 'doing' } });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    assert.deepEqual((await columns())[1], ['doing', ['Call the vet']]);
    assert.equal((await op(TASKS, 'addInstance', { title: 'Nope', fields: { status: 'never' } })).status, 400);
    assert.equal((await s.json('GET', '/api/state')).body.blocks.filter((b) => b.text === 'Nope').length, 0);
    assert.equal((await op(TASKS, 'removeInstance', { instanceId: added.body.instanceId })).status, 200);
    assert.deepEqual((await columns())[1], ['doing', []]);
  });

  it('shows date facts on the calendar of their month and moves one to another day', async () => {
    const model = await run({ type: 'core.calendar', settings: { month: '2026-03' } });
    assert.equal(model.from, '2026-02-23');
    assert.equal(model.to, '2026-04-05');
    assert.deepEqual(model.items.map((i) => [i.date, i.blockId, i.attribute, i.title, i.byYou]), [
      ['2026-03-04', 'T2', 'core/due', 'Pack bags', true],
    ]);
    assert.equal((await op({ type: 'core.calendar' }, 'move', { blockId: 'T2', attribute: 'core/due', date: '2026-03-19' })).status, 200);
    assert.deepEqual((await run({ type: 'core.calendar', settings: { month: '2026-03' } })).items.map((i) => i.date), ['2026-03-19']);
    const bad = await op({ type: 'core.calendar' }, 'move', { blockId: 'T2', attribute: 'core/status', date: '2026-03-20' });
    assert.match(bad.body.error, /date attribute/);
  });

  it('refuses a date that is no day of the calendar wherever a date is set, and shows none stored before', async () => {
    const before = JSON.stringify(await facts('T3'));
    const refused = [
      // [what sets it, the request, the error]
      ['a fact', () => s.json('POST', '/api/facts', { entity: 'T3', attribute: 'core/due', value: '2026-02-31' }), 'core/due takes a date (YYYY-MM-DD), and there is no 2026-02-31: February 2026 has 28 days'],
      ['a table cell', () => op(TABLE, 'setField', { instanceId: 'T3', field: 'due', value: '2026-04-31' }), 'core/due takes a date (YYYY-MM-DD), and there is no 2026-04-31: April 2026 has 30 days'],
      ['a calendar move', () => op({ type: 'core.calendar' }, 'move', { blockId: 'T2', attribute: 'core/due', date: '2026-04-31' }), 'core/due takes a date (YYYY-MM-DD), and there is no 2026-04-31: April 2026 has 30 days'],
      ['a card', () => s.json('POST', '/api/facts', { entity: 'T3', attribute: 'cards/due', value: '2100-02-29' }), 'cards/due takes a date (YYYY-MM-DD), and there is no 2100-02-29: February 2100 has 28 days'],
    ];
    for (const [what, request, error] of refused) {
      const res = await request();
      assert.equal(res.status, 400, what);
      assert.equal(res.body.error, error, what);
    }
    assert.equal(JSON.stringify(await facts('T3')), before);
    assert.equal((await s.json('POST', '/api/facts', { entity: 'T3', attribute: 'cards/due', value: '2028-02-29' })).status, 200);

    // A date stored before they were refused shows in neither April's calendar nor May's, which both take in the
    // days around April 30.
    const db = new Database(path.join(s.dir, 'data', 'k3lto.db'));
    db.prepare(
      `INSERT INTO facts (id, entity, attribute, value, ref, source, confidence, anchor, created_at, ended_at)
       VALUES ('f_old', 'T3', 'core/due', '"2026-04-31"', NULL, 'user', NULL, NULL, ?, NULL)`,
    ).run(Date.now());
    db.close();
    for (const month of ['2026-04', '2026-05']) {
      const model = await run({ type: 'core.calendar', settings: { month } });
      assert.ok(model.from <= '2026-04-30' && model.to >= '2026-05-01', month);
      assert.deepEqual(model.items.filter((i) => i.blockId === 'T3'), [], month);
    }
  });

  it('gathers paragraphs about a word, saves the page, rearranges it and deletes it', async () => {
    const spec = { type: 'core.page', title: 'trip', settings: { intent: 'trip', conceptId: null } };
    const page = await run(spec);
    assert.deepEqual(page.sections[0].items.map((i) => i.block_id).sort(), ['P1', 'P2']);
    assert.equal((await s.json('POST', '/api/view/run', { spec: { type: 'core.page', settings: { intent: ' ' } } })).status, 400);

    const pinned = await op(spec, 'pin', { page });
    assert.equal(pinned.status, 200, JSON.stringify(pinned.body));
    const viewId = pinned.body.viewId;
    const list = (await s.json('GET', '/api/views')).body;
    assert.deepEqual(list.map((v) => [v.id, v.intent, v.type, v.count]), [[viewId, 'trip', 'core.page', 2]]);

    const order = async () => (await s.json('POST', '/api/view/run', { viewId })).body.model.sections[0].items.map((i) => i.block_id);
    const [first, second] = await order();
    assert.deepEqual((await op(null, 'move', { blockId: second, direction: 'up' }, viewId)).body, { ok: true });
    assert.deepEqual(await order(), [second, first]);
    assert.equal((await op(null, 'move', { blockId: second, direction: 'up' }, viewId)).body.ok, false);
    assert.deepEqual((await op(null, 'drop', { blockId: first }, viewId)).body, { ok: true });
    assert.deepEqual(await order(), [second]);
    assert.equal((await s.json('GET', '/api/views')).body[0].count, 1);

    assert.deepEqual((await op(null, 'unpin', {}, viewId)).body, { ok: true });
    assert.deepEqual((await s.json('GET', '/api/views')).body, []);
    assert.equal((await s.json('POST', '/api/view/run', { viewId })).status, 404);
  });
});
