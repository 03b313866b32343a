import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server, ulid_like } from '../testing/server.mjs';

const create = (id, parent_id = null, text = '') => ({ type: 'create', id, parent_id, order_key: 'a0', text, entry_id: null });

// A plugin as a test lists it: attributes of each value type, a type, a computation and its buttons.
const SHELF = {
  id: 'test.shelf',
  name: 'Shelf',
  attributes: [
    { ident: 'shelf/saved', valueType: 'bool', label: 'Saved', display: '{label}' },
    { ident: 'shelf/on', valueType: 'ref', cardinality: 'one', label: 'On shelf', display: '{label}' },
    { ident: 'shelf/pages', valueType: 'number', label: 'Pages' },
    { ident: 'shelf/kind', valueType: 'enum', label: 'Kind', options: ['book', 'paper'] },
    { ident: 'shelf/notes', valueType: 'json', label: 'Notes' },
    { ident: 'shelf/title', valueType: 'text', label: 'Title' },
    { ident: 'shelf/for', valueType: 'text', label: 'For request' },
  ],
  types: [
    {
      id: 'shelf/Book',
      label: 'Book',
      where: { fact: 'shelf/saved', is: true },
      fields: { title: { text: 'firstLine' }, pages: { fact: 'shelf/pages' } },
      title: 'title',
    },
  ],
  computations: [{ id: 'shelf.read', version: 2 }],
  ui: {
    blockActions: [
      { id: 'save', label: 'Save', icon: 'bookmark', set: { fact: 'shelf/saved', toggle: true } },
      { id: 'favourite', label: 'Favourite', set: { fact: 'shelf/on', value: 'E_FAVOURITES' } },
      { id: 'pick', label: 'Pick', set: { fact: 'shelf/for', value: '$request' } },
      { id: 'summarise', label: 'Summarise', run: 'shelf.summarise' },
    ],
  },
};

describe('facts, types, things and plugin buttons', () => {
  let s;
  let block;
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
    block = ulid_like();
    assert.equal((await s.json('POST', '/api/ops', { ops: [create(block, null, 'A book about rivers')] })).status, 200);
    const fixture = await s.json('POST', '/api/test/fixture', {
      plugins: [SHELF],
      entities: [
        { id: 'E_FAVOURITES', kind: 'shelf', label: 'Favourites' },
        { id: 'E_LATER', kind: 'shelf', label: 'Later' },
        { id: 'E_ADA', kind: 'person', label: 'Ada' },
      ],
    });
    assert.equal(fixture.status, 200, JSON.stringify(fixture.body));
  });
  after(async () => {
    await s.stop();
  });

  const facts = async (id) => (await s.json('GET', `/api/blocks/${id}/facts`)).body;

  it('sets the person\'s fact, replaces what was found, clears it again, and keeps the replaced ones', async () => {
    await s.json('POST', '/api/test/fixture', {
      facts: [{ entity: block, attribute: 'shelf/pages', value: 120, source: 'computation:shelf.read@2', confidence: 0.6 }],
    });
    let answer = await facts(block);
    assert.equal(answer.facts.length, 1);
    assert.equal(answer.writers['computation:shelf.read@2'], 'Shelf');

    const set = await s.json('POST', '/api/facts', { entity: block, attribute: 'shelf/pages', value: 240 });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    assert.equal(set.body.fact.source, 'user');
    answer = await facts(block);
    assert.deepEqual(answer.facts.map((f) => [f.attribute, f.value, f.source]), [['shelf/pages', 240, 'user']]);
    assert.deepEqual(answer.replaced.map((f) => [f.value, f.source]), [[120, 'computation:shelf.read@2']]);
    assert.equal(typeof answer.replaced[0].endedAt, 'number');

    // The derived data carries the live facts and every attribute they may use.
    const derived = (await s.json('GET', '/api/derived')).body;
    assert.ok(derived.facts.some((f) => f.entity === block && f.value === 240));
    assert.ok(derived.attributes.some((a) => a.ident === 'shelf/pages' && a.owner === 'test.shelf'));
    assert.ok(derived.attributes.some((a) => a.ident === 'core/due' && a.owner === 'core'));

    const cleared = await s.json('POST', '/api/facts', { entity: block, attribute: 'shelf/pages', value: null });
    assert.deepEqual(cleared.body, { fact: null, ended: 1 });
    assert.deepEqual((await facts(block)).facts, []);
  });

  it('refuses bad input with a clear error and changes nothing', async () => {
    const before = JSON.stringify((await s.json('GET', '/api/derived')).body.facts);
    const cases = [
      [{ entity: block, attribute: 'shelf/nope', value: 1 }, 400, /unknown attribute/],
      [{ entity: 'NOPE', attribute: 'shelf/pages', value: 1 }, 404, /no paragraph or item NOPE/],
      [{ entity: 'a b', attribute: 'shelf/pages', value: 1 }, 400, /entity must be an id/],
      [{ entity: block, attribute: 'shelf/pages' }, 400, /value is missing/],
      [{ entity: block, attribute: 'shelf/pages', value: '12' }, 400, /takes a number/],
      [{ entity: block, attribute: 'shelf/saved', value: 'yes' }, 400, /takes true or false/],
      [{ entity: block, attribute: 'core/due', value: 'next week' }, 400, /takes a date/],
      // A date is the whole value: nothing may follow the day but a time of that day.
      [{ entity: block, attribute: 'core/due', value: '2026-02-28xyz' }, 400, /takes a date/],
      [{ entity: block, attribute: 'core/due', value: '2026-02-28T25:99' }, 400, /there is no time 25:99/],
      [{ entity: block, attribute: 'core/due', value: `2026-02-28${'0'.repeat(100_000)}` }, 400, /takes a date/],
      [{ entity: block, attribute: 'shelf/kind', value: 'film' }, 400, /one of book, paper/],
      [{ entity: block, attribute: 'shelf/title', value: '  ' }, 400, /non-empty text/],
      [{ entity: block, attribute: 'shelf/on', value: 'NOBODY' }, 404, /no paragraph or item NOBODY/],
      [{ entity: block, attribute: 'shelf/on', value: "x'; DROP TABLE facts; --" }, 400, /the id of a paragraph or item/],
    ];
    for (const [body, status, error] of cases) {
      const res = await s.json('POST', '/api/facts', body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match(res.body.error, error);
    }
    assert.equal(JSON.stringify((await s.json('GET', '/api/derived')).body.facts), before);
    assert.equal((await s.json('GET', '/api/blocks/NOPE/facts')).status, 404);
  });

  it('answers the declared types with their fields\' facts, and what a paragraph counts as', async () => {
    const types = (await s.json('GET', '/api/types')).body;
    assert.equal(types.length, 1);
    const [book] = types;
    assert.deepEqual(book.membership, { attribute: 'shelf/saved' });
    assert.equal(book.owner, 'test.shelf');
    const pages = book.fields.find((f) => f.name === 'pages');
    assert.deepEqual(pages.def, { fact: 'shelf/pages' });
    assert.deepEqual(pages.lineage, [{ fact: 'shelf/pages' }]);
    assert.equal(pages.write, 'fact');
    assert.equal(book.fields.find((f) => f.name === 'title').write, 'words');

    await s.json('POST', '/api/facts', { entity: block, attribute: 'shelf/saved', value: true });
    assert.deepEqual((await facts(block)).types, [{ id: 'shelf/Book', label: 'Book' }]);
    await s.json('POST', '/api/facts', { entity: block, attribute: 'shelf/saved', value: null });
  });

  it('runs a plugin\'s buttons: a toggle sets and removes its fact, a value is checked, "$request" takes the request', async () => {
    const press = (action, body = { block }) => s.json('POST', `/api/plugins/test.shelf/actions/${action}`, body);
    assert.deepEqual((await press('save')).body, { ok: true, active: true });
    let live = (await facts(block)).facts;
    assert.deepEqual(live.map((f) => [f.attribute, f.value, f.source]), [['shelf/saved', true, 'plugin:test.shelf']]);
    assert.deepEqual((await press('save')).body, { ok: true, active: false });
    assert.deepEqual((await facts(block)).facts, []);

    await press('favourite');
    live = (await facts(block)).facts;
    assert.equal(live[0].ref, 'E_FAVOURITES');
    // The thing lists the paragraph as pointing at it.
    const thing = (await s.json('GET', '/api/entities/E_FAVOURITES')).body;
    assert.deepEqual(
      thing.incoming.map((f) => [f.entity, f.attribute]),
      [[block, 'shelf/on']],
    );

    assert.equal((await press('pick', { block, request: 'R1' })).status, 200);
    assert.ok((await facts(block)).facts.some((f) => f.attribute === 'shelf/for' && f.value === 'R1'));

    const refused = [
      ['/api/plugins/test.nobody/actions/save', { block }, 404, /no plugin test.nobody/],
      ['/api/plugins/test.shelf/actions/nope', { block }, 404, /Shelf has no action nope/],
      ['/api/plugins/test.shelf/actions/save', { block: 'NOPE' }, 404, /no paragraph NOPE/],
      ['/api/plugins/test.shelf/actions/save', {}, 400, /block must be an id/],
      ['/api/plugins/test.shelf/actions/pick', { block }, 400, /request must be/],
      ['/api/plugins/test.shelf/actions/summarise', { block }, 409, /with a computation, and it isn't running/],
    ];
    for (const [path, body, status, error] of refused) {
      const res = await s.json('POST', path, body);
      assert.equal(res.status, status, path);
      assert.match(res.body.error, error);
    }
    const listing = (await s.json('GET', '/api/plugins')).body;
    assert.deepEqual(listing.plugins.map((p) => p.id), ['test.shelf']);
  });

  it('lists things by kind, merges one into another of its kind and re-points what mentioned it', async () => {
    const ada = ulid_like();
    await s.json('POST', '/api/ops', { ops: [create(ada, null, 'Ada wrote the first program')] });
    await s.json('POST', '/api/facts', { entity: ada, attribute: 'core/refers-to', value: 'E_LATER' });
    const shelves = (await s.json('GET', '/api/entities?kind=shelf')).body;
    assert.deepEqual(shelves.map((e) => e.label), ['Favourites', 'Later']);
    assert.equal((await s.json('GET', '/api/entities')).status, 400);

    const refused = [
      ['E_LATER', { into: 'E_ADA' }, 400, /a shelf can only be merged into another shelf/],
      ['E_LATER', { into: 'E_LATER' }, 400, /cannot be merged into itself/],
      ['E_LATER', { into: 'NOPE' }, 404, /no item NOPE/],
      ['NOPE', { into: 'E_LATER' }, 404, /no item NOPE/],
    ];
    for (const [id, body, status, error] of refused) {
      const res = await s.json('POST', `/api/entities/${id}/merge`, body);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match(res.body.error, error);
    }
    const merged = await s.json('POST', '/api/entities/E_LATER/merge', { into: 'E_FAVOURITES' });
    assert.deepEqual(merged.body, { into: 'E_FAVOURITES', moved: 1 });
    const later = (await s.json('GET', '/api/entities/E_LATER')).body;
    assert.equal(later.mergedInto, 'E_FAVOURITES');
    assert.deepEqual(later.incoming, []);
    const favourites = (await s.json('GET', '/api/entities/E_FAVOURITES')).body;
    assert.ok(favourites.incoming.some((f) => f.entity === ada));
    assert.deepEqual((await s.json('GET', '/api/entities?kind=shelf')).body.map((e) => e.id), ['E_FAVOURITES']);
    assert.equal((await s.json('POST', '/api/entities/E_LATER/merge', { into: 'E_FAVOURITES' })).status, 409);
  });

  it('asks a declared computation again, about one paragraph or everything', async () => {
    const ask = (id, body) => s.json('POST', `/api/computations/${id}/ask-again`, body);
    assert.deepEqual((await ask('shelf.read', { key: block })).body, {
      ok: true,
      computation: 'shelf.read',
      key: block,
      forgotten: 0,
      queued: 0,
    });
    assert.equal((await ask('shelf.read', {})).status, 200);
    assert.equal((await ask('shelf.nope', { key: block })).status, 404);
    assert.equal((await ask('shelf.read', { key: 'NOPE' })).status, 404);
    assert.equal((await ask('shelf.read', { key: 'a b' })).status, 400);
  });
});

describe('the test control', () => {
  it('does not exist outside the test mode', async () => {
    const s = await start_server();
    try {
      assert.equal((await s.json('POST', '/api/test/fixture', { plugins: [] })).status, 404);
      assert.deepEqual((await s.json('GET', '/api/plugins')).body.plugins, []);
    } finally {
      await s.stop();
    }
  });
});
