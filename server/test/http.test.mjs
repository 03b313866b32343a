import assert from 'node:assert/strict';
import http from 'node:http';
import { it } from 'node:test';
import { NestingScan, Utf8Check, nesting_beyond, send_json_parts } from '../lib/http.mjs';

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
    // As UTF-8 bytes, as a body comes (all ASCII here, so the offsets are the same).
    const bytes = Buffer.from(text);
    for (let cut = 0; cut <= bytes.length; cut += 1) {
      const scan = new NestingScan(3);
      const first = scan.feed(bytes.subarray(0, cut));
      assert.equal(first !== -1 ? first : scan.feed(bytes.subarray(cut)), beyond, `${text} as bytes cut at ${cut}`);
    }
  }
  // A quote or bracket is never a byte of a longer character: a string holding them is crossed whole.
  assert.equal(new NestingScan(1).feed(Buffer.from('["é\\"[[ 𝄞 [", "✓"]')), -1);
});

it('checks UTF-8 however its pieces are cut, as a strict decoder would', () => {
  const cases = [
    ['ascii', Buffer.from('{"a":"plain"}')],
    ['two, three and four bytes', Buffer.from('é ✓ 𝄞 ü€')],
    ['cut short at the end', Buffer.from([0x61, 0xe2, 0x9c])],
    ['a lone continuation byte', Buffer.from([0x61, 0x80, 0x62])],
    ['an overlong slash', Buffer.from([0xc0, 0xaf])],
    ['a surrogate written as UTF-8', Buffer.from([0xed, 0xa0, 0x80])],
    ['past U+10FFFF', Buffer.from([0xf4, 0x90, 0x80, 0x80])],
    ['a lead byte no character begins with', Buffer.from([0x61, 0xff])],
    ['a lead byte followed by ASCII', Buffer.from([0xe2, 0x41, 0x42, 0x43])],
  ];
  const strict = (bytes) => {
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      return true;
    } catch {
      return false;
    }
  };
  for (const [name, bytes] of cases) {
    const expected = strict(bytes);
    // In three pieces, cut at every two places.
    for (let a = 0; a <= bytes.length; a += 1) {
      for (let b = a; b <= bytes.length; b += 1) {
        const check = new Utf8Check();
        const ok = [bytes.subarray(0, a), bytes.subarray(a, b), bytes.subarray(b)].every((piece) => check.feed(piece)) && check.end();
        assert.equal(ok, expected, `${name} cut at ${a} and ${b}`);
      }
    }
  }
});
