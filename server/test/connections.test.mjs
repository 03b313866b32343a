// Connections kept open between requests. A client counts a kept connection's idle time from when it has read the
// last answer, which on a busy machine comes well after the server handed that answer to the socket; it may send its
// next request on it until the time the answers advertise ("Keep-Alive: timeout=N") has passed by its own count.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import { it } from 'node:test';
import { start_server, ulid_like } from '../testing/server.mjs';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

it('answers a request on a kept connection until the advertised time has passed since a busy client read the last answer', async () => {
  const s = await start_server();
  try {
    const socket = net.connect(s.port, '127.0.0.1');
    await once(socket, 'connect');
    let text = '';
    let closed = false;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      text += chunk;
    });
    socket.on('close', () => {
      closed = true;
    });
    socket.on('error', () => {});
    const request = (method, path, body = '') =>
      `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\nAuthorization: Bearer ${s.token}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
    socket.write(request('GET', '/api/info'));
    // The client is busy for a while after the answer came, then reads it: its idle time starts now.
    await pause(2500);
    assert.match(text, /^HTTP\/1\.1 200 /);
    const advertised = Number(/\r\nKeep-Alive: timeout=(\d+)/i.exec(text)?.[1]) * 1000;
    assert.ok(advertised > 0, text.split('\r\n\r\n')[0]);
    await pause(advertised - 500);
    const id = ulid_like();
    const ops = JSON.stringify({ ops: [{ type: 'create', id, parent_id: null, order_key: 'a0', text: 'sent late', entry_id: null }] });
    const first = text.length;
    socket.write(request('POST', '/api/ops', ops));
    const end = Date.now() + 30_000;
    while (!closed && !/\r\n\r\n/.test(text.slice(first)) && Date.now() < end) await pause(20);
    assert.match(text.slice(first), /^HTTP\/1\.1 200 /, closed ? 'the server closed the connection' : 'no answer');
    socket.destroy();
    const since = (await s.json('GET', '/api/blocks/since/0')).body;
    assert.equal(since.blocks.find((b) => b.id === id)?.text, 'sent late');
  } finally {
    await s.stop();
  }
});
