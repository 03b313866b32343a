import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server, ulid_like } from '../testing/server.mjs';

// Reads server-sent events from a fetch body until `want` returns true for the collected text.
async function read_until(res, want, timeout_ms = 5000) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  const deadline = Date.now() + timeout_ms;
  while (!want(text)) {
    if (Date.now() > deadline) throw new Error(`no matching event in: ${text}`);
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
  }
  reader.releaseLock();
  return text;
}

function events_of(text) {
  return text
    .split('\n\n')
    .filter((chunk) => chunk.includes('event: '))
    .map((chunk) => {
      const name = /^event: (.*)$/m.exec(chunk)[1];
      const data = /^data: (.*)$/m.exec(chunk)[1];
      return { name, data: JSON.parse(data) };
    });
}

describe('event stream', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('sends a retry value, then blocks and derived after every accepted change to every client', async () => {
    const controller = new AbortController();
    const url = `${s.base}/api/events?t=${s.token}`;
    const [one, two] = await Promise.all([
      fetch(url, { signal: controller.signal, headers: { origin: 'tovrin-app://localhost' } }),
      fetch(url, { signal: controller.signal }),
    ]);
    assert.equal(one.headers.get('access-control-allow-origin'), 'tovrin-app://localhost');
    const id = ulid_like();
    const create = { type: 'create', id, parent_id: null, order_key: 'a0', text: 'hi', entry_id: null };
    // A refused batch announces nothing; the accepted one does.
    assert.equal((await s.json('POST', '/api/ops', { ops: [{ type: 'delete', id: 'NOPE' }] })).status, 404);
    assert.equal((await s.json('POST', '/api/ops', { ops: [create] })).status, 200);
    const seq = (await s.json('GET', '/api/state')).body.seq;
    for (const res of [one, two]) {
      const text = await read_until(res, (t) => t.includes('event: derived'));
      assert.match(text, /^retry: \d+\n\n/);
      assert.deepEqual(events_of(text), [
        { name: 'blocks', data: { seq } },
        { name: 'derived', data: {} },
      ]);
    }
    controller.abort();
  });
});

describe('event stream and facts', () => {
  it('announces derived after a fact is set, and nothing after a refused one', async () => {
    const s = await start_server();
    try {
      const id = ulid_like();
      const create = { type: 'create', id, parent_id: null, order_key: 'a0', text: 'due soon', entry_id: null };
      assert.equal((await s.json('POST', '/api/ops', { ops: [create] })).status, 200);
      const controller = new AbortController();
      const res = await fetch(`${s.base}/api/events?t=${s.token}`, { signal: controller.signal });
      await read_until(res, (t) => t.startsWith('retry:'));
      assert.equal((await s.json('POST', '/api/facts', { entity: id, attribute: 'core/due', value: 'soon' })).status, 400);
      assert.equal((await s.json('POST', '/api/facts', { entity: id, attribute: 'core/due', value: '2030-01-02' })).status, 200);
      const text = await read_until(res, (t) => t.includes('event: derived'));
      assert.deepEqual(events_of(text), [{ name: 'derived', data: {} }]);
      controller.abort();
    } finally {
      await s.stop();
    }
  });
});
