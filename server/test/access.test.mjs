import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { SERVER, start_server, temp_dir } from '../testing/server.mjs';

describe('start-up', () => {
  it('announces its port with the ready line, creates its data folder and answers on 127.0.0.1', async () => {
    const s = await start_server();
    try {
      const ready = s.out.find((l) => l.startsWith('@@tovrin:ready '));
      assert.match(ready, /^@@tovrin:ready \{"port":\d+\}$/);
      assert.ok(s.port > 0 && s.port < 65536);
      assert.ok(fs.statSync(path.join(s.dir, 'data')).isDirectory());
      assert.ok(fs.statSync(path.join(s.dir, 'data', 'k3lto.db')).isFile());
      const res = await s.request('GET', '/api/state');
      assert.equal(res.status, 200);
    } finally {
      await s.stop();
    }
  });

  it('refuses to start without a token or with a bad port', () => {
    for (const env of [{ K3LTO_APP_TOKEN: '' }, { K3LTO_APP_TOKEN: 'a'.repeat(64), K3LTO_PORT: 'http' }]) {
      const dir = temp_dir();
      const run = spawnSync(process.execPath, [SERVER], {
        cwd: dir,
        env: { PATH: process.env.PATH, K3LTO_DATA: path.join(dir, 'data'), ...env },
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.notEqual(run.status, 0);
      assert.doesNotMatch(run.stdout, /@@tovrin:ready/);
      assert.match(run.stderr, /cannot start/);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('access', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('answers 401 to every request without the right bearer token', async () => {
    const cases = [
      ['no header', {}],
      ['wrong token', { authorization: `Bearer ${'0'.repeat(64)}` }],
      ['token with a suffix', { authorization: `Bearer ${s.token}x` }],
      ['token cut short', { authorization: `Bearer ${s.token.slice(0, 63)}` }],
      ['another scheme', { authorization: `Basic ${s.token}` }],
      ['lower-case scheme and extra space', { authorization: `bearer  ${s.token}` }],
    ];
    for (const [label, headers] of cases) {
      for (const p of ['/api/state', '/api/nowhere', '/']) {
        const res = await s.request('GET', p, { headers, auth: false });
        assert.equal(res.status, 401, `${label} ${p}`);
        assert.deepEqual(Object.keys(await res.json()), ['error']);
      }
    }
    const post = await s.request('POST', '/api/ops', { body: { ops: [] }, auth: false });
    assert.equal(post.status, 401);
  });

  it('takes the token in the query only for the event stream and raw files', async () => {
    const t = encodeURIComponent(s.token);
    const state = await fetch(`${s.base}/api/state?t=${t}`);
    assert.equal(state.status, 401);
    const wrong = await fetch(`${s.base}/api/events?t=${'f'.repeat(64)}`);
    assert.equal(wrong.status, 401);
    const controller = new AbortController();
    const events = await fetch(`${s.base}/api/events?t=${t}`, { signal: controller.signal });
    assert.equal(events.status, 200);
    assert.match(events.headers.get('content-type'), /^text\/event-stream/);
    controller.abort();
    const raw = await fetch(`${s.base}/api/files/f_nothing/raw?t=${t}`);
    assert.equal(raw.status, 404);
  });

  it('answers preflights of the app origin and loopback origins only, never with a wildcard', async () => {
    const allowed = ['tovrin-app://localhost', 'http://127.0.0.1:5173', 'http://localhost:4173', 'http://[::1]:8080'];
    for (const origin of allowed) {
      const res = await fetch(`${s.base}/api/ops`, {
        method: 'OPTIONS',
        headers: {
          origin,
          'access-control-request-method': 'POST',
          'access-control-request-headers': 'authorization, content-type',
        },
      });
      assert.equal(res.status, 204, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), origin);
      assert.match(res.headers.get('access-control-allow-headers'), /authorization/);
      assert.match(res.headers.get('access-control-allow-methods'), /POST/);
      const get = await s.request('GET', '/api/state', { headers: { origin } });
      assert.equal(get.status, 200);
      assert.equal(get.headers.get('access-control-allow-origin'), origin);
    }
    const refused = [
      'https://evil.example',
      'null',
      'http://127.0.0.1.evil.example',
      'tovrin-app://localhost.evil',
      'https://127.0.0.1:5173',
      'tovrin://localhost',
    ];
    for (const origin of refused) {
      const pre = await fetch(`${s.base}/api/state`, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'GET' },
      });
      assert.equal(pre.status, 403, origin);
      assert.equal(pre.headers.get('access-control-allow-origin'), null);
      const get = await s.request('GET', '/api/state', { headers: { origin } });
      assert.equal(get.status, 403, origin);
      assert.equal(get.headers.get('access-control-allow-origin'), null);
    }
  });

  it('never writes the token to its output', async () => {
    await s.request('GET', `/api/state?t=${s.token}`, { auth: false });
    await s.request('GET', '/api/state');
    await new Promise((resolve) => setTimeout(resolve, 100));
    const all = [...s.out, ...s.err].join('\n');
    assert.ok(all.includes('GET /api/state 401'), 'request lines are logged');
    assert.ok(!all.includes(s.token));
  });
});
