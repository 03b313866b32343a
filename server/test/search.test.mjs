import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import Database from 'better-sqlite3';
import { parse_query } from '../lib/query.mjs';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

const create = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });

async function ops(s, list) {
  const res = await s.json('POST', '/api/ops', { ops: list });
  assert.equal(res.status, 200, JSON.stringify(res.body));
}

async function query(s, q) {
  const res = await s.json('GET', `/api/query?q=${encodeURIComponent(q)}`);
  assert.equal(res.status, 200, `${q}: ${JSON.stringify(res.body)}`);
  return res.body;
}

const ids = async (s, q) => (await query(s, q)).items.map((i) => i.block_id).sort();

describe('search', () => {
  let s;
  // A small outline: a note with a nested question and a grandchild, a second note with a file, a third alone.
  const garden = ulid_like();
  const question = ulid_like();
  const deep = ulid_like();
  const kitchen = ulid_like();
  const lone = ulid_like();
  before(async () => {
    s = await start_server();
    await ops(s, [
      create(garden, null, 'Garden plans'),
      create(question, garden, 'When do tomatoes ripen?'),
      create(deep, question, 'Heirloom tomatoes take longer'),
      create(kitchen, null, 'Kitchen: tomato sauce with basil'),
      create(lone, null, 'Basil grows fast', 'a1'),
    ]);
    const up = await s.request('POST', '/api/files?name=a.txt', { body: 'x', headers: { 'content-type': 'text/plain' } });
    const file = await up.json();
    assert.equal((await s.json('POST', `/api/blocks/${kitchen}/files`, { asset_id: file.id })).status, 200);
  });
  after(async () => {
    await s.stop();
  });

  it('keeps the index in step with every change: create, edit, delete and undelete', async () => {
    assert.deepEqual(await ids(s, 'tomatoes'), [deep, question].sort());
    // Words match as prefixes; case and diacritics are ignored.
    assert.deepEqual(await ids(s, 'TOMAT'), [deep, question, kitchen].sort());
    assert.deepEqual(await ids(s, 'básil'), [kitchen, lone].sort());

    await ops(s, [{ type: 'update', id: lone, text: 'Rosemary grows fast' }]);
    assert.deepEqual(await ids(s, 'basil'), [kitchen]);
    assert.deepEqual(await ids(s, 'rosemary'), [lone]);

    await ops(s, [{ type: 'delete', id: question }]);
    assert.deepEqual(await ids(s, 'tomatoes'), [], 'a deleted block and its subtree leave the results');
    assert.equal((await s.json('POST', `/api/blocks/${question}/undelete`, {})).status, 200);
    assert.deepEqual(await ids(s, 'tomatoes'), [deep, question].sort());
  });

  it('reads phrases, excluded words and every filter, with a verdict per filter term', async () => {
    const cases = [
      ['"tomato sauce"', [kitchen]],
      ['"sauce tomato"', []],
      ['tomat -heirloom', [question, kitchen]],
      ['has:children', [garden, question]],
      ['-has:children tomat', [deep, kitchen]],
      ['has:files', [kitchen]],
      ['has:links', []],
      ['depth:0', [garden, kitchen, lone]],
      ['depth:2', [deep]],
      ['is:question', [question]],
      ['under:"garden plans" tomatoes', [deep, question]],
      ['by:me depth:1', [question]],
      ['after:7d depth:0', [garden, kitchen, lone]],
      ['before:2001-01-01', []],
    ];
    for (const [q, expected] of cases) assert.deepEqual(await ids(s, q), expected.sort(), q);

    const answer = await query(s, '-by:me has:files');
    assert.deepEqual(answer.filters, [
      { negated: true, key: 'by', value: 'me', ok: true, note: null },
      { negated: false, key: 'has', value: 'files', ok: true, note: null },
    ]);
    assert.equal(answer.total, 0);
  });

  it('answers unusable filters with their note and finds nothing for them', async () => {
    for (const [q, key, note] of [
      ['tomatoes after:xyz', 'after', 'use a span like 7d, 12h, 2w, 3m or 1y, or a date like 2025-01-31'],
      ['before:2025-02-30', 'before', 'use a span like 7d, 12h, 2w, 3m or 1y, or a date like 2025-01-31'],
      ['has:pictures', 'has', 'has: takes children, files or links'],
      ['depth:-1', 'depth', 'depth: takes a whole number from 0 (notes) to 64'],
      ['under:"No such note"', 'under', 'no note called “No such note”'],
      ['concept:plants', 'concept', 'no concept called “plants”'],
      ['attr:core/nothing', 'attr', 'no fact called “core/nothing”'],
      ['by:', 'by', 'this filter needs a value'],
    ]) {
      const answer = await query(s, q);
      const bad = answer.filters.find((f) => !f.ok);
      assert.deepEqual([bad.key, bad.note], [key, note], q);
      assert.deepEqual([answer.items, answer.total], [[], 0], q);
    }
  });

  it('takes any text as words, never as index syntax, and checks its limits', async () => {
    for (const q of ['tomato OR basil', 'NEAR(tomato basil)', '"unclosed', 'tom*', '"" ^ : -', '!!!', 'col:umn']) {
      const answer = await query(s, q);
      assert.ok(Array.isArray(answer.items), q);
    }
    assert.deepEqual(await ids(s, 'tomato OR basil'), [], 'OR is a word here, and no block has it');
    assert.deepEqual(await ids(s, '!!!'), [], 'no words and no filters find nothing');

    const many = Array.from({ length: 30 }, (_, i) => create(ulid_like(), garden, `pepper ${i}`, `b${String(i).padStart(2, '0')}`));
    await ops(s, many);
    const page = await s.json('GET', '/api/query?q=pepper&limit=10');
    assert.deepEqual([page.body.items.length, page.body.total], [10, 30]);
    for (const limit of ['0', '501', 'x', '1.5']) {
      assert.equal((await s.json('GET', `/api/query?q=pepper&limit=${limit}`)).status, 400, limit);
    }
    assert.equal((await s.json('GET', `/api/query?q=${'a'.repeat(1001)}`)).status, 413);
  });
});

describe('the order of the notes found', () => {
  let s;
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
  });
  after(async () => {
    await s.stop();
  });

  it('ranks the best match first, then the latest change among equals, also where the page ends', async () => {
    const best = ulid_like();
    const equal = Array.from({ length: 4 }, () => ulid_like());
    const gone = ulid_like();
    await ops(s, [create(best, null, 'fig fig fig'), create(gone, null, 'fig tree')]);
    // Equal matches changed a second apart, the oldest first.
    for (const id of equal) {
      await s.json('POST', '/api/test/fixture', { advance_clock_ms: 1000 });
      await ops(s, [create(id, null, 'fig tree')]);
    }
    await ops(s, [{ type: 'delete', id: gone }]);
    const newest_first = [best, ...[...equal].reverse()];
    const found = async (q, limit) => {
      const { status, body } = await s.json('GET', `/api/query?q=${encodeURIComponent(q)}&limit=${limit}`);
      assert.equal(status, 200);
      return [body.items.map((i) => i.block_id), body.total];
    };
    // Words alone, and the same words with a filter every block passes, which the server reads another way.
    for (const q of ['fig', 'fig depth:0']) {
      assert.deepEqual(await found(q, 50), [newest_first, 5], q);
      assert.deepEqual(await found(q, 3), [newest_first.slice(0, 3), 5], q);
      assert.deepEqual(await found(q, 1), [[best], 5], q);
    }
  });
});

describe('the notes found, against a plain query over the blocks', () => {
  let s;
  const WORDS = ['fig', 'pear', 'plum', 'figure', 'quince'];
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
    // Blocks of five to seven words from a few, so that many rank alike; made ten at a time, a second apart, so that
    // many also changed at the same time. Some are deleted, some changed later, one deleted and brought back.
    let x = 7;
    const pick = (n) => {
      x = (x * 1103515245 + 12345) % 2147483648;
      return Math.floor(x / 65536) % n;
    };
    const made = [];
    for (let batch = 0; batch < 24; batch++) {
      await s.json('POST', '/api/test/fixture', { advance_clock_ms: 1000 });
      const list = Array.from({ length: 10 }, () => {
        const words = Array.from({ length: 5 + pick(3) }, () => WORDS[pick(WORDS.length)]);
        return create(ulid_like(), null, words.join(' '), `a${pick(1000)}`);
      });
      await ops(s, list);
      made.push(...list.map((op) => op.id));
    }
    await s.json('POST', '/api/test/fixture', { advance_clock_ms: 1000 });
    await ops(s, [
      ...made.filter((_, i) => i % 9 === 0).map((id) => ({ type: 'delete', id })),
      ...made.filter((_, i) => i % 13 === 1).map((id) => ({ type: 'update', id, text: 'fig pear fig' })),
    ]);
    assert.equal((await s.json('POST', `/api/blocks/${made[9]}/undelete`, {})).status, 200);
  });
  after(async () => {
    await s.stop();
  });

  // Every live block whose text matches, best ranked first and the latest change first among equals: the same query
  // written plainly, with each row's rank and change time.
  function reference(q) {
    const plan = parse_query(q, { lookup: { notes_called: () => [], concept: () => null, attribute: () => false } });
    const db = new Database(path.join(s.dir, 'data', 'k3lto.db'), { readonly: true });
    try {
      const exclude = plan.exclude ? 'AND b.rowid NOT IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH @exclude)' : '';
      return db
        .prepare(
          `SELECT b.id, f.rank AS k, b.updated_at AS at FROM blocks_fts f JOIN blocks b ON b.rowid = f.rowid
           WHERE blocks_fts MATCH @match AND b.deleted_at IS NULL ${exclude} ORDER BY f.rank, b.updated_at DESC`,
        )
        .all({ match: plan.match, ...(plan.exclude ? { exclude: plan.exclude } : {}) });
    } finally {
      db.close();
    }
  }

  it('are the same page, in the same order, with the same total, as that query gives', async () => {
    let ties = 0;
    for (const q of ['fig', 'plum', 'fi', 'figure', 'fig pear', '"pear fig"', 'fig -plum', 'quince -pear']) {
      const all = reference(q);
      assert.ok(all.length > 20, `${q}: the fixture matches too few (${all.length})`);
      const place = new Map(all.map((row, i) => [row.id, i]));
      for (const limit of [50, 7, 1]) {
        const { status, body } = await s.json('GET', `/api/query?q=${encodeURIComponent(q)}&limit=${limit}`);
        assert.equal(status, 200);
        assert.equal(body.total, all.length, `${q}: the total`);
        const page = body.items.map((i) => i.block_id);
        const want = all.slice(0, limit);
        assert.equal(page.length, want.length, `${q}, ${limit}: the page's length`);
        // Rows equal in rank and change time may come in either order; each place must hold a row of that rank and
        // time, and the page must hold each such row the plain query puts within the page, unless the page ends in
        // their midst.
        const key = (row) => `${row.k}/${row.at}`;
        page.forEach((id, i) => {
          assert.ok(place.has(id), `${q}, ${limit}: ${id} is not a match`);
          assert.equal(key(all[place.get(id)]), key(want[i]), `${q}, ${limit}: place ${i}`);
        });
        const last = key(want[want.length - 1]);
        const shown = new Set(page);
        for (const row of want) if (key(row) !== last) assert.ok(shown.has(row.id), `${q}, ${limit}: ${row.id} missing`);
        ties += want.filter((row, i) => i > 0 && key(row) === key(want[i - 1])).length;
      }
    }
    assert.ok(ties > 10, 'the fixture has rows alike in rank and change time');
  });
});

describe('the search index of a store made before it', () => {
  it('is built from the live blocks on start', async () => {
    const dir = temp_dir();
    const live = ulid_like();
    const gone = ulid_like();
    let s = await start_server({ dir });
    await ops(s, [create(live, null, 'Quarterly report'), create(gone, null, 'Quarterly plan', 'a1')]);
    await ops(s, [{ type: 'delete', id: gone }]);
    await s.stop();
    // Take the index away, as in a store from before it.
    const db = new Database(path.join(dir, 'data', 'k3lto.db'));
    db.exec('DROP TABLE blocks_fts; DROP TRIGGER IF EXISTS blocks_fts_insert;');
    db.exec('DROP TRIGGER IF EXISTS blocks_fts_update; DROP TRIGGER IF EXISTS blocks_fts_delete;');
    db.close();
    s = await start_server({ dir });
    try {
      assert.deepEqual(await ids(s, 'quarterly'), [live]);
    } finally {
      await s.stop();
    }
  });
});

describe('the index under mixed batches', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('keeps the index whole when one batch makes blocks and changes or deletes them', async () => {
    const [a, b, c] = [ulid_like(), ulid_like(), ulid_like()];
    await ops(s, [
      create(a, null, 'Quince jam', 'a5'),
      { type: 'update', id: a, text: 'Medlar jam' },
      create(b, a, 'Quince paste'),
      { type: 'delete', id: b },
      create(c, null, 'Quince tart', 'a6'),
    ]);
    // A batch refused part way leaves nothing in the index.
    const refused = await s.json('POST', '/api/ops', { ops: [create(ulid_like(), null, 'Quince wine', 'a7'), { type: 'update', id: 'nope', text: 'x' }] });
    assert.equal(refused.status, 404);
    assert.deepEqual(await ids(s, 'quince'), [c]);
    assert.deepEqual(await ids(s, 'medlar'), [a]);
    assert.equal((await s.json('POST', `/api/blocks/${b}/undelete`, {})).status, 200);
    assert.deepEqual(await ids(s, 'quince'), [b, c].sort());
    // The index agrees with the blocks, row for row.
    const db = new Database(path.join(s.dir, 'data', 'k3lto.db'));
    try {
      db.exec("INSERT INTO blocks_fts (blocks_fts, rank) VALUES ('integrity-check', 1)");
    } finally {
      db.close();
    }
  });
});

describe('the other search sources', () => {
  let s;
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
    const res = await s.json('POST', '/api/test/fixture', {
      entities: [
        { id: 'person-emile', kind: 'person', label: 'Émile Zola' },
        { id: 'work-germinal', kind: 'work', label: 'Germinal by Zola' },
        { id: 'work-zola', kind: 'work', label: 'Zola' },
        { id: 'person-ada', kind: 'person', label: 'Ada Lovelace' },
        { id: 'person-gone', kind: 'person', label: 'Zola Budd' },
        { id: 'person-kept', kind: 'person', label: 'Zola Budd' },
        { id: 'concept-x', kind: 'concept', label: null },
      ],
    });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    assert.equal((await s.json('POST', '/api/entities/person-gone/merge', { into: 'person-kept' })).status, 200);
  });
  after(async () => {
    await s.stop();
  });

  it('finds things by every word of their label, the closest first, never a merged one', async () => {
    const found = async (q) =>
      (await s.json('GET', `/api/entities/search?q=${encodeURIComponent(q)}`)).body.map((t) => t.id);
    const cases = [
      // An exact label first, then labels starting with the query, then the others; case and accents ignored.
      ['zola', ['work-zola', 'person-kept', 'person-emile', 'work-germinal']],
      ['EMILE', ['person-emile']],
      ['zola germ', ['work-germinal']],
      ['lovelace ada', ['person-ada']],
      ['zola%', []],
      ['_', []],
      ['   ', []],
      ['', []],
    ];
    for (const [q, ids] of cases) assert.deepEqual(await found(q), ids, q);
    assert.deepEqual((await s.json('GET', '/api/entities/search?q=ada')).body, [
      { id: 'person-ada', kind: 'person', label: 'Ada Lovelace' },
    ]);
    assert.equal((await s.json('GET', `/api/entities/search?q=${'a'.repeat(1001)}`)).status, 413);
  });

  it('answers computations, and opens the current space', async () => {
    assert.deepEqual((await s.json('GET', '/api/computations')).body, []);
    const { current } = (await s.json('GET', '/api/spaces')).body;
    assert.deepEqual((await s.json('POST', `/api/spaces/${current}/open`, {})).body, { ok: true, current });
    assert.equal((await s.json('POST', '/api/spaces/elsewhere/open', {})).status, 404);
  });
});

describe('searching by fact', () => {
  let s;
  const todo = ulid_like();
  const other = ulid_like();
  before(async () => {
    s = await start_server();
    await ops(s, [create(todo, null, 'Call the plumber'), create(other, null, 'Call the baker', 'a1')]);
  });
  after(async () => {
    await s.stop();
  });

  const live = async (ident) =>
    (await s.json('GET', '/api/system/attributes')).body.find((a) => a.ident === ident)?.live;
  const setStatus = async (value) =>
    assert.equal((await s.json('POST', '/api/facts', { entity: todo, attribute: 'core/status', value })).status, 200);

  it('finds the paragraphs with a live fact of an attribute, and counts the live facts', async () => {
    const status = (await s.json('GET', '/api/system/attributes')).body.find((a) => a.ident === 'core/status');
    assert.deepEqual(status, {
      id: 'core/status', ident: 'core/status', label: 'Status', owner: 'core', valueType: 'enum', cardinality: 'one',
      options: ['todo', 'doing', 'done'], aliases: [], live: 0, aligned: [],
    });
    assert.deepEqual(await ids(s, 'attr:core/status'), []);

    await setStatus('todo');
    await setStatus('doing'); // replaces the first: still one live fact
    assert.equal(await live('core/status'), 1);
    assert.deepEqual(await ids(s, 'attr:core/status'), [todo]);
    assert.deepEqual(await ids(s, 'call -attr:core/status'), [other]);
    assert.deepEqual(await ids(s, 'baker attr:core/status'), []);

    await setStatus(null);
    assert.equal(await live('core/status'), 0);
    assert.deepEqual(await ids(s, 'attr:core/status'), [], 'an ended fact no longer counts');
  });
});
