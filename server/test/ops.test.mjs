// The edits a page sends again (after a lost answer, or from what an earlier page kept) and the edits the server
// refuses: a refused op is named in the answer, an op made over an older change does not undo a newer one, and a
// batch made in a space that is not open lands nowhere.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server, ulid_like } from '../testing/server.mjs';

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
