import assert from 'node:assert/strict';
import Database from 'better-sqlite3';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { MAX_LINK_CANDIDATES } from '../lib/store.mjs';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

const create = (id, parent_id, text, order_key) => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });

describe('link spans', () => {
  let s;
  const ops = async (list) => assert.equal((await s.json('POST', '/api/ops', { ops: list })).status, 200);
  const spans_of = async (id) => (await s.json('GET', '/api/derived')).body.spans.filter((x) => x.block_id === id);
  const decide = (id, body) => s.json('POST', `/api/spans/${id}/decide`, body);
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('offers a span where a line names another note, and settles it both ways', async () => {
    const trip = ulid_like();
    const trip2 = ulid_like();
    const line = ulid_like();
    const other = ulid_like();
    await ops([
      create(trip, null, 'Lisbon trip\nflights and hotels', 'a0'),
      create(trip2, null, 'lisbon TRIP', 'a1'),
      create(line, trip, 'Plan the Lisbon trip budget; lisbon tripod is no match', 'a0'),
      create(other, trip, 'Lisbon trips are long', 'a1'),
    ]);
    const [offered] = await spans_of(line);
    assert.deepEqual(
      [offered.start, offered.end, offered.quote, offered.status, offered.target_id, offered.decided],
      [9, 20, 'Lisbon trip', 'suggested', null, false],
    );
    // Newest first: the second note was made after the first.
    assert.deepEqual(offered.candidates, [
      { block_id: trip2, p: 0.5 },
      { block_id: trip, p: 0.5 },
    ]);
    assert.deepEqual(await spans_of(other), [], 'only whole words match');
    assert.equal((await spans_of(trip2)).length, 1, 'a note names the other note of the same title, not itself');

    // The checks come first: nothing changes on a bad request.
    for (const [body, status] of [
      [{ action: 'accept' }, 400],
      [{ action: 'accept', target_id: 'no such block' }, 400],
      [{ action: 'accept', target_id: ulid_like() }, 404],
      [{ action: 'reject', target_id: null }, 400],
      [{ action: 'maybe' }, 400],
    ]) {
      assert.equal((await decide(offered.id, body)).status, status, JSON.stringify(body));
    }
    assert.equal((await decide('sp_missing', { action: 'reject' })).status, 404);
    assert.equal((await spans_of(line))[0].status, 'suggested');

    const accepted = await decide(offered.id, { action: 'accept', target_id: trip });
    assert.equal(accepted.status, 200);
    const [linked] = await spans_of(line);
    assert.deepEqual([linked.status, linked.target_id, linked.decided], ['linked', trip, true]);

    // An edit reads the line again: the decided span stays, and its quote is not offered a second time.
    await ops([{ type: 'update', id: line, text: 'Book the Lisbon trip now' }]);
    assert.deepEqual((await spans_of(line)).map((x) => [x.id, x.status]), [[offered.id, 'linked']]);

    const [suggested] = await spans_of(trip2);
    assert.equal((await decide(suggested.id, { action: 'reject' })).status, 200);
    assert.deepEqual(await spans_of(trip2), [], 'a rejected span is no longer shown');
    await ops([{ type: 'update', id: trip2, text: 'Lisbon trip' }]);
    assert.deepEqual(await spans_of(trip2), [], 'nor offered again');
  });

  it('reads a line again when it changes, and the whole state carries the spans', async () => {
    const garden = ulid_like();
    const line = ulid_like();
    await ops([create(garden, null, 'Garden', 'b0'), create(line, garden, 'nothing yet', 'b0')]);
    assert.deepEqual(await spans_of(line), []);
    await ops([{ type: 'update', id: line, text: 'water the garden' }]);
    const [offered] = await spans_of(line);
    assert.equal(offered.quote, 'garden');
    const state = (await s.json('GET', '/api/state')).body;
    assert.ok(state.derived.spans.some((x) => x.id === offered.id));
    await ops([{ type: 'update', id: line, text: 'water the lawn' }]);
    assert.deepEqual(await spans_of(line), [], 'an offer whose words are gone goes too');
  });

  it('names a note only where its title stands, not where other words of the same hash do', async () => {
    // The two words have the same 32-bit hash as the link reading computes it.
    const [note, line] = [ulid_like(), ulid_like()];
    await ops([create(note, null, 'wqyuyus', 'e0'), create(line, note, 'yoymiak, then wqyuyus', 'a0')]);
    assert.deepEqual((await spans_of(line)).map((x) => [x.quote, x.start]), [['wqyuyus', 14]]);
  });

  it('offers the newest few notes of a title many notes share, so that spans grow with the notes alone', async () => {
    const standups = [];
    for (let i = 0; i < 12; i += 1) {
      const id = ulid_like();
      standups.push(id);
      await ops([create(id, null, 'Standup', `c${String(i).padStart(2, '0')}`)]);
    }
    const newest = [...standups].reverse();
    const note = ulid_like();
    const line = ulid_like();
    await ops([create(note, null, 'Week 12', 'd0'), create(line, note, 'Notes from the standup today', 'a0')]);
    const [offered] = await spans_of(line);
    assert.equal(offered.quote, 'standup');
    // Each of the twelve is as likely as any other; the newest few are offered.
    assert.deepEqual(offered.candidates, newest.slice(0, MAX_LINK_CANDIDATES).map((block_id) => ({ block_id, p: 0.083 })));
    // The last standup's own title names the eleven others: the newest of them, not itself.
    const [own] = await spans_of(newest[0]);
    assert.deepEqual(own.candidates, newest.slice(1, 1 + MAX_LINK_CANDIDATES).map((block_id) => ({ block_id, p: 0.091 })));
    const spans = (await s.json('GET', '/api/derived')).body.spans;
    assert.ok(spans.every((x) => x.candidates.length <= MAX_LINK_CANDIDATES));
  });
});

// The notes a line may link to follow every change of the notes: renamed, moved, deleted and brought back, and
// not a note whose batch was refused.
describe('link candidates as notes change', () => {
  it('offers exactly the live notes of the title after each change', async () => {
    const s = await start_server();
    try {
      const ops = (list) => s.json('POST', '/api/ops', { ops: list });
      const [a, b, c, x] = [ulid_like(), ulid_like(), ulid_like(), ulid_like()];
      assert.equal((await ops([create(a, null, 'Harbour walk', 'a0'), create(x, null, 'Plans', 'a2')])).status, 200);
      assert.equal((await ops([create(b, null, 'Harbour walk\nwith Ana', 'a1')])).status, 200);
      const steps = [
        ['both notes, newest first', null, [b, a]],
        ['one renamed', () => ops([{ type: 'update', id: b, text: 'Harbour run' }]), [a]],
        ['moved under another note', () => ops([{ type: 'move', id: a, parent_id: x, order_key: 'z0' }]), []],
        ['moved back to the top', () => ops([{ type: 'move', id: a, parent_id: null, order_key: 'a0' }]), [a]],
        ['a refused batch that made one', () => ops([create(c, null, 'Harbour walk', 'a3'), { type: 'update', id: ulid_like(), text: 'x' }]), [a]],
        ['deleted', () => ops([{ type: 'delete', id: a }]), []],
        ['brought back', () => s.json('POST', `/api/blocks/${a}/undelete`, {}), [a]],
      ];
      for (const [label, change, expected] of steps) {
        if (change) await change();
        const line = ulid_like();
        assert.equal((await ops([create(line, x, 'a harbour walk today', `b${line}`)])).status, 200, label);
        const spans = (await s.json('GET', '/api/derived')).body.spans.filter((sp) => sp.block_id === line);
        assert.deepEqual(spans.flatMap((sp) => sp.candidates.map((cand) => cand.block_id)), expected, label);
      }
      // Within one batch, the line as the batch leaves it is read: rewritten, it offers; deleted, it offers nothing.
      const [rewritten, gone] = [ulid_like(), ulid_like()];
      const batch = [
        create(rewritten, x, 'nothing here', 'c0'),
        { type: 'update', id: rewritten, text: 'the harbour walk' },
        create(gone, x, 'the harbour walk', 'c1'),
        { type: 'delete', id: gone },
      ];
      assert.equal((await ops(batch)).status, 200);
      const spans = (await s.json('GET', '/api/derived')).body.spans;
      assert.deepEqual(spans.filter((sp) => sp.block_id === rewritten).map((sp) => sp.quote), ['harbour walk']);
      assert.deepEqual(spans.filter((sp) => sp.block_id === gone), []);
    } finally {
      await s.stop();
    }
  });
});

describe('link spans of a store from before the candidates were capped', () => {
  it('reads a crowded span again at start, so that it offers only the newest few', async () => {
    const dir = temp_dir();
    let s = await start_server({ dir });
    const ids = [];
    try {
      const list = [];
      for (let i = 0; i < 8; i += 1) {
        ids.push(ulid_like());
        list.push(create(ids[i], null, 'Reading list', `a${i}`));
      }
      const line = ulid_like();
      list.push(create(line, ids[0], 'add it to the reading list', 'a0'));
      assert.equal((await s.json('POST', '/api/ops', { ops: list })).status, 200);
      await s.stop();
      // As an earlier server left it: every note of the title a candidate.
      const db = new Database(path.join(dir, 'data', 'k3lto.db'));
      const all = JSON.stringify(ids.map((block_id) => ({ block_id, p: 0.125 })));
      db.prepare('UPDATE spans SET candidates = ? WHERE block_id = ?').run(all, line);
      db.close();
      s = await start_server({ dir });
      const [span] = (await s.json('GET', '/api/derived')).body.spans.filter((x) => x.block_id === line);
      assert.deepEqual(span.candidates.map((c) => c.block_id), [...ids].reverse().slice(0, MAX_LINK_CANDIDATES));
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
