import assert from 'node:assert/strict';
import http from 'node:http';
import { it } from 'node:test';
import { NestingScan, nesting_beyond, send_json_parts } from '../lib/http.mjs';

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

it('follows the nesting of a body however its pieces are cut', () => {
  const cases = [
    // [text, where the nesting first passes 3 levels, or -1]
    ['[[[]]]', -1],
    ['[[[[]]]]', 3],
    ['{"a":[{"b":[1]}]}', 11],
    // An escaped backslash does not escape the quote after it; an escaped quote does not end the text.
    ['["[[[[", "\\\\", [[]]]', -1],
    ['["\\"[[[[", [[[[]]]]]', 13],
    ['{"k\\\\":[[[0]]]}', 9],
  ];
  for (const [text, beyond] of cases) {
    assert.equal(nesting_beyond(text, 3), beyond, text);
    // Fed in two pieces, cut at every place: a backslash or quote at the end of a piece still counts.
    for (let cut = 0; cut <= text.length; cut += 1) {
      const scan = new NestingScan(3);
      const first = scan.feed(text.slice(0, cut));
      const found = first !== -1 ? first : scan.feed(text.slice(cut));
      assert.equal(found, beyond, `${text} cut at ${cut}`);
    }
  }
});
