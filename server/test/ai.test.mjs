import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { start_server, temp_dir } from '../testing/server.mjs';

// Collects the `localModels` events of the server's event stream until `done(statuses)` holds.
async function local_model_events(s, done, timeout_ms = 30000) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout_ms);
  const res = await fetch(`${s.base}/api/events?t=${s.token}`, { signal: controller.signal });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const statuses = [];
  let text = '';
  try {
    while (!done(statuses)) {
      const { value } = await reader.read();
      text += decoder.decode(value, { stream: true });
      const chunks = text.split('\n\n');
      text = chunks.pop();
      for (const chunk of chunks) {
        if (/^event: localModels$/m.test(chunk)) statuses.push(JSON.parse(/^data: (.*)$/m.exec(chunk)[1]).status);
      }
    }
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
  return statuses;
}

// Every file of the server's data folder, as text, so that a test can say a secret is in none of them.
function data_text(s) {
  const dir = path.join(s.dir, 'data');
  return fs.readdirSync(dir, { recursive: true })
    .map((f) => path.join(dir, f))
    .filter((f) => fs.statSync(f).isFile())
    .map((f) => fs.readFileSync(f).toString('latin1'))
    .join('\n');
}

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
      assert.equal(settings.local.supported, true);
      assert.equal(settings.local.server, null);
      assert.deepEqual(settings.tinfoil.tovrin, { verified: null, enclave: null });
    } finally {
      await s.stop();
    }
  });
});

describe('AI keys', () => {
  it('keep a saved key out of every answer, the log and SQLite: only its hint shows', async () => {
    const s = await start_server();
    const key = 'sk-ant-api03-SECRETvalue-7c1e';
    try {
      const saved = await s.json('PUT', '/api/ai/keys', { name: 'anthropic', key: `  ${key}\n` });
      assert.equal(saved.status, 200);
      assert.deepEqual(saved.body.anthropic, { set: true, hint: '7c1e', source: 'saved', origin: saved.body.anthropic.origin, onlyHere: null, exposedTo: [] });
      assert.equal(typeof saved.body.anthropic.origin?.name, 'string');
      assert.equal(saved.body.tinfoil.set, false);
      const answers = [saved.body, (await s.json('GET', '/api/ai/keys')).body, (await s.json('GET', '/api/ai/settings')).body];
      for (const answer of answers) assert.ok(!JSON.stringify(answer).includes('SECRETvalue'));
      assert.ok(!data_text(s).includes('SECRETvalue'));
      assert.ok(!s.out.join('\n').includes('SECRETvalue'));

      // A key not kept in sync has no "only here" or "keep" to change; bad input is refused.
      for (const [method, p, body, status] of [
        ['PUT', '/api/ai/keys', { name: 'openai', key: 'x'.repeat(20) }, 400],
        ['PUT', '/api/ai/keys', { name: 'jev', key: '   ' }, 400],
        ['PUT', '/api/ai/keys', { name: 'jev', key: 'abc\u0001defghijklmn' }, 400],
        ['PUT', '/api/ai/keys/local', { name: 'jev', onlyHere: true }, 404],
        ['PUT', '/api/ai/keys/local', { name: 'anthropic', onlyHere: 'yes' }, 400],
        ['POST', '/api/ai/keys/keep', { name: 'tinfoil' }, 404],
      ]) {
        assert.equal((await s.json(method, p, body)).status, status, `${method} ${p} ${JSON.stringify(body)}`);
      }
      const removed = await s.json('PUT', '/api/ai/keys', { name: 'anthropic', key: null });
      assert.deepEqual(removed.body.anthropic, { set: false, hint: null, source: null, origin: null, onlyHere: null, exposedTo: [] });
    } finally {
      await s.stop();
    }
  });

  it('save the device settings: help, the own server address (checked) and its model', async () => {
    const s = await start_server();
    try {
      const put = await s.json('PUT', '/api/ai/settings', { help: 'changed-here', localUrl: 'http://127.0.0.1:1234/', models: { local: ' qwen ' } });
      assert.equal(put.status, 200);
      assert.equal(put.body.device.help, 'changed-here');
      assert.deepEqual(put.body.prefs, { localUrl: 'http://127.0.0.1:1234', models: { local: 'qwen' } });
      for (const body of [{ help: 'always' }, { localUrl: 'file:///etc/passwd' }, { localUrl: 'http://me:pw@127.0.0.1:1234' }, { models: { local: 7 } }]) {
        assert.equal((await s.json('PUT', '/api/ai/settings', body)).status, 400, JSON.stringify(body));
      }
      const cleared = await s.json('PUT', '/api/ai/settings', { localUrl: '' });
      assert.equal(cleared.body.prefs.localUrl, null);
      assert.equal(cleared.body.device.help, 'changed-here');
    } finally {
      await s.stop();
    }
  });
});

describe('local models', () => {
  it('download with progress, start, stop, stay downloaded over a restart, and leave when removed', async () => {
    const s = await start_server({ dir: temp_dir() });
    let again;
    try {
      const before = (await s.json('GET', '/api/ai/local/models')).body;
      assert.equal(before.status.phase, 'notInstalled');
      const writer = before.catalog.models.find((m) => m.role === 'writer' && m.default);
      const decider = before.catalog.models.find((m) => m.role === 'decider');
      const events = local_model_events(s, (list) => list.at(-1)?.phase === 'running');
      const started = await s.json('POST', '/api/ai/local/models/install', { writer: writer.id, decider: decider.id });
      assert.equal(started.body.status.phase, 'downloading');
      const statuses = await events;
      const downloads = statuses.filter((st) => st.phase === 'downloading').map((st) => st.download);
      const total = writer.size + decider.size + before.catalog.runtime.size;
      assert.ok(downloads.length > 3);
      assert.ok(downloads.every((d) => d.size === total && d.bytesPerSecond > 0));
      assert.ok(downloads.every((d, i) => i === 0 || d.done >= downloads[i - 1].done));
      assert.equal(downloads.at(-1).done, total);
      assert.equal(downloads.at(-1).verifying, true);
      assert.deepEqual(statuses.slice(-2).map((st) => st.phase), ['starting', 'running']);
      const running = (await s.json('GET', '/api/ai/local/models')).body;
      assert.deepEqual(running.status.installed.models.sort(), [writer.id, decider.id].sort());
      assert.equal(running.status.installed.bytes, total);
      const settings = (await s.json('GET', '/api/ai/settings')).body;
      assert.deepEqual(settings.local.server, { write: { label: writer.label } });
      assert.deepEqual(settings.capabilities.find((c) => c.name === 'write').route, { model: writer.label, provider: 'local', privacy: 'device' });

      assert.equal((await s.json('DELETE', '/api/ai/local/models')).status, 409);
      assert.equal((await s.json('POST', '/api/ai/local/models/stop', {})).body.status.phase, 'stopped');
      assert.equal((await s.json('POST', '/api/ai/local/models/install', { writer: decider.id })).status, 400);
    } finally {
      await s.stop();
    }
    again = await start_server({ dir: s.dir });
    try {
      const kept = (await again.json('GET', '/api/ai/local/models')).body;
      assert.equal(kept.status.phase, 'stopped');
      assert.ok(kept.catalog.models.filter((m) => m.installed).length === 2);
      const gone = await again.json('DELETE', '/api/ai/local/models');
      assert.equal(gone.body.status.phase, 'notInstalled');
      assert.equal(gone.body.status.installed.bytes, 0);
    } finally {
      await again.stop();
      fs.rmSync(s.dir, { recursive: true, force: true });
    }
  });
});
