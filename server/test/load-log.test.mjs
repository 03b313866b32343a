// The load-log check: a signed, hash-chained log holds; a changed, dropped, foreign or unreadable line is found at
// its line.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { check_load_log, load_log_public_key, signed_text } from '../lib/load_log.mjs';
import { temp_dir } from '../testing/server.mjs';

const PKCS8_ED25519 = Buffer.from('302e020100300506032b657004220420', 'hex');

// A signer that writes entries the way the runner does (keys in sorted order, compact JSON).
function signer(seed = crypto.randomBytes(32)) {
  const priv = crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519, seed]), format: 'der', type: 'pkcs8' });
  const key = crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  return {
    seed,
    key,
    line(seq, prev_line, id = 'you.reading') {
      const prev = prev_line === null ? null : `sha256:${crypto.createHash('sha256').update(prev_line).digest('hex')}`;
      const e = { at: 1_700_000_000_000 + seq, id, key, plugin: `sha256:${'b'.repeat(64)}`, prev, runtime: `sha256:${'a'.repeat(64)}`, seq, sigstore: null, v: 1 };
      e.sig = crypto.sign(null, Buffer.from(signed_text(e)), priv).toString('base64');
      const sorted = Object.fromEntries(Object.keys(e).sort().map((k) => [k, e[k]]));
      return JSON.stringify(sorted);
    },
  };
}

// Three entries chained one after the other.
function chain(s = signer(), n = 3) {
  const lines = [];
  for (let seq = 1; seq <= n; seq += 1) lines.push(s.line(seq, lines.at(-1) ?? null));
  return lines;
}

describe('the load-log check', () => {
  const me = signer();
  const good = chain(me);
  const other = signer();
  const cases = [
    ['an intact log', good.join('\n') + '\n', null, null, 3],
    ['CRLF line ends and blank lines between entries', `${good[0]}\r\n\r\n  \n${good[1]}\r\n${good[2]}`, null, null, 3],
    ['an empty log', '', null, null, 0],
    ['a changed line', [good[0], good[1].replace('you.reading', 'you.readinh'), good[2]].join('\n'), 2, null, 2],
    ['a dropped line', [good[0], good[2]].join('\n'), 2, null, 2],
    ['a line that is not an entry', [good[0], 'hello', good[2]].join('\n'), 2, "it isn't a load-log entry", 2],
    ['a line signed with another key', [good[0], other.line(2, good[0])].join('\n'), 2, 'it was signed with another key', 1],
    ['a whole log signed with another key', chain(other).join('\n'), 1, 'it was signed with another key', 0],
  ];
  for (const [what, text, broken, why, entries] of cases) {
    it(`finds ${what}`, () => {
      const got = check_load_log(text, me.key);
      assert.deepEqual([got.broken, got.why, got.entries.length], [broken, why, entries]);
    });
  }

  it('takes the first entry\'s key when the key file is gone, and reads the key file as the runner writes it', () => {
    assert.equal(check_load_log(chain(other).join('\n')).broken, null);
    const dir = temp_dir();
    try {
      const file = path.join(dir, 'load-log.key');
      fs.writeFileSync(file, `${me.seed.toString('hex').toUpperCase()}\n`);
      assert.equal(load_log_public_key(file), me.key);
      fs.writeFileSync(file, 'abc');
      assert.equal(load_log_public_key(file), null);
      assert.equal(load_log_public_key(path.join(dir, 'missing')), null);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
