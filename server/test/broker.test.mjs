import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

const snapshot = (secrets, complete = true) => ({ complete, legacy: {}, secrets, v: 2 });

describe('AI keys over the secret broker', () => {
  it('stores, reads back and removes a key through broker lines, showing only a hint', async () => {
    const existing = 'sk-ant-existing-key-1234';
    const s = await start_server({
      env: { K3LTO_SECRET_BROKER: 'stdio' },
      snapshot: snapshot({ 'ai:anthropic': existing, 'session:workos': 'sess' }),
    });
    try {
      // Wait until the first snapshot has been read.
      let keys;
      for (let i = 0; i < 50; i += 1) {
        keys = (await s.json('GET', '/api/ai/keys')).body;
        if (keys.anthropic.set) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.deepEqual(keys.anthropic, {
        set: true,
        hint: '1234',
        source: 'saved',
        origin: null,
        onlyHere: null,
        exposedTo: [],
      });
      assert.equal(keys.tinfoil.set, false);
      assert.deepEqual(Object.keys(keys).sort(), ['anthropic', 'jev', 'openrouter', 'tinfoil']);

      // Store: the server asks the desktop to set the secret, then to reload.
      const value = 'sk-or-new-key-abcdefgh';
      const put = s.json('PUT', '/api/ai/keys', { name: 'openrouter', key: `  ${value}  ` });
      await s.broker_wait(2);
      assert.deepEqual(s.broker_lines.slice(0, 2), [
        { set: { ns: 'ai', id: 'openrouter', value } },
        { reload: true },
      ]);
      s.send_line(snapshot({ 'ai:anthropic': existing, 'ai:openrouter': value }));
      const stored = await put;
      assert.equal(stored.status, 200);
      assert.equal(stored.body.openrouter.set, true);
      assert.equal(stored.body.openrouter.hint, 'efgh');
      assert.ok(!JSON.stringify(stored.body).includes(value));

      // A failure the desktop reports reaches the caller as an error; nothing changes.
      const refused = s.json('PUT', '/api/ai/keys', { name: 'jev', key: 'jev-key-0123456789' });
      await s.broker_wait(4);
      assert.deepEqual(s.broker_lines[2], { set: { ns: 'ai', id: 'jev', value: 'jev-key-0123456789' } });
      s.send_line({ failed: { error: 'Platform secure storage failure: Windows error code 5', id: 'jev', ns: 'ai' } });
      s.send_line(snapshot({ 'ai:anthropic': existing, 'ai:openrouter': value }));
      const failed = await refused;
      assert.equal(failed.status, 502);
      assert.equal(failed.body.error, 'Platform secure storage failure: Windows error code 5');
      assert.equal((await s.json('GET', '/api/ai/keys')).body.jev.set, false);

      // Remove.
      const removal = s.json('PUT', '/api/ai/keys', { name: 'anthropic', key: null });
      await s.broker_wait(6);
      assert.deepEqual(s.broker_lines.slice(4, 6), [{ delete: { ns: 'ai', id: 'anthropic' } }, { reload: true }]);
      s.send_line(snapshot({ 'ai:openrouter': value }));
      const removed = await removal;
      assert.equal(removed.status, 200);
      assert.equal(removed.body.anthropic.set, false);

      // Bad requests never reach the broker.
      for (const body of [{ name: 'nobody', key: 'x'.repeat(20) }, { name: 'jev', key: 5 }, { name: 'jev', key: '   ' }]) {
        assert.equal((await s.json('PUT', '/api/ai/keys', body)).status, 400);
      }
      assert.equal(s.broker_lines.length, 6);

      // No key value appears in a log line (broker lines are the only place one travels).
      const logged = s.out.filter((l) => !l.startsWith('@@tovrin:secret ')).concat(s.err).join('\n');
      for (const secret of [existing, value, 'jev-key-0123456789', 'sess']) assert.ok(!logged.includes(secret), secret);
    } finally {
      await s.stop();
    }
  });

  it('answers 503 once the desktop closed the broker', async () => {
    const s = await start_server({ env: { K3LTO_SECRET_BROKER: 'stdio' }, snapshot: snapshot({}) });
    try {
      s.child.stdin.end();
      await new Promise((r) => setTimeout(r, 100));
      const res = await s.json('PUT', '/api/ai/keys', { name: 'jev', key: 'jev-key-0123456789' });
      assert.equal(res.status, 503);
      assert.equal(s.broker_lines.length, 0);
    } finally {
      await s.stop();
    }
  });

  it('without a broker keeps keys in memory and never prints them', async () => {
    const s = await start_server();
    try {
      const res = await s.json('PUT', '/api/ai/keys', { name: 'tinfoil', key: 'tf-key-0123456789' });
      assert.equal(res.status, 200);
      assert.equal(res.body.tinfoil.hint, '6789');
      await new Promise((r) => setTimeout(r, 50));
      assert.ok(!s.out.some((l) => l.startsWith('@@tovrin:secret ') || l.includes('tf-key-0123456789')));
    } finally {
      await s.stop();
    }
  });
});
