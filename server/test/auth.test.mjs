import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import Database from 'better-sqlite3';
import { start_server } from '../testing/server.mjs';

function completions(s) {
  const db = new Database(path.join(s.dir, 'data', 'k3lto.db'), { readonly: true });
  try {
    return db.prepare('SELECT code, state FROM sign_in_completions ORDER BY id').all();
  } finally {
    db.close();
  }
}

describe('sign-in completion', () => {
  it('records the code and state the desktop program posts, text or null, and refuses a sign-in it never started', async () => {
    const s = await start_server();
    try {
      for (const body of [{ code: 'c1', state: 's 1' }, { code: 'c2', state: null }, {}]) {
        const res = await s.json('POST', '/auth/complete', body);
        assert.equal(res.status, 400, JSON.stringify(body));
      }
      assert.equal((await s.json('GET', '/api/account')).body.signedIn, false);
      assert.deepEqual(completions(s), [
        { code: 'c1', state: 's 1' },
        { code: 'c2', state: null },
        { code: null, state: null },
      ]);
    } finally {
      await s.stop();
    }
  });

  it('refuses bad bodies and requests without the token, recording nothing', async () => {
    const s = await start_server();
    try {
      for (const body of ['[1]', 'nope', JSON.stringify({ code: 5 }), JSON.stringify({ state: 'x'.repeat(4097) })]) {
        const res = await s.request('POST', '/auth/complete', { body, headers: { 'content-type': 'application/json' } });
        assert.equal(res.status, 400, body.slice(0, 20));
      }
      const anonymous = await s.request('POST', '/auth/complete', { body: { code: 'c' }, auth: false });
      assert.equal(anonymous.status, 401);
      assert.deepEqual(completions(s), []);
    } finally {
      await s.stop();
    }
  });
});
