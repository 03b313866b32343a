import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { start_server, temp_dir } from '../testing/server.mjs';

const weather = { id: 'you.weather', name: 'Weather', asks: { read: { all: true }, net: [{ host: 'api.weather.test', why: 'Forecasts' }, { host: 'maps.weather.test', why: 'Maps' }] } };
const other = { id: 'you.other', name: 'Other', asks: { net: [{ host: 'api.weather.test', why: 'Also forecasts' }] } };

describe('network and activity', () => {
  it('lists each plugin host with its traffic, keeps blocks and pauses over a restart, and refuses bad input', async () => {
    const dir = temp_dir();
    let s = await start_server({ dir, env: { K3LTO_TEST_MODE: '1' } });
    try {
      const now = Date.now();
      await s.json('POST', '/api/test/fixture', {
        plugins: [weather, other],
        requests: [
          { plugin: 'you.weather', host: 'api.weather.test', status: 200, bytes_out: 120, at: now - 3000 },
          { plugin: 'you.weather', host: 'api.weather.test', status: 200, bytes_out: 80, at: now - 2000 },
          { plugin: 'you.weather', host: 'evil.test', code: 'not-granted', at: now - 1000 },
          { plugin: 'you.other', host: 'api.weather.test', status: 200, at: now - 40 * 24 * 3600 * 1000 },
        ],
      });
      const view = (await s.json('GET', '/api/network')).body;
      assert.deepEqual(
        view.plugins.map((r) => [r.plugin, r.host, r.why, r.blocked, r.last30]),
        [
          ['you.weather', 'api.weather.test', 'Forecasts', null, { requests: 2, bytesOut: 200, refused: 0 }],
          ['you.weather', 'maps.weather.test', 'Maps', null, { requests: 0, bytesOut: 0, refused: 0 }],
          ['you.other', 'api.weather.test', 'Also forecasts', null, { requests: 0, bytesOut: 0, refused: 0 }],
        ],
      );
      assert.deepEqual(view.refused.map((r) => [r.plugin, r.host, r.reason]), [['you.weather', 'evil.test', 'not-granted']]);
      assert.ok(view.rules.length > 0);

      const blocked = await s.json('POST', '/api/network/block', { host: ' API.weather.test ', plugin: 'you.weather', where: 'space', blocked: true });
      assert.deepEqual(blocked.body.plugins.map((r) => r.blocked), [{ where: 'space', plugin: 'you.weather' }, null, null]);
      await s.json('POST', '/api/network/block', { host: 'maps.weather.test', plugin: null, where: 'device', blocked: true });
      await s.json('POST', '/api/network/pause', { plugin: 'you.other', where: 'space', paused: true });
      for (const [p, body] of [
        ['/api/network/block', { host: 'a b', plugin: null, where: 'space', blocked: true }],
        ['/api/network/block', { host: 'ok.test', plugin: null, where: 'everywhere', blocked: true }],
        ['/api/network/block', { host: 'ok.test', plugin: null, where: 'space', blocked: 'yes' }],
        ['/api/network/pause', { plugin: 'you.other', where: 'device', paused: true }],
        ['/api/network/pause', { plugin: '', where: 'space', paused: true }],
      ]) {
        assert.equal((await s.json('POST', p, body)).status, 400, JSON.stringify(body));
      }
      await s.stop();
      s = await start_server({ dir, env: { K3LTO_TEST_MODE: '1' } });
      const kept = (await s.json('GET', '/api/network')).body;
      assert.deepEqual(kept.plugins.map((r) => r.blocked), [{ where: 'space', plugin: 'you.weather' }, { where: 'device', plugin: null }, null]);
      assert.deepEqual(kept.blocks, [
        { host: 'api.weather.test', plugin: 'you.weather', where: 'space' },
        { host: 'maps.weather.test', plugin: null, where: 'device' },
      ]);
      assert.deepEqual(kept.paused, [{ plugin: 'you.other', where: 'space' }]);
      const unblocked = await s.json('POST', '/api/network/block', { host: 'api.weather.test', plugin: 'you.weather', where: 'space', blocked: false });
      assert.equal(unblocked.body.plugins[0].blocked, null);

      // Activity: the last 30 days, newest first, the first request to a host as first contact; the grants.
      const activity = (await s.json('GET', '/api/activity')).body;
      assert.deepEqual(
        activity.rows.map((r) => [r.kind, r.plugin, r.what, r.proof]),
        [
          ['refused', 'you.weather', 'Tried evil.test', 'recorded-here'],
          ['sent', 'you.weather', 'GET api.weather.test', 'recorded-here'],
          ['first-contact', 'you.weather', 'First contact with api.weather.test (GET)', 'recorded-here'],
        ],
      );
      assert.equal(activity.proof['recorded-here'].label, 'Recorded here');
      assert.deepEqual(activity.grants.find((g) => g.plugin === 'you.weather').fields, [
        { field: 'read', shown: 'Every note' },
        { field: 'net', shown: 'api.weather.test, maps.weather.test' },
      ]);
    } finally {
      await s.stop();
      (await import('node:fs')).rmSync(dir, { recursive: true, force: true });
    }
  });
});
