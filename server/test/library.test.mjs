// The built-in library and research types: a paragraph a plugin found a book in is a work of the library when the
// plugin aligns its title with the library's, the reading list moves it between columns, and the research views
// run (empty until something finds topics, questions or claims) and take new questions.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

const create = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });
const LIBRARY = { type: 'core.table', title: 'Library', settings: { type: 'library/Work', columns: ['title', 'author', 'kind', 'year', 'status', 'notes', 'topics'] } };
const READING = { type: 'core.board', title: 'Reading list', settings: { type: 'library/Work', groupBy: 'status', orderBy: 'order' } };
const DETECT = 'computation:reading.detect@1';

const READING_PLUGIN = {
  id: 'you.reading',
  name: 'Reading list',
  attributes: [
    { ident: 'reading/title', valueType: 'text', cardinality: 'one', label: 'Title' },
    { ident: 'reading/author', valueType: 'text', cardinality: 'one', label: 'Author' },
  ],
  types: [{ id: 'reading/Book', label: 'Book', from: 'block', where: { fact: 'reading/title' }, title: 'title', fields: { title: { fact: 'reading/title' } } }],
  computations: [{ id: 'reading.detect', version: 1 }],
  aligns: { 'reading/title': { with: 'library/title', match: 'exact' }, 'reading/author': { with: 'library/author' } },
};
// A near match, and an alignment of an attribute the plugin does not declare: neither counts.
const LOOSE_PLUGIN = {
  id: 'you.loose',
  attributes: [{ ident: 'you.loose/name', valueType: 'text', cardinality: 'one' }],
  computations: [{ id: 'loose.c', version: 1 }],
  aligns: { 'you.loose/name': { with: 'library/title', match: 'close' }, 'reading/author': { with: 'library/title' } },
};

describe('library and research', () => {
  let s;
  const run = async (spec) => {
    const res = await s.json('POST', '/api/view/run', { spec });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body.model;
  };
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
    const ops = [create('N1', null, 'Books'), create('B1', 'N1', 'Read "Dune" by Frank Herbert'), create('B2', 'N1', 'Emma, maybe', 'a1')];
    assert.equal((await s.json('POST', '/api/ops', { ops })).status, 200);
    const fixture = await s.json('POST', '/api/test/fixture', {
      plugins: [READING_PLUGIN, LOOSE_PLUGIN],
      facts: [
        { entity: 'B1', attribute: 'reading/title', value: 'Dune', source: DETECT },
        { entity: 'B1', attribute: 'reading/author', value: 'Frank Herbert', source: DETECT },
        { entity: 'B2', attribute: 'you.loose/name', value: 'Emma', source: 'computation:loose.c@1' },
      ],
    });
    assert.equal(fixture.status, 200, JSON.stringify(fixture.body));
  });
  after(async () => {
    await s.stop();
  });

  it('shows a book a plugin found, through its aligned title and author, and the plugin\'s own Book type', async () => {
    const library = await run(LIBRARY);
    assert.deepEqual(library.rows.map((r) => r.id), ['B1']);
    const { fields } = library.rows[0];
    assert.deepEqual(
      [fields.title.value, fields.author.value, fields.status.value, fields.notes.value, fields.kind.value],
      ['Dune', 'Frank Herbert', 'want', { id: 'N1', title: 'Books' }, null],
    );
    // A type whose membership names a fact without a test counts every paragraph that has it.
    assert.deepEqual((await run({ type: 'core.table', settings: { type: 'reading/Book' } })).rows.map((r) => r.title), ['Dune']);
  });

  it('moves a work along the reading list as the person', async () => {
    const before = await run(READING);
    assert.deepEqual(before.columns.map((c) => [c.label, c.rows.map((r) => r.id)]), [['Want to read', ['B1']], ['Reading', []], ['Read', []]]);
    const moved = await s.json('POST', '/api/view/op', { spec: READING, op: 'move', args: { instanceId: 'B1', group: 'reading' } });
    assert.deepEqual(moved.body, { ok: true });
    const facts = (await s.json('GET', '/api/blocks/B1/facts')).body.facts;
    assert.equal(facts.find((f) => f.attribute === 'library/status').source, 'user');
    assert.deepEqual((await run(READING)).columns.map((c) => c.rows.length), [0, 1, 0]);
  });

  it('runs the research views, empty until something is found, and adds a question to its board', async () => {
    for (const [type, columns] of [['research/Topic', ['name', 'noteCount', 'notes', 'questions', 'works']], ['research/Claim', ['claim', 'supportedBy', 'contradictedBy', 'cites', 'topics']]]) {
      const model = await run({ type: 'core.table', settings: { type, columns } });
      assert.deepEqual([model.rows, model.columns], [[], columns], type);
    }
    const board = { type: 'core.board', settings: { type: 'research/Question', groupBy: 'status', orderBy: 'order' } };
    const added = await s.json('POST', '/api/view/op', { spec: board, op: 'addInstance', args: { title: 'Why do tides lag the moon?', fields: { status: 'exploring' } } });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const columns = (await run(board)).columns;
    assert.deepEqual(columns.map((c) => [c.value, c.rows.map((r) => r.title)]), [['open', []], ['exploring', ['Why do tides lag the moon?']], ['answered', []]]);
  });
});
