// The edits a page sends again (after a lost answer, or from what an earlier page kept) and the edits the server
// refuses: a refused op is named in the answer, an op made over an older change does not undo a newer one, and a
// batch made in a space that is not open lands nowhere.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { applying_batch, start_server, ulid_like } from '../testing/server.mjs';

const create = (id, parent_id = null, text = '', order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });

describe('ops sent again and ops refused', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  async function ops(list, extra = {}) {
    const res = await s.json('POST', '/api/ops', { ops: list, ...extra });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body;
  }
  const block = async (id) => (await s.json('GET', '/api/state')).body.blocks.find((b) => b.id === id);
  const history = async (id) => (await s.json('GET', `/api/blocks/${id}/history`)).body;

  it('names the op it refuses and applies nothing of the batch', async () => {
    const note = ulid_like();
    const child = ulid_like();
    await ops([create(note, null, 'gone soon')]);
    await ops([{ type: 'delete', id: note }]);
    const before = (await s.json('GET', '/api/state')).body.seq;
    const other = ulid_like();
    const res = await s.json('POST', '/api/ops', { ops: [create(other, null, 'fine'), create(child, note, 'under a deleted note')] });
    assert.equal(res.status, 404);
    assert.equal(res.body.op, 1);
    assert.match(res.body.error, /^op 1: no parent /);
    assert.equal((await s.json('GET', '/api/state')).body.seq, before);
    assert.equal(await block(other), undefined);
  });

  it('answers the change each touched block is at, so that later ops build on it', async () => {
    const id = ulid_like();
    const made = await ops([create(id, null, 'a'), { type: 'update', id, text: 'ab' }]);
    const seq = made.seqs[id];
    assert.equal((await block(id)).seq, seq);
    // The next op names that change: it applies.
    const next = await ops([{ type: 'update', id, text: 'abc', base: seq }]);
    assert.deepEqual(next.kept, []);
    assert.equal((await block(id)).text, 'abc');
    assert.ok(next.seqs[id] > seq);
  });

  it('keeps a newer change of the words and puts the words sent over an older one into the history', async () => {
    const id = ulid_like();
    const base = (await ops([create(id, null, 'first words')])).seqs[id];
    // The page's first typing lands; its answer is lost. Another client (a tab, a plugin, a synced device) writes.
    await ops([{ type: 'update', id, text: 'typed', base }]);
    await ops([{ type: 'update', id, text: 'newer words' }]);
    // The page sends its two updates again, both made over the change it knew.
    const replay = await ops([
      { type: 'update', id, text: 'typed', base },
      { type: 'update', id, text: 'typed twice', base },
    ]);
    assert.deepEqual(replay.kept, [id]);
    assert.equal(replay.seqs[id], undefined, 'no change to build on');
    assert.equal((await block(id)).text, 'newer words');
    const kept = (await history(id)).filter((e) => e.kind === 'kept');
    assert.deepEqual(kept.map((e) => e.text), ['typed twice'], 'the replayed words can be found');
    // Pages read the block again.
    assert.ok((await block(id)).seq > base);
  });

  it('lets a batch sent again after its answer was lost build on its own first landing', async () => {
    const id = ulid_like();
    const base = (await ops([create(id, null, '')])).seqs[id];
    const batch = [
      { type: 'update', id, text: 'one', base },
      { type: 'update', id, text: 'one two', base },
    ];
    await ops(batch);
    const again = await ops(batch);
    assert.deepEqual(again.kept, []);
    assert.equal((await block(id)).text, 'one two');
    assert.equal((await history(id)).filter((e) => e.kind === 'kept').length, 0);
  });

  it('does not delete again a block brought back after the delete was made', async () => {
    const id = ulid_like();
    const base = (await ops([create(id, null, 'keep me')])).seqs[id];
    await ops([{ type: 'delete', id, base }]);
    assert.equal((await s.json('POST', `/api/blocks/${id}/undelete`, {})).status, 200);
    // Sent again with the typing that came before it, which the block already holds.
    const replay = await ops([{ type: 'update', id, text: 'keep me', base }, { type: 'delete', id, base }]);
    assert.deepEqual(replay.kept, [id]);
    assert.equal((await block(id))?.text, 'keep me');
    // A delete made after the undelete was seen still deletes.
    await ops([{ type: 'delete', id, base: (await block(id)).seq }]);
    assert.equal(await block(id), undefined);
  });

  it('refuses words typed over a block deleted since, and changes nothing for an op without a base, as before', async () => {
    const id = ulid_like();
    const base = (await ops([create(id, null, 'there')])).seqs[id];
    await ops([{ type: 'delete', id }]);
    const res = await s.json('POST', '/api/ops', { ops: [{ type: 'update', id, text: 'typed after', base }] });
    assert.equal(res.status, 410);
    assert.equal(res.body.op, 0);
    assert.deepEqual((await ops([{ type: 'update', id, text: 'typed after' }])).kept, []);
  });

  it('takes a batch only in the space it names, and names its space in the state', async () => {
    const state = (await s.json('GET', '/api/state')).body;
    const open = (await s.json('GET', '/api/spaces')).body.current;
    assert.equal(state.space, open);
    const other = (await s.json('POST', '/api/spaces', { name: 'Elsewhere', open: false })).body.space.id;
    const id = ulid_like();
    const res = await s.json('POST', '/api/ops', { ops: [create(id, null, 'private words')], space: other });
    assert.equal(res.status, 409);
    assert.equal(res.body.space, open);
    assert.equal(await block(id), undefined);
    await ops([create(id, null, 'private words')], { space: open });
    assert.equal((await block(id)).text, 'private words');
  });
});

// A batch large in bytes or in ops is parsed and applied beside the event loop, on a connection of its own: it
// still lands whole or not at all, sent again it changes nothing, the change counter goes on from it, and what others
// read or write meanwhile sees none of it or all of it.
describe('large batches', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  const seq_now = async () => (await s.json('GET', '/api/blocks/since/0')).body.seq;
  const since = async (seq) => (await s.json('GET', `/api/blocks/since/${seq}`)).body;
  const batch = (n, text) => Array.from({ length: n }, (_, i) => create(ulid_like(), null, `${text} ${i}`, `a${i}`));
  const cases = [
    ['large in bytes', () => batch(300, 'x'.repeat(2000))],
    ['large in ops', () => batch(1500, 'short')],
  ];

  for (const [name, make] of cases) {
    it(`${name}: lands whole, changes nothing sent again, and fails whole`, async () => {
      const before = await seq_now();
      const ops = make();
      const first = await s.json('POST', '/api/ops', { ops });
      assert.equal(first.status, 200, JSON.stringify(first.body).slice(0, 300));
      assert.equal(first.body.created.length, ops.length);
      assert.equal(await seq_now(), before + ops.length);
      const seqs = ops.map((op) => first.body.seqs[op.id]);
      assert.deepEqual(seqs, ops.map((_, i) => before + 1 + i));
      // Its answer was lost: the page sends it again.
      const again = await s.json('POST', '/api/ops', { ops });
      assert.equal(again.status, 200);
      assert.deepEqual(again.body.created, first.body.created);
      assert.equal(await seq_now(), before + ops.length);
      // A batch whose last op is refused leaves nothing behind.
      const failing = [...make(), { type: 'update', id: ulid_like(), text: 'nowhere' }];
      const refused = await s.json('POST', '/api/ops', { ops: failing });
      assert.equal(refused.status, 404);
      assert.equal(refused.body.op, failing.length - 1);
      assert.equal(await seq_now(), before + ops.length);
      assert.deepEqual((await since(before + ops.length)).blocks, []);
      // The next change follows the last one that landed.
      const next = ulid_like();
      assert.equal((await s.json('POST', '/api/ops', { ops: [create(next, null, 'next')] })).body.seqs[next], before + ops.length + 1);
    });
  }

  it('is seen whole or not at all by reads meanwhile, and writes meanwhile land beside it', async () => {
    for (const fails of [false, true]) {
      const before = await seq_now();
      const ops = batch(3000, 'y'.repeat(1000));
      if (fails) ops.push({ type: 'delete', id: ulid_like() });
      const ids = new Set(ops.map((op) => op.id));
      const sending = s.json('POST', '/api/ops', { ops });
      const seen = [];
      const written = [];
      let done = false;
      sending.finally(() => {
        done = true;
      });
      while (!done) {
        const read = await since(before);
        seen.push(read.blocks.filter((b) => ids.has(b.id)).length);
        const id = ulid_like();
        const res = await s.json('POST', '/api/ops', { ops: [create(id, null, 'meanwhile')] });
        assert.equal(res.status, 200);
        written.push([id, res.body.seqs[id]]);
      }
      const answer = await sending;
      assert.equal(answer.status, fails ? 404 : 200);
      const landed = fails ? 0 : 3000;
      for (const n of seen) assert.ok(n === 0 || n === landed, `a read saw ${n} of the batch's blocks`);
      // Every write meanwhile landed, each with a change number of its own.
      const after = await since(before);
      const live = new Map(after.blocks.map((b) => [b.id, b.seq]));
      for (const [id, seq] of written) assert.equal(live.get(id), seq);
      assert.equal(after.blocks.length, landed + written.length);
      assert.equal(new Set(after.blocks.map((b) => b.seq)).size, after.blocks.length);
      assert.equal(after.seq, before + landed + written.length);
    }
  });

  it('drops a large body refused as it came, and takes the next whole', async () => {
    const before = await seq_now();
    const good = JSON.stringify({ ops: batch(300, 'z'.repeat(2000)) });
    // Valid up to its last bytes, which are not UTF-8.
    const bad = Buffer.concat([Buffer.from(good.slice(0, -2)), Buffer.from([0xff]), Buffer.from(']}')]);
    const refused = await s.request('POST', '/api/ops', { body: bad, headers: { 'content-type': 'application/json' } });
    assert.equal(refused.status, 400);
    assert.match((await refused.json()).error, /UTF-8/);
    assert.equal(await seq_now(), before);
    const res = await s.json('POST', '/api/ops', { ops: batch(300, 'w'.repeat(2000)) });
    assert.equal(res.status, 200);
    assert.equal(res.body.created.length, 300);
    assert.equal(await seq_now(), before + 300);
  });
});

// The writes of other requests that come while a large batch is applied wait for it without holding the server: a
// read meanwhile is answered at once (and sees none of the batch), and the writes land after the batch, the change
// counter going on from it.
describe('writes that come while a large batch is applied', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('wait for it without holding a read, and land after it', async () => {
    const seq_now = async () => (await s.json('GET', '/api/blocks/since/0')).body.seq;
    await s.json('POST', '/api/ops', { ops: [create(ulid_like(), null, 'before')] });
    const before = await seq_now();
    const batch = await applying_batch(s);
    const { ops } = batch;
    // Two writes of other requests: an edit and a setting; then a read.
    const id = ulid_like();
    const edit = s.json('POST', '/api/ops', { ops: [create(id, null, 'after the batch')] });
    const setting = s.json('PUT', '/api/developer-mode', { on: true });
    // The writes go out first.
    await new Promise((resolve) => setImmediate(resolve));
    const read = await s.json('GET', `/api/blocks/since/${before}`);
    assert.equal(batch.done(), false, 'the read was answered only once the batch was in');
    assert.deepEqual(read.body.blocks, []);
    const [applied, edited, set] = await Promise.all([batch.answer, edit, setting]);
    assert.equal(applied.status, 200);
    assert.equal(edited.status, 200);
    assert.equal(set.status, 200);
    // The edit came after the batch: its change number follows the batch's last, and nothing is lost.
    assert.equal(applied.body.created.length, ops.length);
    assert.equal(applied.body.seqs[ops.at(-1).id], before + ops.length);
    assert.equal(edited.body.seqs[id], before + ops.length + 1);
    const last = (await s.json('GET', `/api/blocks/since/${before + ops.length - 1}`)).body;
    assert.equal(last.seq, before + ops.length + 1);
    assert.deepEqual(last.blocks.map((b) => b.id), [ops.at(-1).id, id]);
    assert.equal((await s.json('GET', '/api/developer-mode')).body.on, true);
    assert.deepEqual(s.out.filter((line) => line.includes('held the event loop')), []);
  });
});
