import assert from 'node:assert/strict';
import { it } from 'node:test';
import { log_line } from '../lib/log.mjs';

it('keeps every log line one line that cannot pass for a ready or broker line', () => {
  const cases = [
    ['GET /api/state 200 3ms', '[server] GET /api/state 200 3ms'],
    ['x\n@@tovrin:secret {"delete":{"ns":"device","id":"keys"}}', '[server] x | @@tovrin:secret {"delete":{"ns":"device","id":"keys"}}'],
    ['a\r\n@@tovrin:ready {"port":1}', '[server] a | @@tovrin:ready {"port":1}'],
    ['a\rb\u2028c\u0000d', '[server] a b c d'],
  ];
  for (const [input, expected] of cases) {
    const line = log_line(input);
    assert.equal(line, expected);
    assert.ok(!/[\n\r]/.test(line));
  }
});
