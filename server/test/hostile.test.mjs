// The server under hostile input: deep nesting, text that is not Unicode, requests that name another host.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { start_server, ulid_like } from '../testing/server.mjs';

// A raw request, so that the Host header and the body's bytes are exactly as given.
function raw_request(s, { method = 'POST', path = '/api/ops', host = `127.0.0.1:${s.port}`, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${s.token}`, 'content-type': 'application/json' };
    if (host !== null) headers.host = host;
    // A connection of its own: one kept from an earlier request may be closed by the server as it is reused.
    const req = http.request({ host: '127.0.0.1', port: s.port, method, path, headers, setHost: false, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          // left null
        }
        resolve({ status: res.statusCode, body: json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Sends `head` and then `body` on a socket of its own and resolves with the answer's status line and body as soon as
// the server answers, while the socket stays open for more: what the server read by then is all it had.
function raw_exchange(s, head, body) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1', () => socket.write(Buffer.concat([Buffer.from(head), body])));
    let text = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer while the body was still coming; got: ${text.slice(0, 200)}`));
    }, 10_000);
    socket.on('data', (chunk) => {
      text += chunk.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const length = /content-length: (\d+)/i.exec(text);
      if (end >= 0 && length && text.length >= end + 4 + Number(length[1])) {
        clearTimeout(timer);
        socket.destroy();
        resolve({ status: Number(text.split(' ')[1]), body: JSON.parse(text.slice(end + 4)) });
      }
    });
    socket.on('error', reject);
  });
}

// Sends a whole request (`head`, then `body`, as fast as the socket takes it) and reads the answer to its end; a
// connection reset before the whole answer came rejects.
function full_exchange(s, head, body) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(s.port, '127.0.0.1', () => {
      socket.write(head);
      socket.end(body);
    });
    let bytes = Buffer.alloc(0);
    const answer = () => {
      const text = bytes.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const length = /content-length: (\d+)/i.exec(text);
      if (end < 0 || !length || bytes.length < end + 4 + Number(length[1])) return null;
      return { status: Number(text.split(' ')[1]), body: JSON.parse(bytes.subarray(end + 4, end + 4 + Number(length[1])).toString('utf8')) };
    };
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('no whole answer in 20 s'));
    }, 20_000);
    socket.on('data', (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      const got = answer();
      if (got) {
        clearTimeout(timer);
        socket.destroy();
        resolve(got);
      }
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      reject(new Error(`closed before the whole answer: ${bytes.toString('latin1').slice(0, 80)}`));
    });
  });
}

const create = (id, text) => ({ type: 'create', id, parent_id: null, order_key: 'a0', text, entry_id: null });
const ops_body = (text) => Buffer.from(`{"ops":[${text}]}`);

describe('hostile input', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('refuses bodies nested deeper than 127 levels before parsing them, and takes 127', async () => {
    const nested = (n) => `${'['.repeat(n)}${']'.repeat(n)}`;
    const cases = [
      // [label, body, status, error]
      ['10 MB of brackets', Buffer.from('['.repeat(10 * 1024 * 1024)), 400, 'body nests deeper than 127 levels'],
      ['128 levels', Buffer.from(`{"ops":${nested(127)}}`), 400, 'body nests deeper than 127 levels'],
      ['127 levels', Buffer.from(`{"ops":${nested(126)}}`), 400, 'op 0: an op must be an object'],
      ['brackets inside a text do not count', ops_body(JSON.stringify(create(ulid_like(), '['.repeat(500)))), 200, null],
      ['an escaped quote does not end the text', ops_body(JSON.stringify(create(ulid_like(), '\\"[[[[' + '{'.repeat(200)))), 200, null],
    ];
    for (const [label, body, status, error] of cases) {
      const res = await raw_request(s, { body });
      assert.equal(res.status, status, label);
      if (error) assert.equal(res.body.error, error, label);
    }
    // The server still answers.
    assert.equal((await s.json('GET', '/api/state')).status, 200);
  });

  it('refuses a large body within its first kilobytes when they show its fault, before the rest is sent', async () => {
    const declared = 32 * 1024 * 1024;
    const cases = [
      // [label, first 4 kB of the body, error]
      ['nested too deep', Buffer.from(`{"ops":${'['.repeat(4096 - 7)}`), 'body nests deeper than 127 levels'],
      ['not UTF-8', Buffer.concat([Buffer.from('{"ops":[],"x":"'), Buffer.alloc(4096 - 15, 0xff)]), 'body is not valid UTF-8'],
    ];
    for (const [label, first, error] of cases) {
      const head =
        `POST /api/ops HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${s.token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${declared}\r\n\r\n`;
      const res = await raw_exchange(s, head, first);
      assert.equal(res.status, 400, label);
      assert.equal(res.body.error, error, label);
    }
    assert.equal((await s.json('GET', '/api/state')).status, 200);
  });

  it("answers a refused body with its 400 whether or not the connection closes after it, never with a reset", async () => {
    // Refused at its first chunk, while megabytes of it are still on the way.
    const body = Buffer.from(`{"ops":${'['.repeat(4 * 1024 * 1024)}`);
    for (const connection of ['close', 'keep-alive']) {
      const head =
        `POST /api/ops HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${s.token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: ${connection}\r\n\r\n`;
      for (let round = 0; round < 12; round += 1) {
        const res = await full_exchange(s, head, body).catch((err) => ({ status: `${err.code ?? err.message}` }));
        assert.equal(res.status, 400, `Connection: ${connection}, round ${round}`);
        assert.equal(res.body.error, 'body nests deeper than 127 levels');
      }
    }
    assert.equal((await s.json('GET', '/api/state')).status, 200);
  });

  it('takes on each route only the body it needs: a small cap where bodies are small, and few objects and lists', async () => {
    const id = ulid_like();
    assert.equal((await s.json('POST', '/api/ops', { ops: [create(id, 'a note')] })).status, 200);
    const arrays = (n) => Array.from({ length: n }, () => '[0]').join(',');
    const cases = [
      // [label, path, body, status, error]
      ['2 MB of settings', '/api/facts', Buffer.from(JSON.stringify({ entity: id, attribute: 'core/due', value: 'x'.repeat(2 * 1024 * 1024) })), 413, 'body is too large'],
      ['a view of 20,000 small lists', '/api/view/run', Buffer.from(`{"spec":{"x":[${arrays(20_000)}]}}`), 413, 'body holds more than 10000 objects and lists'],
      ['edits with 20,000 small lists beside them', '/api/ops', Buffer.from(`{"ops":[],"x":[${arrays(20_000)}]}`), 413, 'body holds more than 10002 objects and lists'],
      ['a batch of 2,000 edits of 4 MB', '/api/ops', ops_body(Array.from({ length: 2000 }, () => JSON.stringify(create(ulid_like(), 'y'.repeat(2000)))).join(',')), 200, null],
    ];
    for (const [label, path, body, status, error] of cases) {
      const res = await raw_request(s, { path, body });
      assert.equal(res.status, status, label);
      if (error) assert.equal(res.body.error, error, label);
    }
  });

  it('refuses text that is not Unicode with 400 and stores nothing', async () => {
    const before_seq = (await s.json('GET', '/api/state')).body.seq;
    const id = ulid_like();
    const cases = [
      ['a lone high surrogate', ops_body(`{"type":"create","id":"${id}","parent_id":null,"order_key":"a0","text":"a\\ud800b"}`), 'body holds text that is not valid Unicode (a lone surrogate)'],
      ['a lone low surrogate in a key', Buffer.from(`{"ops":[],"\\udc00":1}`), 'body holds text that is not valid Unicode (a lone surrogate)'],
      ['a raw 0xFF byte', Buffer.concat([ops_body(`{"type":"create","id":"${id}","parent_id":null,"order_key":"a0","text":"`).subarray(0, -2), Buffer.from([0xff]), Buffer.from('"}]}')]), 'body is not valid UTF-8'],
      ['an encoded surrogate', Buffer.concat([Buffer.from(`{"ops":[{"type":"create","id":"${id}","parent_id":null,"order_key":"a0","text":"`), Buffer.from([0xed, 0xa0, 0x80]), Buffer.from('"}]}')]), 'body is not valid UTF-8'],
    ];
    for (const [label, body, error] of cases) {
      const res = await raw_request(s, { body });
      assert.equal(res.status, 400, label);
      assert.equal(res.body.error, error, label);
    }
    const state = (await s.json('GET', '/api/state')).body;
    assert.equal(state.seq, before_seq);
    assert.ok(!state.blocks.some((b) => b.id === id));

    // A pair of surrogates is one character and is kept as it was sent.
    const ok = await raw_request(s, { body: ops_body(`{"type":"create","id":"${id}","parent_id":null,"order_key":"a0","text":"\\ud83d\\ude00"}`) });
    assert.equal(ok.status, 200);
    const block = (await s.json('GET', '/api/state')).body.blocks.find((b) => b.id === id);
    assert.equal(block.text, '😀');
  });

  it('serves only requests that name the loopback and its own port, token or not', async () => {
    const cases = [
      [`127.0.0.1:${s.port}`, 200],
      [`localhost:${s.port}`, 200],
      [`LOCALHOST:${s.port}`, 200],
      [`[::1]:${s.port}`, 200],
      [`evil.example:${s.port}`, 421],
      ['evil.example', 421],
      ['127.0.0.1', 421],
      [`127.0.0.1:${s.port + 1}`, 421],
      [`127.0.0.1.evil.example:${s.port}`, 421],
      [`localhost:${s.port}@evil.example`, 421],
    ];
    for (const [host, status] of cases) {
      const res = await raw_request(s, { method: 'GET', path: '/api/state', host });
      assert.equal(res.status, status, String(host));
      if (status === 421) assert.match(res.body.error, /must name this computer/);
    }
    // No Host at all: HTTP/1.1 requires one, and Node's parser refuses the request before it reaches us.
    assert.equal((await raw_request(s, { method: 'GET', path: '/api/state', host: null })).status, 400);
  });

  it('refuses a request that names more than one host, whichever comes first', async () => {
    const own = `127.0.0.1:${s.port}`;
    for (const hosts of [[own, 'evil.example'], ['evil.example', own], [own, own]]) {
      const head =
        `GET /api/state HTTP/1.1\r\n${hosts.map((h) => `Host: ${h}\r\n`).join('')}` +
        `Authorization: Bearer ${s.token}\r\nConnection: close\r\n\r\n`;
      const res = await raw_exchange(s, head, Buffer.alloc(0));
      assert.equal(res.status, 400, hosts.join(' + '));
      assert.equal(res.body.error, 'a request must name one host', hosts.join(' + '));
    }
  });
});
