// HTTP plumbing: access checks, cross-origin rules, bodies and replies.
import crypto from 'node:crypto';
import { InputError } from './store.mjs';

const APP_ORIGIN = 'tovrin-app://localhost';
const LOOPBACK_ORIGIN_RE = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;
const JSON_LIMIT = 32 * 1024 * 1024;
// The page never nests deeper; the native side's JSON reader stops at the same depth.
export const JSON_MAX_DEPTH = 127;
const LOOPBACK_HOST_RE = /^(127\.0\.0\.1|localhost|\[::1\]):(\d{1,5})$/i;

export function origin_allowed(origin) {
  return origin === APP_ORIGIN || LOOPBACK_ORIGIN_RE.test(origin);
}

// Whether the Host header names this computer's loopback and the port the request came in on. A page of
// another site that a rebinding DNS name points at 127.0.0.1 still sends its own name: refused, beside the
// token.
export function host_allowed(host, port) {
  if (typeof host !== 'string') return false;
  const match = LOOPBACK_HOST_RE.exec(host);
  return match !== null && Number(match[2]) === port;
}

// Compares the presented token with ours without leaking where they differ.
export function make_token_check(token) {
  const expected = crypto.createHash('sha256').update(token, 'utf8').digest();
  return (presented) => {
    if (typeof presented !== 'string' || presented.length === 0) return false;
    const got = crypto.createHash('sha256').update(presented, 'utf8').digest();
    return crypto.timingSafeEqual(expected, got);
  };
}

export function bearer_of(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return null;
  const match = /^Bearer ([^\s]+)$/.exec(header);
  return match ? match[1] : null;
}

export function cors_headers(origin) {
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type',
    'access-control-max-age': '600',
    vary: 'Origin',
  };
}

// JSON text made elsewhere, sent as it is.
export class RawJson {
  constructor(text) {
    this.text = text;
  }
}

export function send_json(res, status, value, extra = {}) {
  const body = value instanceof RawJson ? value.text : JSON.stringify(value);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(body),
    'cache-control': 'no-store',
    ...extra,
  });
  res.end(body);
}

// Sends `head`, each of `parts` (text or bytes, from an iterable or an async one) as it comes with a comma between
// two, then `tail` as one JSON answer of 200: a large answer neither holds up other requests while it is made nor
// piles up unsent in memory. Stops reading `parts` once the socket has closed. `sent(part)` is told when the socket
// has taken a part, so that its memory can serve again.
export async function send_json_parts(res, head, parts, tail, extra = {}, sent = null) {
  res.writeHead(200, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store', ...extra });
  const closed = new Promise((resolve) => res.once('close', resolve));
  const write = async (part) => {
    const taken = sent ? (err) => err || sent(part) : undefined;
    if (!res.write(part, taken)) await Promise.race([new Promise((resolve) => res.once('drain', resolve)), closed]);
    // When the socket takes a part at once, 'drain' comes before the event loop has turned: without this turn a
    // reader as fast as the server would get every part in one go while all other requests wait.
    await new Promise((resolve) => setImmediate(resolve));
  };
  res.write(head);
  let first = true;
  for await (const part of parts) {
    if (res.destroyed) return;
    if (!first) res.write(',');
    first = false;
    await write(part);
  }
  res.end(tail);
}

export function send_error(res, status, message) {
  send_json(res, status, { error: message });
}

export async function read_body(req, limit) {
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > limit) throw new InputError('body is too large', 413);
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new InputError('body is too large', 413);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

// The nesting depth at which `text` first goes deeper than `limit`, or -1; strings are skipped. One pass over
// the text that builds nothing, so a body of brackets costs no more than its length.
export function nesting_beyond(text, limit) {
  let depth = 0;
  let in_string = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (in_string) {
      if (c === 0x5c) i += 1; // a backslash escapes the next character
      else if (c === 0x22) in_string = false;
    } else if (c === 0x22) {
      in_string = true;
    } else if (c === 0x5b || c === 0x7b) {
      depth += 1;
      if (depth > limit) return i;
    } else if (c === 0x5d || c === 0x7d) {
      depth -= 1;
    }
  }
  return -1;
}

// Whether every string in the value, keys included, is well-formed Unicode (no lone surrogate, which
// JSON's \u escapes can write and UTF-8 cannot hold).
function well_formed(value) {
  if (typeof value === 'string') return value.isWellFormed();
  if (value === null || typeof value !== 'object') return true;
  if (Array.isArray(value)) return value.every(well_formed);
  for (const [key, item] of Object.entries(value)) {
    if (!key.isWellFormed() || !well_formed(item)) return false;
  }
  return true;
}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

export async function read_json(req) {
  const raw = await read_body(req, JSON_LIMIT);
  if (raw.length === 0) return {};
  let text;
  try {
    text = utf8.decode(raw);
  } catch {
    throw new InputError('body is not valid UTF-8');
  }
  if (nesting_beyond(text, JSON_MAX_DEPTH) !== -1) {
    throw new InputError(`body nests deeper than ${JSON_MAX_DEPTH} levels`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new InputError('body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new InputError('body must be a JSON object');
  }
  if (!well_formed(value)) throw new InputError('body holds text that is not valid Unicode (a lone surrogate)');
  return value;
}
