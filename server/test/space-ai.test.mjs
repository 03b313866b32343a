import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { enrol } from '../testing/account.mjs';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

const ok = async (s, method, path, body) => {
  const res = await s.json(method, path, body);
  assert.equal(res.status, 200, `${method} ${path}: ${JSON.stringify(res.body)}`);
  return res.body;
};

describe("a space's AI", () => {
  let s;
  let dir;
  let space;
  before(async () => {
    dir = temp_dir();
    s = await start_server({ dir, env: { K3LTO_TEST_MODE: '1' } });
    space = (await s.json('GET', '/api/spaces')).body.current;
  });
  after(async () => {
    await s.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('starts off, counts its notes, and keeps a change over a restart, where the status bar reads it too', async () => {
    const fresh = await ok(s, 'GET', `/api/spaces/${space}/ai`);
    assert.deepEqual(
      [fresh.kind, fresh.label, fresh.notes, fresh.space.open, fresh.settings.runsOn, fresh.settings.cloud, fresh.settings.fallback, fresh.thisComputer],
      ['off', 'Off', 0, true, 'any', 'off', 'wait', null],
    );
    const id = ulid_like();
    await ok(s, 'POST', '/api/ops', { ops: [{ type: 'create', id, parent_id: null, order_key: 'a0', text: 'Tide tables', entry_id: null }] });
    await ok(s, 'POST', '/api/ops', { ops: [{ type: 'create', id: ulid_like(), parent_id: null, order_key: 'a1', text: '', entry_id: null }] });
    assert.equal((await ok(s, 'GET', `/api/spaces/${space}/ai`)).notes, 1, 'an empty paragraph is no note');

    const changed = await ok(s, 'PUT', `/api/spaces/${space}/ai`, { models: { kind: 'tovrin' }, fallback: 'tovrin' });
    assert.deepEqual([changed.kind, changed.label, changed.settings.fallback], ['tovrin', 'Tovrin private AI', 'tovrin']);
    assert.deepEqual(changed.here, { ok: false, reason: 'This notes server runs no AI models.' });
    await s.stop();
    s = await start_server({ dir, env: { K3LTO_TEST_MODE: '1' } });
    assert.equal((await ok(s, 'GET', `/api/spaces/${space}/ai`)).kind, 'tovrin');
    assert.equal((await ok(s, 'GET', '/api/ai/settings')).space.kind, 'tovrin');
  });

  it('previews a change: the same choice, and what another one would re-read and who pays', async () => {
    await ok(s, 'PUT', `/api/spaces/${space}/ai`, { models: { kind: 'own-key', provider: 'anthropic' } });
    const cases = [
      [{ kind: 'own-key', provider: 'anthropic' }, true, 'key', 'Anthropic', 'Your Anthropic key'],
      [{ kind: 'own-key', provider: 'openrouter' }, false, 'key', 'OpenRouter', 'Your OpenRouter key'],
      [{ kind: 'tovrin' }, false, 'tovrin', null, 'Tovrin private AI'],
      [{ kind: 'off' }, false, 'none', null, 'Off'],
    ];
    for (const [models, same, payer, provider, label] of cases) {
      const p = await ok(s, 'POST', `/api/spaces/${space}/ai/preview`, { models, deviceName: 'Desk' });
      assert.deepEqual([p.same, p.estimate.payer, p.estimate.provider, p.label, p.estimate.notes], [same, payer, provider, label, 1], JSON.stringify(models));
    }
    assert.equal((await ok(s, 'GET', `/api/spaces/${space}/ai`)).kind, 'own-key', 'a preview changes nothing');
  });

  it('refuses bad changes and runs in Tovrin Compute only with Tovrin Compute on', async () => {
    const bad = [
      ['PUT', `/api/spaces/${space}/ai`, { models: { kind: 'claude' } }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { models: { kind: 'own-key' } }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { runsOn: 'somewhere' }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { runsOn: { device: '', name: 'A' } }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { fallback: 'cloud' }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { cloud: 'standing' }, 400],
      ['PUT', `/api/spaces/${space}/ai`, { models: { kind: 'computer' } }, 409],
      ['PUT', `/api/spaces/${space}/ai`, { runsOn: 'cloud-only' }, 409],
      ['GET', '/api/spaces/nowhere/ai', undefined, 404],
      ['POST', '/api/spaces/nowhere/ai/preview', { models: { kind: 'off' } }, 404],
      ['PUT', `/api/spaces/${space}/ai/plugins/no.such.plugin`, { runsOn: 'space' }, 404],
    ];
    for (const [method, p, body, status] of bad) {
      assert.equal((await s.json(method, p, body)).status, status, `${method} ${p} ${JSON.stringify(body)}`);
    }
    const both = await ok(s, 'PUT', `/api/spaces/${space}/ai`, { runsOn: 'cloud-only', cloud: 'approval' });
    assert.deepEqual([both.settings.runsOn, both.settings.cloud], ['cloud-only', 'approval']);
    assert.equal(both.here.reason, 'It runs in Tovrin Compute');
    await ok(s, 'PUT', `/api/spaces/${space}/ai`, { runsOn: 'any', cloud: 'off' });
  });

  it("keeps each plugin's placement", async () => {
    await ok(s, 'POST', '/api/test/fixture', { plugins: [{ id: 'harbour.tides', name: 'Tides', work: { kinds: ['effect'] } }] });
    const url = `/api/spaces/${space}/ai/plugins/harbour.tides`;
    let v = await ok(s, 'PUT', url, { models: { kind: 'tovrin' }, deviceName: 'Desk' });
    assert.deepEqual(v.settings.plugins['harbour.tides'], { runsOn: 'space', profile: { write: 'tinfoil:gpt-oss-120b' }, labels: { write: 'GPT-OSS 120B' } });
    v = await ok(s, 'PUT', url, { runsOn: { device: 'd1', name: 'Desk' }, effectsOn: 'cloud' });
    v = await ok(s, 'PUT', url, { models: { kind: 'space' } });
    assert.deepEqual(v.settings.plugins['harbour.tides'], { runsOn: { device: 'd1', name: 'Desk' }, effectsOn: 'cloud' });
    assert.equal((await s.json('PUT', url, { models: { kind: 'computer' } })).status, 409, 'no local models here');
    assert.equal((await s.json('PUT', url, { effectsOn: 'space' })).status, 400);
  });

  it('lists waiting effects and settles them by the answer', async () => {
    const plain = await start_server();
    try {
      assert.equal((await plain.json('POST', '/api/test/effects', { plugin: 'x' })).status, 403);
    } finally {
      await plain.stop();
    }
    assert.deepEqual(await ok(s, 'GET', `/api/spaces/${space}/effects`), { effects: [] });
    const a = (await ok(s, 'POST', '/api/test/effects', { plugin: 'harbour.tides', label: 'the booking e-mail' })).effect;
    const b = (await ok(s, 'POST', '/api/test/effects', { plugin: 'harbour.tides', label: null })).effect;
    const listed = async () => (await ok(s, 'GET', `/api/spaces/${space}/effects`)).effects;
    assert.deepEqual((await listed()).map((e) => [e.id, e.label, e.approval]), [[a.id, 'the booking e-mail', 'needed'], [b.id, null, 'needed']]);

    const again = await ok(s, 'POST', `/api/spaces/${space}/effects/${a.id}`, { answer: 'again' });
    assert.deepEqual(again.effects.map((e) => e.id), [a.id, b.id], 'an effect sent again still waits');
    assert.match(again.effects[0].error, /Not sent again/);
    assert.deepEqual((await ok(s, 'POST', `/api/spaces/${space}/effects/${a.id}`, { answer: 'happened' })).effects.map((e) => e.id), [b.id]);
    assert.equal((await s.json('POST', `/api/spaces/${space}/effects/${b.id}`, { answer: 'maybe' })).status, 400);
    assert.equal((await s.json('POST', `/api/spaces/${space}/effects/${a.id}`, { answer: 'skip' })).status, 404);
    assert.deepEqual((await ok(s, 'POST', `/api/spaces/${space}/effects/${b.id}`, { answer: 'skip' })).effects, []);
  });

  it("tells which of the account's devices are heard from, for a synced space only", async () => {
    await enrol(s, 'ada@example.com');
    const { holder } = await ok(s, 'POST', '/api/test/other-device', { action: 'enrol', name: 'Studio PC', platform: 'windows' });
    const phone = (await ok(s, 'POST', '/api/test/other-device', { action: 'enrol', name: 'Pocket', platform: 'ios' })).holder;
    assert.deepEqual((await ok(s, 'GET', `/api/spaces/${space}/ai`)).peers, [], 'a local space has no peers');
    await ok(s, 'POST', `/api/spaces/${space}/sync`, {});
    await ok(s, 'POST', '/api/test/other-device', { action: 'presence', holder, online: true });
    await ok(s, 'PUT', `/api/spaces/${space}/ai`, { models: { kind: 'tovrin' }, runsOn: { device: holder, name: 'Studio PC' } });
    const peers = (await ok(s, 'GET', `/api/spaces/${space}/ai`)).peers;
    assert.deepEqual(
      peers.map((p) => [p.id, p.kind, p.online, p.ready]),
      [
        [holder, 'computer', true, true],
        [phone, 'phone', false, false],
      ],
    );
    assert.equal(peers[1].reason, 'Not chosen to run it');
    const cloud = await ok(s, 'PUT', `/api/spaces/${space}/ai`, { cloud: 'approval' });
    assert.deepEqual(cloud.peers.at(-1), { id: 'cloud', kind: 'cloud', online: true, ready: true, reason: null });
  });
});
