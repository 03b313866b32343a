import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import { start_server, temp_dir } from '../testing/server.mjs';

const HEX64 = /^[0-9a-f]{64}$/;

describe('the coding-agent bridge', () => {
  it('starts off, makes a fresh token each time it is switched on, forgets it when off, and is off again after a restart', async () => {
    const dir = temp_dir();
    let s = await start_server({ dir });
    const tokens = [];
    try {
      const off = { on: false, command: 'tovrin-mcp', args: [], url: s.base, token: null };
      assert.deepEqual((await s.json('GET', '/api/developer/bridge')).body, off);

      const on = await s.json('PUT', '/api/developer/bridge', { on: true });
      assert.equal(on.status, 200);
      assert.match(on.body.token, HEX64);
      assert.deepEqual({ ...on.body, token: null }, { ...off, on: true });
      assert.deepEqual((await s.json('GET', '/api/developer/bridge')).body, on.body);
      tokens.push(on.body.token);

      // Switching on again keeps a connection already copied working.
      assert.equal((await s.json('PUT', '/api/developer/bridge', { on: true })).body.token, on.body.token);

      assert.deepEqual((await s.json('PUT', '/api/developer/bridge', { on: false })).body, off);
      assert.deepEqual((await s.json('GET', '/api/developer/bridge')).body, off);

      const again = (await s.json('PUT', '/api/developer/bridge', { on: true })).body;
      assert.match(again.token, HEX64);
      assert.notEqual(again.token, on.body.token, 'a token switched off is never handed out again');
      tokens.push(again.token);

      await s.stop();
      s = await start_server({ dir });
      assert.deepEqual((await s.json('GET', '/api/developer/bridge')).body, { ...off, url: s.base });
    } finally {
      await s.stop();
      const written = [s.out.join('\n'), s.err.join('\n')];
      for (const name of fs.readdirSync(`${dir}/data`, { recursive: true })) {
        const file = `${dir}/data/${name}`;
        if (fs.statSync(file).isFile()) written.push(fs.readFileSync(file, 'latin1'));
      }
      for (const token of tokens) {
        assert.ok(!written.some((text) => text.includes(token)), 'the token is neither logged nor stored');
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('refuses a switch that is not true or false and changes nothing', async () => {
    const s = await start_server();
    try {
      const bad = [{}, { on: 'yes' }, { on: 1 }, { on: null }, '{"on":', '[true]'];
      for (const body of bad) {
        const res = await s.json('PUT', '/api/developer/bridge', body);
        assert.equal(res.status, 400, JSON.stringify(body));
        assert.equal(typeof res.body.error, 'string');
      }
      assert.equal((await s.json('PUT', '/api/developer/bridge', { on: 'yes' })).body.error, 'on must be true or false');
      assert.equal((await s.json('GET', '/api/developer/bridge')).body.on, false);
    } finally {
      await s.stop();
    }
  });

  it('answers only the app token; the bridge token opens neither the bridge nor the notes', async () => {
    const s = await start_server();
    try {
      const { token } = (await s.json('PUT', '/api/developer/bridge', { on: true })).body;
      const tries = [
        ['GET', '/api/developer/bridge', {}],
        ['PUT', '/api/developer/bridge', { body: { on: false } }],
        ['GET', '/api/developer/bridge', { headers: { authorization: 'Bearer wrong' } }],
        ['GET', '/api/developer/bridge', { headers: { authorization: `Bearer ${token}` } }],
        ['PUT', '/api/developer/bridge', { headers: { authorization: `Bearer ${token}` }, body: { on: false } }],
        ['GET', '/api/state', { headers: { authorization: `Bearer ${token}` } }],
        ['GET', '/api/keys', { headers: { authorization: `Bearer ${token}` } }],
      ];
      for (const [method, p, init] of tries) {
        const res = await s.request(method, p, { ...init, auth: false });
        assert.equal(res.status, 401, `${method} ${p} ${JSON.stringify(init)}`);
      }
      assert.equal((await s.json('GET', '/api/developer/bridge')).body.token, token, 'refused requests changed nothing');
    } finally {
      await s.stop();
    }
  });
});
