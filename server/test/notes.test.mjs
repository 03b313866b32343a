import assert from 'node:assert/strict';
import Database from 'better-sqlite3';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

const create = (id, parent_id = null, text = '', order_key = 'a0', entry_id = null) => ({
  type: 'create',
  id,
  parent_id,
  order_key,
  text,
  entry_id,
});

async function ops(s, list) {
  const res = await s.json('POST', '/api/ops', { ops: list });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

describe('notes API', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('answers the whole state in parts that agree with its sequence while edits land meanwhile', async () => {
    const dir = temp_dir();
    let own = await start_server({ dir });
    try {
      const ids = Array.from({ length: 3000 }, () => ulid_like());
      for (let i = 0; i < ids.length; i += 1000) {
        await ops(own, ids.slice(i, i + 1000).map((id, k) => create(id, null, `t${i + k}`, `a${i + k}`)));
      }
      // A fresh start reads the blocks anew while edits, creates and deletes land, and the state is asked for.
      await own.stop();
      own = await start_server({ dir });
      let round = 0;
      let stop = false;
      const editing = (async () => {
        while (!stop) {
          round += 1;
          await ops(own, [
            { type: 'update', id: ids[(round * 13) % ids.length], text: `edit ${round}` },
            create(ulid_like(), null, `new ${round}`, `b${round}`),
            { type: 'delete', id: ids[(round * 7) % ids.length] },
          ]);
        }
      })();
      const states = [];
      for (let i = 0; i < 3; i += 1) states.push(await own.json('GET', '/api/state'));
      stop = true;
      await editing;
      assert.ok(round > 1, 'edits landed while the state was read');
      const now = (await own.json('GET', '/api/state')).body;
      // In the order they were made, across the pages.
      const first = new Set(ids);
      const listed = now.blocks.map((b) => b.id);
      const kept = new Set(listed);
      assert.deepEqual(listed.filter((id) => first.has(id)), ids.filter((id) => kept.has(id)));
      assert.ok(listed.slice(-round).every((id) => !first.has(id)), 'the blocks made during the reads come last');
      const by_id = (blocks) => new Map(blocks.map((b) => [b.id, b]));
      for (const { status, body } of states) {
        assert.equal(status, 200);
        // What the page does: the answer, then everything since its sequence, gives today's blocks.
        const blocks = by_id(body.blocks);
        const since = (await own.json('GET', `/api/blocks/since/${body.seq}`)).body;
        for (const b of since.blocks) blocks.set(b.id, b);
        for (const id of since.gone) blocks.delete(id);
        assert.deepEqual(blocks, by_id(now.blocks));
      }
    } finally {
      await own.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('creates, updates, moves and deletes blocks, and answers since-queries', async () => {
    const before_seq = (await s.json('GET', '/api/state')).body.seq;
    const note = ulid_like();
    const child = ulid_like();
    const other = ulid_like();
    const reply = await ops(s, [create(note, null, 'Note', 'a0', 'E1'), create(child, note, 'child', 'a0', 'E1')]);
    assert.deepEqual(
      reply.created.map((c) => c.id),
      [note, child],
    );
    for (const c of reply.created) {
      assert.equal(typeof c.session_id, 'string');
      assert.equal(typeof c.created_at, 'number');
    }

    let changes = (await s.json('GET', `/api/blocks/since/${before_seq}`)).body;
    assert.deepEqual(changes.blocks.map((b) => b.id).sort(), [note, child].sort());
    assert.deepEqual(changes.gone, []);
    const seq1 = changes.seq;
    const block = changes.blocks.find((b) => b.id === child);
    assert.equal(block.parent_id, note);
    assert.equal(block.text, 'child');
    assert.equal(block.entry_id, 'E1');
    assert.equal(block.order_key, 'a0');
    assert.equal(block.made_by, null);

    await ops(s, [create(other, null, 'Other', 'a1'), { type: 'update', id: child, text: 'child, edited' }]);
    await ops(s, [{ type: 'move', id: child, parent_id: other, order_key: 'Zz' }]);
    changes = (await s.json('GET', `/api/blocks/since/${seq1}`)).body;
    assert.deepEqual(changes.blocks.map((b) => b.id).sort(), [other, child].sort());
    const moved = changes.blocks.find((b) => b.id === child);
    assert.deepEqual([moved.parent_id, moved.order_key, moved.text], [other, 'Zz', 'child, edited']);

    const seq2 = changes.seq;
    await ops(s, [{ type: 'delete', id: other }]);
    changes = (await s.json('GET', `/api/blocks/since/${seq2}`)).body;
    assert.deepEqual(changes.blocks, []);
    assert.deepEqual(changes.gone.sort(), [other, child].sort(), 'the whole subtree goes');

    const state = (await s.json('GET', '/api/state')).body;
    assert.equal(state.seq, changes.seq);
    const ids = state.blocks.map((b) => b.id);
    assert.ok(ids.includes(note) && !ids.includes(other) && !ids.includes(child));

    // Nothing new since the latest sequence; a sequence we never gave cannot be answered.
    assert.deepEqual((await s.json('GET', `/api/blocks/since/${state.seq}`)).body, {
      seq: state.seq,
      blocks: [],
      gone: [],
    });
    const future = (await s.json('GET', `/api/blocks/since/${state.seq + 1000}`)).body;
    assert.equal(future.blocks, null);
  });

  it('refuses bad input with a 4xx and an error text, and changes nothing', async () => {
    const known = ulid_like();
    await ops(s, [create(known, null, 'known')]);
    const seq = (await s.json('GET', '/api/state')).body.seq;
    const fresh = ulid_like();
    const raw = (p, body, method = 'POST') =>
      s.request(method, p, { body, headers: { 'content-type': 'application/json' } });
    const cases = [
      ['body not JSON', () => raw('/api/ops', '{"ops": ['), 400],
      ['body a list', () => raw('/api/ops', '[]'), 400],
      ['ops missing', () => raw('/api/ops', '{}'), 400],
      ['ops not a list', () => raw('/api/ops', '{"ops": {}}'), 400],
      ['op not an object', () => raw('/api/ops', '{"ops": [5]}'), 400],
      ['unknown op', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'explode', id: known }] })), 400],
      ['type missing', () => raw('/api/ops', JSON.stringify({ ops: [{ id: known, text: 'x' }] })), 400],
      ['id missing', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'update', text: 'x' }] })), 400],
      ['text missing', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'update', id: known }] })), 400],
      ['text a number', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'update', id: known, text: 5 }] })), 400],
      ['order key missing', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'create', id: fresh, parent_id: null, text: '' }] })), 400],
      ['create without text', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'create', id: fresh, parent_id: null, order_key: 'a0' }] })), 400],
      ['create without parent_id', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'create', id: fresh, order_key: 'a0', text: '' }] })), 400],
      ['move without order_key', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'move', id: known, parent_id: null }] })), 400],
      ['id with odd characters', () => raw('/api/ops', JSON.stringify({ ops: [create('../../etc', null)] })), 400],
      ['update of an unknown id', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'update', id: 'NOPE', text: 'x' }] })), 404],
      ['delete of an unknown id', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'delete', id: 'NOPE' }] })), 404],
      ['create under an unknown parent', () => raw('/api/ops', JSON.stringify({ ops: [create(fresh, 'NOPE')] })), 404],
      ['move under itself', () => raw('/api/ops', JSON.stringify({ ops: [{ type: 'move', id: known, parent_id: known, order_key: 'a0' }] })), 400],
      ['since not a number', () => s.request('GET', '/api/blocks/since/abc'), 400],
      ['since negative', () => s.request('GET', '/api/blocks/since/-1'), 400],
      ['history of a path id with odd characters', () => s.request('GET', '/api/blocks/a%20b/history'), 400],
      ['history of an unknown id', () => s.request('GET', '/api/blocks/NOPE/history'), 404],
      ['restore without hlc', () => raw('/api/blocks/' + known + '/restore', '{}'), 400],
      ['restore of a version it never had', () => raw('/api/blocks/' + known + '/restore', '{"hlc":"999999"}'), 404],
      ['make-mine of an unknown id', () => raw('/api/blocks/NOPE/mine', '{}'), 404],
      ['undelete of an unknown id', () => raw('/api/blocks/NOPE/undelete', '{}'), 404],
      ['unknown endpoint', () => s.request('GET', '/api/nothing-here'), 404],
      ['wrong method', () => s.request('DELETE', '/api/state'), 405],
      // A batch applies all or nothing: the good create before the bad op must not stay.
      ['batch with one bad op', () => raw('/api/ops', JSON.stringify({ ops: [create(fresh, null, 'x'), { type: 'update', id: 'NOPE', text: 'y' }] })), 404],
    ];
    for (const [label, send, status] of cases) {
      const res = await send();
      assert.equal(res.status, status, label);
      const body = await res.json();
      assert.equal(typeof body.error, 'string', label);
      assert.ok(body.error.length > 0, label);
    }
    const state = (await s.json('GET', '/api/state')).body;
    assert.equal(state.seq, seq, 'nothing changed');
    assert.ok(!state.blocks.some((b) => b.id === fresh));
    assert.equal(state.blocks.find((b) => b.id === known).text, 'known');
  });

  it('takes a batch sent again after a lost answer without applying anything twice', async () => {
    const parent = ulid_like();
    const id = ulid_like();
    const gone = ulid_like();
    const batch = [
      create(parent, null, 'parent'),
      create(id, null, 'once'),
      { type: 'move', id, parent_id: parent, order_key: 'a5' },
      create(gone, null, 'short-lived', 'a9'),
      { type: 'delete', id: gone },
    ];
    const first = await ops(s, batch);
    const seq = (await s.json('GET', '/api/state')).body.seq;
    const again = await ops(s, batch);
    assert.deepEqual(again.created, first.created);
    const state = (await s.json('GET', '/api/state')).body;
    assert.equal(state.seq, seq, 'nothing applied the second time');
    assert.equal(state.blocks.filter((b) => b.id === id).length, 1);
    assert.equal(state.blocks.find((b) => b.id === id).parent_id, parent);
    assert.ok(!state.blocks.some((b) => b.id === gone));
  });

  it('keeps versions: history, restore, undelete with the subtree, and the changes page', async () => {
    const note = ulid_like();
    const kids = [ulid_like(), ulid_like(), ulid_like()];
    await ops(s, [create(note, null, 'first'), ...kids.map((k, i) => create(k, note, `kid ${i}`, `a${i}`))]);
    await ops(s, [{ type: 'update', id: note, text: 'second' }]);
    let history = (await s.json('GET', `/api/blocks/${note}/history`)).body;
    assert.equal(history[0].text, 'second', 'newest first');
    const written = history.find((h) => h.kind === 'created');
    assert.ok(written, 'the first version is kept');

    // Edits close together make one version; restore brings back an older text.
    const versions = history.filter((h) => h.text !== null);
    const oldest = versions[versions.length - 1];
    const restored = await s.json('POST', `/api/blocks/${note}/restore`, { hlc: oldest.hlc });
    assert.equal(restored.status, 200);
    assert.equal(restored.body.block.text, oldest.text);
    const listed = (await s.json('GET', '/api/state')).body.blocks.find((b) => b.id === note);
    assert.deepEqual(listed, restored.body.block, 'one block looks the same in every answer');
    history = (await s.json('GET', `/api/blocks/${note}/history`)).body;
    assert.equal(history[0].kind, 'restored');

    await ops(s, [{ type: 'delete', id: note }]);
    const changes = (await s.json('GET', '/api/changes')).body;
    const trashed = changes.trash.find((t) => t.id === note);
    assert.equal(trashed.children, 3);
    assert.ok(changes.changes.some((c) => c.block_id === note && c.kind === 'deleted' && c.deleted === true));

    const back = await s.json('POST', `/api/blocks/${note}/undelete`, {});
    assert.equal(back.status, 200);
    assert.deepEqual(back.body.blocks.map((b) => b.id).sort(), [note, ...kids].sort());
    const state = (await s.json('GET', '/api/state')).body;
    for (const id of [note, ...kids]) assert.ok(state.blocks.some((b) => b.id === id), id);
    assert.ok(!(await s.json('GET', '/api/changes')).body.trash.some((t) => t.id === note));

    // A nested block deleted with its note comes back with its own children, as a note of its own.
    const grand = ulid_like();
    await ops(s, [create(grand, kids[0], 'grandchild')]);
    await ops(s, [{ type: 'delete', id: note }]);
    const nested = await s.json('POST', `/api/blocks/${kids[0]}/undelete`, {});
    assert.deepEqual(nested.body.blocks.map((b) => b.id).sort(), [kids[0], grand].sort());
    assert.equal(nested.body.blocks.find((b) => b.id === kids[0]).parent_id, null);
    const rest = await s.json('POST', `/api/blocks/${note}/undelete`, {});
    assert.deepEqual(rest.body.blocks.map((b) => b.id).sort(), [note, kids[1], kids[2]].sort());

    // The person's own block stays theirs; making it "mine" changes nothing.
    const seq = (await s.json('GET', '/api/state')).body.seq;
    const mine = await s.json('POST', `/api/blocks/${note}/mine`, {});
    assert.equal(mine.status, 200);
    assert.equal(mine.body.block.id, note);
    assert.equal(mine.body.block.made_by, null);
    assert.equal((await s.json('GET', '/api/state')).body.seq, seq);
  });

  it('answers the plain requests of the first page load', async () => {
    const derived = (await s.json('GET', '/api/derived')).body;
    assert.deepEqual(derived.spans, []);
    assert.equal(derived.extracting, 0);
    assert.equal(derived.status.working, false);
    assert.deepEqual((await s.json('GET', '/api/views')).body, []);
    assert.deepEqual((await s.json('GET', '/api/conversations')).body, { notices: [], muted: [], assistant: null });
    const spaces = (await s.json('GET', '/api/spaces')).body;
    assert.equal(spaces.spaces.find((x) => x.id === spaces.current).kind, 'local');
    assert.equal((await s.json('GET', '/api/sync')).body.status.state, 'ok');
    assert.match((await s.json('GET', '/api/info')).body.db, /k3lto\.db$/);
    assert.equal((await s.json('GET', '/api/store')).body.state, 'ok');
    assert.ok(Array.isArray((await s.json('GET', '/api/plugins')).body.plugins));
  });

  it('lets two clients edit at once without losing either edit', async () => {
    const a = ulid_like();
    const b = ulid_like();
    await ops(s, [create(a, null, 'A'), create(b, null, 'B', 'a1')]);
    const rounds = 40;
    const send = (id) =>
      Promise.all(
        Array.from({ length: rounds }, (_, i) =>
          s.json('POST', '/api/ops', {
            ops: [
              create(`${id}C${i}`, id, `${id} child ${i}`, `a${i}`),
              { type: 'update', id, text: `${id} round ${i}` },
            ],
          }),
        ),
      );
    const [ra, rb] = await Promise.all([send(a), send(b)]);
    for (const r of [...ra, ...rb]) assert.equal(r.status, 200);
    const state = (await s.json('GET', '/api/state')).body;
    for (const id of [a, b]) {
      assert.equal(state.blocks.filter((x) => x.parent_id === id).length, rounds);
      assert.match(state.blocks.find((x) => x.id === id).text, new RegExp(`^${id} round \\d+$`));
    }
  });
});

describe('persistence', () => {
  it('keeps everything accepted across a restart, even an abrupt one', async () => {
    const dir = temp_dir();
    const token = 'a'.repeat(64);
    let s = await start_server({ dir, token });
    const ids = Array.from({ length: 50 }, () => ulid_like());
    await ops(s, ids.map((id, i) => create(id, null, `n${i}`, `a${i}`)));
    await ops(s, [{ type: 'update', id: ids[0], text: 'changed' }, { type: 'delete', id: ids[1] }]);
    const before_state = (await s.json('GET', '/api/state')).body;
    await s.stop('SIGKILL');

    s = await start_server({ dir, token });
    try {
      const after_state = (await s.json('GET', '/api/state')).body;
      // The blocks' order in the answer carries nothing (the page places blocks by parent and order key).
      const by_id = (state) => ({ ...state, blocks: [...state.blocks].sort((a, b) => a.id.localeCompare(b.id)) });
      assert.deepEqual(by_id(after_state), by_id(before_state));
      assert.equal(after_state.blocks.find((b) => b.id === ids[0]).text, 'changed');
      // Sequence numbers go on from where they were, so old since-queries still work.
      const since = (await s.json('GET', `/api/blocks/since/${before_state.seq}`)).body;
      assert.deepEqual(since.blocks, []);
      await ops(s, [{ type: 'update', id: ids[2], text: 'later' }]);
      assert.equal((await s.json('GET', '/api/state')).body.seq, before_state.seq + 1);
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the state', () => {
  it('answers every text as stored, in order, across pages of any size, as valid UTF-8', async () => {
    const dir = temp_dir();
    let s = await start_server({ dir });
    try {
      // Texts of one-byte and two-byte characters, escapes, and one text larger than a whole page among many
      // small ones: pages shrink to that one block and grow again after it.
      const kinds = ['plain words', 'café, naïve', '"quoted" \\ back\nslash\t\u0001', '日本語のメモ', 'emoji 😀 here'];
      const texts = Array.from({ length: 1200 }, (_, i) => `${kinds[i % kinds.length]} ${i}`);
      texts[300] = `big ${'é😀'.repeat(100_000)}`;
      const ids = texts.map(() => ulid_like());
      await ops(s, texts.map((text, i) => create(ids[i], null, text, `a${i}`)));
      // A text stored before such bytes were refused: not UTF-8.
      await s.stop();
      const db = new Database(path.join(dir, 'data', 'k3lto.db'));
      db.prepare("UPDATE blocks SET text = CAST(X'41EDA080FF42' AS TEXT) WHERE id = ?").run(ids[7]);
      db.close();
      s = await start_server({ dir });

      const res = await s.request('GET', '/api/state');
      const raw = Buffer.from(await res.arrayBuffer());
      const body = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(raw));
      assert.deepEqual(
        body.blocks.map((b) => b.id),
        ids,
      );
      texts[7] = 'A\ufffd\ufffd\ufffd\ufffdB';
      assert.deepEqual(
        body.blocks.map((b) => b.text),
        texts,
      );
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the state during writes', () => {
  it('answers each load as of its start although writes land while its pages are sent, also two at once', async () => {
    const dir = temp_dir();
    const s = await start_server({ dir });
    try {
      // About 20 MB in many pages, more than the socket and the server's read-ahead hold while nobody reads.
      const ids = Array.from({ length: 400 }, () => ulid_like());
      const text = (i) => `${i} ${'x'.repeat(50_000)}`;
      for (let i = 0; i < ids.length; i += 100) {
        await ops(s, ids.slice(i, i + 100).map((id, k) => create(id, null, text(i + k), `a${i + k}`)));
      }
      const before = (await s.json('GET', '/api/state')).body;
      // Two loads have begun (their answers have started) and are read no further while the notes change.
      const loads = [];
      for (let i = 0; i < 3; i += 1) {
        const res = await s.request('GET', '/api/state');
        const reader = res.body.getReader();
        loads.push({ reader, chunks: [(await reader.read()).value] });
      }
      const added = ulid_like();
      await ops(s, [
        { type: 'update', id: ids[0], text: 'first changed' },
        { type: 'update', id: ids.at(-1), text: 'last changed' },
        { type: 'delete', id: ids[200] },
        create(added, null, 'added', 'b0'),
      ]);
      // One load is left unread: the others still answer, and so does a load after it.
      await loads.pop().reader.cancel();
      for (const load of loads) {
        for (let r = await load.reader.read(); !r.done; r = await load.reader.read()) load.chunks.push(r.value);
        assert.deepEqual(JSON.parse(Buffer.concat(load.chunks).toString('utf8')), before);
      }
      const after = (await s.json('GET', '/api/state')).body;
      assert.ok(after.seq > before.seq);
      const texts = new Map(after.blocks.map((b) => [b.id, b.text]));
      assert.deepEqual(
        [texts.get(ids[0]), texts.get(ids.at(-1)), texts.has(ids[200]), texts.get(added)],
        ['first changed', 'last changed', false, 'added'],
      );
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('versions a minute apart', () => {
  it('keeps edits more than a minute apart as versions of their own, newest first, for the word diff', async () => {
    const s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
    try {
      const id = ulid_like();
      await ops(s, [create(id, null, 'the quick fox')]);
      await ops(s, [{ type: 'update', id, text: 'the quick brown fox' }]);
      await s.json('POST', '/api/test/fixture', { advance_clock_ms: 120_000 });
      await ops(s, [{ type: 'update', id, text: 'the slow brown fox' }]);
      const history = (await s.json('GET', `/api/blocks/${id}/history`)).body;
      assert.deepEqual(
        history.map((h) => [h.kind, h.text]),
        [
          ['edited', 'the slow brown fox'],
          ['created', 'the quick brown fox'],
        ],
      );
      assert.ok(history[0].at - history[1].until >= 120_000);
      assert.equal((await s.json('POST', '/api/test/fixture', { advance_clock_ms: -5 })).status, 400);
    } finally {
      await s.stop();
    }
  });
});
