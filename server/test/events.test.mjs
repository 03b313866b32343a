import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { EventHub } from '../lib/events.mjs';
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
      assert.match(text, /^retry: \d+\nid: [0-9a-f]+\.\d+\n\n/);
      assert.deepEqual(events_of(text), [
        { name: 'blocks', data: { seq } },
        { name: 'derived', data: {} },
      ]);
    }
    controller.abort();
  });

  it('sends a reconnecting client the latest event of each kind it missed, by the id it names', async () => {
    const url = `${s.base}/api/events?t=${s.token}`;
    const first = new AbortController();
    const hello = await read_until(await fetch(url, { signal: first.signal }), (t) => t.includes('\n\n'));
    const last_id = /^id: (.*)$/m.exec(hello)[1];
    first.abort();

    // Two changes while it is away: it is told once, with the latest sequence.
    const ids = [ulid_like(), ulid_like()];
    for (const id of ids) {
      const op = { type: 'create', id, parent_id: null, order_key: 'a0', text: 'away', entry_id: null };
      assert.equal((await s.json('POST', '/api/ops', { ops: [op] })).status, 200);
    }
    const seq = (await s.json('GET', '/api/state')).body.seq;
    const cases = [
      ['the id it saw last', last_id, [{ name: 'blocks', data: { seq } }, { name: 'derived', data: {} }]],
      ['an id of another run of the server', 'f00d.99', [{ name: 'blocks', data: { seq } }, { name: 'derived', data: {} }]],
      ['no id: a first connection', null, []],
    ];
    for (const [label, id, expected] of cases) {
      const again = new AbortController();
      const headers = id === null ? {} : { 'last-event-id': id };
      const res = await fetch(url, { signal: again.signal, headers });
      // A keep-alive-free wait: the missed events come right after the first message, or nothing does.
      const text = await read_until(res, (t) => t.split('\n\n').length > expected.length + 1 || (expected.length === 0 && t.includes('\n\n')));
      assert.deepEqual(events_of(text).sort((a, b) => a.name.localeCompare(b.name)), expected, label);
      again.abort();
    }
    // What the page then asks for holds both changes.
    const changes = (await s.json('GET', `/api/blocks/since/${seq - 2}`)).body;
    assert.deepEqual(changes.blocks.map((b) => b.id).sort(), ids.sort());
  });
});

// The hub on a real socket, with small limits: a client that stops reading is closed once its queue would
// pass the bound, and lets go of it; the others go on; the number of streams is capped.
describe('event hub back-pressure', () => {
  async function hub_server(options) {
    const hub = new EventHub(options);
    const server = http.createServer((req, res) => hub.open(req, res, {}));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const port = server.address().port;
    // A client that reads its first message and then stops reading.
    const stalled = () =>
      new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => socket.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
        socket.once('data', () => {
          socket.pause();
          resolve(socket);
        });
      });
    const reading = async () => {
      const controller = new AbortController();
      const res = await fetch(`http://127.0.0.1:${port}/`, { signal: controller.signal });
      return { res, controller };
    };
    return {
      hub,
      stalled,
      reading,
      close: () => new Promise((resolve) => { hub.close(); server.closeAllConnections(); server.close(resolve); }),
    };
  }

  it('closes a client that stopped reading, frees its queue, and keeps serving the others', async () => {
    const h = await hub_server({ max_queued: 64 * 1024 });
    try {
      const stuck = await h.stalled();
      const closed = new Promise((resolve) => stuck.once('close', resolve));
      stuck.on('error', () => {});
      const { res, controller } = await h.reading();
      while (h.hub.clients.size < 2) await new Promise((resolve) => setImmediate(resolve));
      // Far more than the socket buffers and the bound hold together: 600 events of 16 kB.
      const pad = 'x'.repeat(16 * 1024);
      let got = 0;
      const reader = res.body.getReader();
      for (let i = 1; i <= 600; i += 1) {
        h.hub.emit('blocks', { seq: i, pad });
        // The reading client keeps up, as a page does.
        while (got < i * pad.length) got += (await reader.read()).value.length;
      }
      assert.equal(h.hub.clients.size, 1, 'only the reading client is left');
      // The client finds its stream closed once it reads again (a paused socket sees no end).
      stuck.resume();
      await closed;
      const [left] = h.hub.clients.keys();
      assert.ok(left.writableLength <= 64 * 1024);
      controller.abort();
    } finally {
      await h.close();
    }
  });

  // Fills the socket buffers of the stalled stream, the one opened first, until the hub holds bytes for it, while
  // `reader` keeps up as a page does.
  async function until_behind(h, reader) {
    const pad = 'y'.repeat(16 * 1024);
    const [stalled] = h.hub.clients.keys();
    while (stalled.writableLength === 0) {
      h.hub.emit('derived', { pad });
      let got = 0;
      while (got < pad.length) got += (await reader.read()).value.length;
    }
  }

  it('never refuses a stream: one that fell behind makes room, else the stream open longest', async () => {
    const h = await hub_server({ max_clients: 2, max_queued: 64 * 1024 * 1024 });
    try {
      const one = await h.reading();
      const two = await h.reading();
      const three = await h.reading();
      assert.equal(three.res.status, 200, 'every stream reads: the oldest gives way');
      assert.equal(h.hub.clients.size, 2);
      const one_reader = one.res.body.getReader();
      // A closed stream ends, or breaks off, for its reader.
      while (!(await one_reader.read().catch(() => ({ done: true }))).done);
      h.hub.emit('status', {});
      for (const stream of [two, three]) assert.ok((await read_until(stream.res, (t) => t.includes('event: status'))).length > 0);
      two.controller.abort();
      three.controller.abort();
      while (h.hub.clients.size > 0) await new Promise((resolve) => setImmediate(resolve));

      const behind = await h.stalled();
      const closed = new Promise((resolve) => behind.once('close', resolve));
      behind.on('error', () => {});
      const other = await h.reading();
      await until_behind(h, other.res.body.getReader());
      const third = await h.reading();
      assert.equal(third.res.status, 200);
      assert.equal(h.hub.clients.size, 2);
      behind.resume();
      await closed;
      other.controller.abort();
      third.controller.abort();
    } finally {
      await h.close();
    }
  });

  it('closes a stream that has been behind for the bound though its queue is small', async () => {
    const h = await hub_server({ max_behind_ms: 300, max_queued: 64 * 1024 * 1024 });
    try {
      const stuck = await h.stalled();
      const closed = new Promise((resolve) => stuck.once('close', resolve));
      stuck.on('error', () => {});
      const { res, controller } = await h.reading();
      const reader = res.body.getReader();
      await until_behind(h, reader);
      const behind_at = Date.now();
      // The reading client gets keep-alive sized events meanwhile and stays.
      while (h.hub.clients.size > 1) {
        h.hub.emit('status', {});
        await reader.read();
        await new Promise((resolve) => setTimeout(resolve, 20));
        assert.ok(Date.now() - behind_at < 5000, 'the stream that stopped reading is still open');
      }
      stuck.resume();
      await closed;
      controller.abort();
    } finally {
      await h.close();
    }
  });
});

// An attacker holding the app token opens more streams than there are slots and never reads them: the page's
// stream still opens and gets its events.
describe('event streams under a flood of streams that never read', () => {
  it('still opens the page\'s streams after 40 streams that never read, and keeps both', async () => {
    const s = await start_server();
    const sockets = [];
    try {
      for (let i = 0; i < 40; i += 1) {
        const socket = await new Promise((resolve, reject) => {
          const c = net.connect(s.port, '127.0.0.1', () =>
            c.write(`GET /api/events?t=${s.token} HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\n\r\n`),
          );
          c.on('error', () => {});
          c.once('data', () => {
            c.pause();
            resolve(c);
          });
          c.once('close', () => reject(new Error('the flood stream was closed before it opened')));
        });
        sockets.push(socket);
      }
      // The page opens its two streams (its own and its data hooks'), one after the other.
      const controller = new AbortController();
      const page = [];
      for (let i = 0; i < 2; i += 1) {
        const res = await fetch(`${s.base}/api/events?t=${s.token}`, {
          signal: controller.signal,
          headers: { origin: 'tovrin-app://localhost' },
        });
        assert.equal(res.status, 200);
        page.push(res);
      }
      const id = ulid_like();
      const create = { type: 'create', id, parent_id: null, order_key: 'a0', text: 'still here', entry_id: null };
      assert.equal((await s.json('POST', '/api/ops', { ops: [create] })).status, 200);
      for (const res of page) {
        const text = await read_until(res, (t) => t.includes('event: blocks'));
        assert.equal(events_of(text)[0].name, 'blocks');
      }
      controller.abort();
    } finally {
      for (const socket of sockets) socket.destroy();
      await s.stop();
    }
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
