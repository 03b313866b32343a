// The plugin runner's load log as this server reads it: one signed JSON entry per line, each naming the hash of the
// line before it. `read_load_log` lists the entries whose signature holds and says where the chain first breaks.
import crypto from 'node:crypto';
import fs from 'node:fs';

// The DER head of a PKCS #8 Ed25519 private key; the 32-byte seed follows it.
const PKCS8_ED25519 = Buffer.from('302e020100300506032b657004220420', 'hex');
const HEX64 = /^[0-9a-f]{64}$/;

const sha256_hex = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

/** The public key (64 hex digits) of the runner's signing-key file, or null when it is missing or unreadable. */
export function load_log_public_key(key_path) {
  let seed;
  try {
    seed = fs.readFileSync(key_path, 'utf8').trim();
  } catch {
    return null;
  }
  if (!/^[0-9a-fA-F]{64}$/.test(seed)) return null;
  const key = crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519, Buffer.from(seed, 'hex')]), format: 'der', type: 'pkcs8' });
  return crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
}

/** The text an entry's signature covers. */
export function signed_text(e) {
  return ['tovrin-load-log/v1', e.seq, e.at, e.runtime, e.plugin, e.id, e.sigstore ?? '-', e.prev ?? '-'].join('\n');
}

function signature_holds(e) {
  if (typeof e.key !== 'string' || !HEX64.test(e.key) || typeof e.sig !== 'string') return false;
  const sig = Buffer.from(e.sig, 'base64');
  if (sig.length !== 64) return false;
  const key = crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(e.key, 'hex').toString('base64url') },
    format: 'jwk',
  });
  return crypto.verify(null, Buffer.from(signed_text(e), 'utf8'), key, sig);
}

const is_entry = (e) =>
  e !== null &&
  typeof e === 'object' &&
  !Array.isArray(e) &&
  e.v === 1 &&
  Number.isSafeInteger(e.seq) &&
  Number.isSafeInteger(e.at) &&
  typeof e.runtime === 'string' &&
  typeof e.plugin === 'string' &&
  typeof e.id === 'string' &&
  (e.sigstore === null || typeof e.sigstore === 'string') &&
  (e.prev === null || typeof e.prev === 'string');

/**
 * Checks the load-log text: every non-blank line must be an entry signed by `key` (when known; else by the key of
 * the first entry), numbered one after the other, and naming the hash of the non-blank line before it. Answers
 * `entries` (those whose signature holds, with their line numbers) and `broken` (the first line where the log does
 * not hold, or null) with `why` (null when a line was changed or dropped, which the page words itself).
 */
export function check_load_log(text, key = null) {
  const entries = [];
  let broken = null;
  let why = null;
  let seen = 0;
  let prev = null;
  let signer = key;
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  lines.forEach((raw, i) => {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line.trim() === '') return;
    seen += 1;
    const fail = (reason) => {
      if (broken === null) [broken, why] = [i + 1, reason];
    };
    let e = null;
    try {
      e = JSON.parse(line);
    } catch {
      // Not JSON: reported below.
    }
    if (!is_entry(e)) {
      fail("it isn't a load-log entry");
    } else {
      signer ??= e.key;
      if (e.key !== signer) fail('it was signed with another key');
      else if (!signature_holds(e)) fail(null);
      else entries.push({ ...e, line: i + 1 });
      if (e.seq !== seen || e.prev !== prev) fail(null);
    }
    prev = `sha256:${sha256_hex(line)}`;
  });
  return { entries, broken, why };
}

/** Reads and checks the load log at `log_path`, remembering the answer while the file stays the same. */
export function load_log_reader(log_path, key_path) {
  let last = null;
  return () => {
    let stat;
    try {
      stat = fs.statSync(log_path);
    } catch {
      return { entries: [], broken: null, why: null };
    }
    const stamp = `${stat.size} ${stat.mtimeMs} ${stat.ino}`;
    if (last?.stamp !== stamp) {
      let text;
      try {
        text = fs.readFileSync(log_path, 'utf8');
      } catch {
        return { entries: [], broken: 1, why: "it can't be read" };
      }
      last = { stamp, answer: check_load_log(text, load_log_public_key(key_path)) };
    }
    return last.answer;
  };
}
