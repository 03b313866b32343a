import assert from 'node:assert/strict';
import http from 'node:http';
import { it } from 'node:test';
import { send_json_parts } from '../lib/http.mjs';

it('lets the event loop turn between the parts of a large answer, also for a reader as fast as the server', async () => {
  // Parts larger than the stream's buffer but small enough for the socket to take at once: the case where the
  // socket drains before the loop could run anything else.
  const part = Buffer.alloc(64 * 1024, 0x20);
  const turned = [];
  const server = http.createServer(async (req, res) => {
    function* parts() {
      for (let i = 0; i < 8; i += 1) {
        let ran = false;
        setImmediate(() => {
          ran = true;
        });
        yield part;
        turned.push(ran);
      }
    }
    await send_json_parts(res, '[', parts(), ']');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const res = await fetch(`http://127.0.0.1:${server.address().port}/`);
    const body = await res.text();
    assert.equal(body, `[${Array(8).fill(part.toString()).join(',')}]`);
    assert.deepEqual(turned, Array(8).fill(true));
  } finally {
    server.close();
  }
});
