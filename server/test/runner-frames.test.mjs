// The frames the server and a plugin runner speak: a 4-byte length and that much JSON, however the pipe cuts them.
import assert from 'node:assert/strict';
import { it } from 'node:test';
import { FrameReader, encode_frame } from '../lib/plugins/runner.mjs';

it('reads back every frame written, however the stream is cut into chunks', () => {
  const values = [{ type: 'host', id: 1, call: 'writes.setValue', args: ['b1', 'you.x/y', 'é ✓ 𝄞'] }, {}, { type: 'done', id: 2, text: 'x'.repeat(300) }, 'last'];
  const stream = Buffer.concat(values.map(encode_frame));
  for (const size of [1, 2, 3, 5, 7, 64, stream.length]) {
    const reader = new FrameReader();
    const got = [];
    for (let at = 0; at < stream.length; at += size) got.push(...reader.push(stream.subarray(at, at + size)));
    assert.deepEqual(got, values, `chunks of ${size} bytes`);
    assert.equal(reader.size, 0);
  }
  // Cut in two at every place, across lengths and multi-byte characters.
  for (let cut = 0; cut <= stream.length; cut += 1) {
    const reader = new FrameReader();
    assert.deepEqual([...reader.push(stream.subarray(0, cut)), ...reader.push(stream.subarray(cut))], values, `cut at ${cut}`);
  }
});

it('refuses a frame that announces more than a frame may hold', () => {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(64 * 1024 * 1024 + 1);
  assert.throws(() => new FrameReader().push(head), /frame of 67108865 bytes/);
});
