import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

const create = (id, text) => ({ type: 'create', id, parent_id: null, order_key: 'a0', text, entry_id: null });

async function write(s, text) {
  const id = ulid_like();
  const res = await s.json('POST', '/api/ops', { ops: [create(id, text)] });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return id;
}

const texts = async (s) => (await s.json('GET', '/api/state')).body.blocks.map((b) => b.text).sort();
const found = async (s, q) => (await s.json('GET', `/api/query?q=${encodeURIComponent(q)}`)).body.items.length;

describe('spaces', () => {
  it('keep their own notes: opening one switches what every route sees, and a restart keeps both apart', async () => {
    const dir = temp_dir();
    let s = await start_server({ dir });
    try {
      const first = (await s.json('GET', '/api/spaces')).body;
      assert.equal(first.spaces.length, 1);
      assert.deepEqual([first.spaces[0].name, first.spaces[0].kind], ['Notes', 'local']);
      await write(s, 'harbour walk');

      const request = '3b241101-e2bb-4255-8caf-4136c566a962';
      const made = await s.json('POST', '/api/spaces', { name: '  Field notes ', open: false, request });
      assert.equal(made.status, 200);
      assert.equal(made.body.space.name, 'Field notes');
      assert.equal(made.body.current, first.current, 'open false leaves the open space as it was');
      const again = await s.json('POST', '/api/spaces', { name: 'Field notes', open: false, request });
      assert.equal(again.status, 200);
      assert.equal(again.body.space.id, made.body.space.id, 'the same request makes no second space');
      assert.equal(again.body.spaces.length, 2);

      const field = made.body.space.id;
      assert.deepEqual((await s.json('POST', `/api/spaces/${field}/open`, {})).body, { ok: true, current: field });
      assert.deepEqual(await texts(s), []);
      assert.equal(await found(s, 'harbour'), 0);
      await write(s, 'moss on the north side');
      assert.deepEqual(await texts(s), ['moss on the north side']);

      await s.stop();
      s = await start_server({ dir });
      assert.equal((await s.json('GET', '/api/spaces')).body.current, field, 'the open space outlives a restart');
      assert.deepEqual(await texts(s), ['moss on the north side']);
      await s.json('POST', `/api/spaces/${first.current}/open`, {});
      assert.deepEqual(await texts(s), ['harbour walk']);
      assert.equal(await found(s, 'moss'), 0);
      assert.equal(await found(s, 'harbour'), 1);
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('rename, refuse bad input, and delete only a space that is not open, with its notes', async () => {
    const s = await start_server();
    try {
      const { current } = (await s.json('GET', '/api/spaces')).body;
      const bad = [
        ['POST', '/api/spaces', { name: '   ' }, 400],
        ['POST', '/api/spaces', { name: 'x'.repeat(81) }, 400],
        ['POST', '/api/spaces', { name: 'A', request: 'not-a-uuid' }, 400],
        ['POST', '/api/spaces', { name: 'A', request: '3B241101-E2BB-4255-8CAF-4136C566A962' }, 400],
        ['POST', '/api/spaces', { name: 'A', open: 'yes' }, 400],
        ['PATCH', `/api/spaces/${current}`, { name: 42 }, 400],
        ['PATCH', '/api/spaces/nowhere', { name: 'B' }, 404],
        ['POST', '/api/spaces/nowhere/open', {}, 404],
        ['POST', '/api/spaces/..%2Fx/open', {}, 400],
        ['DELETE', `/api/spaces/${current}`, undefined, 409],
        ['POST', `/api/spaces/${current}/sync`, {}, 401],
        ['PUT', '/api/developer-mode', { on: 'yes' }, 400],
      ];
      for (const [method, p, body, status] of bad) {
        assert.equal((await s.json(method, p, body)).status, status, `${method} ${p} ${JSON.stringify(body)}`);
      }
      assert.equal((await s.json('GET', '/api/spaces')).body.spaces.length, 1, 'nothing was made');

      const renamed = await s.json('PATCH', `/api/spaces/${current}`, { name: 'Home' });
      assert.equal(renamed.body.space.name, 'Home');

      const other = (await s.json('POST', '/api/spaces', { name: 'Travel', open: true })).body.space.id;
      await write(s, 'a train at six');
      const file = path.join(s.dir, 'data', 'spaces', `${other}.db`);
      assert.ok(fs.existsSync(file));
      await s.json('POST', `/api/spaces/${current}/open`, {});
      const gone = await s.json('DELETE', `/api/spaces/${other}`);
      assert.equal(gone.status, 200);
      assert.deepEqual(gone.body.spaces.map((x) => x.name), ['Home']);
      assert.ok(!fs.existsSync(file), "the space's notes leave the device");
      assert.equal((await s.json('POST', `/api/spaces/${other}/open`, {})).status, 404);

      assert.deepEqual((await s.json('GET', '/api/welcome')).body, { show: true });
      await s.json('POST', '/api/welcome', {});
      assert.deepEqual((await s.json('GET', '/api/welcome')).body, { show: false });
      assert.deepEqual((await s.json('PUT', '/api/developer-mode', { on: true })).body, { on: true });
      assert.deepEqual((await s.json('GET', '/api/developer-mode')).body, { on: true });
    } finally {
      await s.stop();
    }
  });
});
