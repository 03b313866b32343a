import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

describe('AI settings', () => {
  it('say what runs where: no model here, the space has AI off, and the Tinfoil key as the broker has it', async () => {
    const s = await start_server({
      env: { K3LTO_SECRET_BROKER: 'stdio' },
      snapshot: { complete: true, legacy: {}, secrets: { 'ai:tinfoil': 'tf-key-0123456789' }, v: 2 },
    });
    try {
      let settings;
      for (let i = 0; i < 50; i += 1) {
        settings = (await s.json('GET', '/api/ai/settings')).body;
        if (settings.keys.tinfoil) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.equal(settings.keys.tinfoil, true);
      assert.equal(settings.running, null);
      assert.deepEqual(settings.space, { kind: 'off', reason: null });
      assert.deepEqual(
        settings.capabilities.map((c) => [c.name, c.route]),
        ['write', 'decide', 'embed', 'transcribe', 'see', 'find-personal'].map((name) => [name, null]),
      );
      assert.ok(settings.capabilities.every((c) => typeof c.missing.reason === 'string' && c.missing.reason !== ''));
      assert.equal(settings.local.supported, false);
      assert.deepEqual(settings.tinfoil.tovrin, { verified: null, enclave: null });
    } finally {
      await s.stop();
    }
  });
});
