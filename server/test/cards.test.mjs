// Flashcards on the notes server: a table keeps only the rows its condition holds for, with today as a parameter,
// and counts them apart from all cards; a grade's values are kept as the person's facts.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

const create = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });
const DUE = { any: [{ not: { fact: 'cards/due' } }, { fact: 'cards/due', lte: { param: 'today' } }] };
const review = (today, where = DUE) => ({
  type: 'core.table',
  title: 'Review',
  settings: { type: 'cards/Card', where, sort: [{ field: 'due', dir: 'asc' }], limit: 50 },
  params: { today },
});

describe('flashcards', () => {
  let s;
  const run = (spec) => s.json('POST', '/api/view/run', { spec });
  const ids = async (spec) => {
    const res = await run(spec);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return [res.body.model.rows.map((r) => r.id), res.body.model.matched, res.body.model.total];
  };
  const fact = (entity, attribute, value) => s.json('POST', '/api/facts', { entity, attribute, value });

  before(async () => {
    s = await start_server();
    await s.json('POST', '/api/ops', {
      ops: [create('N1', null, 'Italian'), create('C1', 'N1', 'ciao'), create('C2', 'N1', 'grazie', 'a1'), create('C3', 'N1', 'prego', 'a2'), create('P1', 'N1', 'not a card', 'a3')],
    });
    for (const id of ['C1', 'C2', 'C3']) await fact(id, 'cards/card', true);
    await fact('C2', 'cards/due', '2026-03-10');
    await fact('C3', 'cards/due', '2026-03-12');
  });
  after(() => s?.stop());

  it('keeps the cards due by the given day or never scheduled', async () => {
    assert.deepEqual(await ids(review('2026-03-09')), [['C1'], 1, 3]);
    assert.deepEqual(await ids(review('2026-03-10')), [['C2', 'C1'], 2, 3]);
    assert.deepEqual(await ids(review('2026-03-12')), [['C2', 'C3', 'C1'], 3, 3]);
    assert.deepEqual(await ids(review('2026-03-09', { fact: 'cards/due', gte: { param: 'today', days: 2 } })), [['C3'], 1, 3]);
    assert.deepEqual(await ids(review('2026-03-09', { all: [{ fact: 'cards/due' }, { not: { fact: 'cards/due', is: '2026-03-10' } }] })), [['C3'], 1, 3]);
  });

  it('puts high before normal (the default) before low', async () => {
    await fact('C1', 'cards/priority', 'low');
    await fact('C3', 'cards/priority', 'high');
    const spec = review('2026-03-12');
    spec.settings.sort = [{ field: 'priority', dir: 'asc' }];
    const res = await run(spec);
    assert.deepEqual(res.body.model.rows.map((r) => [r.id, r.fields.priority.value]), [['C3', 'high'], ['C2', 'normal'], ['C1', 'low']]);
    await fact('C1', 'cards/priority', null);
    await fact('C3', 'cards/priority', null);
  });

  it('refuses a condition it cannot read', async () => {
    for (const [today, where] of [
      ['March', DUE],
      ['2026-03-09', { fact: 'cards/nope' }],
      ['2026-03-09', 'due'],
      ['2026-03-09', { fact: 'cards/due', lte: { param: 'tomorrow' } }],
    ]) {
      assert.equal((await run(review(today, where))).status, 400, JSON.stringify(where));
    }
  });

  it('keeps a grade as the person\'s facts of the card', async () => {
    const spec = review('2026-03-10');
    const res = await s.json('POST', '/api/view/op', {
      spec,
      op: 'setFields',
      args: { instanceId: 'C1', values: { interval: 3, ease: 2.5, due: '2026-03-13', reviews: 2 } },
    });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const facts = (await s.json('GET', '/api/blocks/C1/facts')).body.facts.filter((f) => !f.replaced && f.attribute !== 'cards/card');
    assert.deepEqual(
      Object.fromEntries(facts.map((f) => [f.attribute, [f.value, f.source]])),
      { 'cards/interval': [3, 'user'], 'cards/ease': [2.5, 'user'], 'cards/due': ['2026-03-13', 'user'], 'cards/reviews': [2, 'user'] },
    );
    assert.deepEqual(await ids(spec), [['C2'], 1, 3]);
  });
});
