// HTTP plumbing: access checks, cross-origin rules, bodies and replies.
import crypto from 'node:crypto';
import { InputError } from './store.mjs';

const APP_ORIGIN = 'tovrin-app://localhost';
const LOOPBACK_ORIGIN_RE = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;
const JSON_LIMIT = 32 * 1024 * 1024;

export function origin_allowed(origin) {
  return origin === APP_ORIGIN || LOOPBACK_ORIGIN_RE.test(origin);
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

export async function read_json(req) {
  const raw = await read_body(req, JSON_LIMIT);
  if (raw.length === 0) return {};
  let value;
  try {
    value = JSON.parse(raw.toString('utf8'));
  } catch {
    throw new InputError('body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new InputError('body must be a JSON object');
  }
  return value;
}
