// HTTP plumbing: access checks, cross-origin rules, bodies and replies.
import { isUtf8 } from 'node:buffer';
import crypto from 'node:crypto';
import { edits_settled } from './edits_gate.mjs';
import { InputError } from './store.mjs';

const APP_ORIGIN = 'tovrin-app://localhost';
const LOOPBACK_ORIGIN_RE = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;
// What a JSON body may hold: its bytes, and how many objects and arrays (what parsing it costs most: a body of small
// arrays takes many times as long as one of text of the same size, and holds every other request meanwhile). Routes
// whose bodies never come near (settings, a view, a key: all but the batch of edits) take these; a route that needs
// more says so.
export const BODY_LIMITS = Object.freeze({ bytes: 1024 * 1024, containers: 10_000 });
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

// Every Host header of a request as sent. Node answers `req.headers.host` with the first one alone, so a request
// naming the loopback first and another site second would pass a check of that one.
export function hosts_of(req) {
  const hosts = [];
  const raw = req.rawHeaders;
  for (let i = 0; i < raw.length; i += 2) if (raw[i].length === 4 && raw[i].toLowerCase() === 'host') hosts.push(raw[i + 1]);
  return hosts;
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

// Sends `head`, each of `parts` (text or bytes, from an iterable or an async one) as it comes with a comma between two,
// then `tail` (text, or a function giving it once the parts are sent) as one JSON answer of 200: a large answer neither
// holds up other requests while it is made nor piles up unsent in memory. Stops reading `parts` once the socket has
// closed. `sent(part)` is told when the socket has taken a part, so that its memory can serve again.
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
  res.end(typeof tail === 'function' ? tail() : tail);
}

export function send_error(res, status, message) {
  send_json(res, status, { error: message });
}

// A body is read while a batch of edits may be applied beside (see edits_gate.mjs); what follows its reading may
// write, so it is given once no batch is.
export async function read_body(req, limit) {
  const body = await read_checked(req, limit, null);
  await edits_settled();
  return body;
}

// What a refused body may still send, read and dropped, so that its client can finish sending and read the
// answer; a client that sends more is cut off.
const REFUSED_BODY_DRAIN = JSON_LIMIT;

// Whether the connection closes once this request is answered (it said "Connection: close", or is HTTP/1.0 without
// keep-alive).
function closes_after(req) {
  const connection = String(req.headers.connection ?? '').toLowerCase().split(',').map((t) => t.trim());
  if (connection.includes('close')) return true;
  return req.httpVersion === '1.0' && !connection.includes('keep-alive');
}

// Reads a request's body up to `limit` bytes, showing each chunk to `inspect` as it arrives, which refuses the
// body by throwing: a body is refused at the chunk that shows its fault, not after all of it has come in. The
// rest of a refused body is read and dropped (up to REFUSED_BODY_DRAIN), so that the connection stays usable. On
// a connection that closes after the answer, the refusal waits until the rest has come: closing a socket with
// unread bytes resets it, and the client would lose the answer.
// Gives the body's bytes, or only its size when `inspect` took each chunk.
function read_checked(req, limit, inspect) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const stop = () => {
      req.off('data', on_data);
      req.off('end', on_end);
      req.off('error', on_error);
      req.off('close', on_close);
    };
    const refuse = (err) => {
      stop();
      let settled = false;
      const settle = () => {
        if (settled) return;
        settled = true;
        reject(err);
      };
      let left = REFUSED_BODY_DRAIN;
      req.on('data', (chunk) => {
        left -= chunk.length;
        if (left < 0) {
          req.socket?.destroy();
          settle();
        }
      });
      req.on('error', settle);
      req.on('close', settle);
      if (!closes_after(req) || req.readableEnded) settle();
      else req.on('end', settle);
    };
    const on_data = (chunk) => {
      size += chunk.length;
      if (size > limit) return refuse(new InputError('body is too large', 413));
      try {
        inspect?.(chunk);
      } catch (err) {
        return refuse(err);
      }
      if (inspect === null) chunks.push(chunk);
      return undefined;
    };
    const on_end = () => {
      stop();
      resolve(inspect === null ? Buffer.concat(chunks, size) : size);
    };
    const on_error = (err) => {
      stop();
      reject(err);
    };
    const on_close = () => {
      stop();
      reject(new InputError('the body ended early'));
    };
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      // Answered at once when the rest could never all be read and dropped.
      if (declared > REFUSED_BODY_DRAIN || !closes_after(req)) reject(new InputError('body is too large', 413));
      else refuse(new InputError('body is too large', 413));
      return;
    }
    req.on('data', on_data);
    req.on('end', on_end);
    req.on('error', on_error);
    req.on('close', on_close);
  });
}

// Follows the nesting of JSON text fed to it in pieces, skipping strings, and says where it first goes deeper
// than `limit`, or opens more than `containers` objects and arrays in all (then `too_many` is set). Builds nothing,
// so a body of brackets costs no more than its length.
export class NestingScan {
  constructor(limit, containers = Infinity) {
    this.limit = limit;
    this.containers = containers;
    this.opened = 0;
    this.too_many = false;
    this.depth = 0;
    this.in_string = false;
    this.escaped = false;
    this.seen = 0;
  }

  // The offset in all the text fed so far at which the nesting first goes beyond the limit, or -1. Strings, most of
  // a body, are crossed with indexOf to their closing quote or next backslash, not a character at a time. `text` is
  // a string or UTF-8 bytes (offsets are then in bytes): the quotes, backslashes and brackets are ASCII, and no byte
  // of a longer character is.
  feed(text) {
    const code_at = typeof text === 'string' ? (k) => text.charCodeAt(k) : (k) => text[k];
    let { depth, in_string, escaped } = this;
    const limit = this.limit;
    let beyond = -1;
    // Where the next backslash and the next quote are, once looked for (Infinity: none is left in this piece); each
    // is looked for again only once passed, so that a piece is crossed once however its strings are made.
    let backslash = -1;
    let quote = -1;
    let i = 0;
    while (i < text.length) {
      if (escaped) {
        // A backslash escapes the character after it.
        escaped = false;
        i += 1;
      } else if (in_string) {
        if (backslash < i) {
          backslash = text.indexOf('\\', i);
          if (backslash < 0) backslash = Infinity;
        }
        if (quote < i) {
          quote = text.indexOf('"', i);
          if (quote < 0) quote = Infinity;
        }
        if (backslash < quote) {
          escaped = true;
          i = backslash + 1;
        } else if (quote !== Infinity) {
          in_string = false;
          i = quote + 1;
        } else {
          break; // the string goes on into the next piece
        }
      } else {
        const c = code_at(i);
        if (c === 0x22) {
          in_string = true;
        } else if (c === 0x5b || c === 0x7b) {
          depth += 1;
          this.opened += 1;
          if (this.opened > this.containers) this.too_many = true;
          if (depth > limit || this.too_many) {
            beyond = this.seen + i;
            break;
          }
        } else if (c === 0x5d || c === 0x7d) {
          depth -= 1;
        }
        i += 1;
      }
    }
    Object.assign(this, { depth, in_string, escaped });
    this.seen += text.length;
    return beyond;
  }
}

// The nesting depth at which `text` first goes deeper than `limit`, or -1.
export function nesting_beyond(text, limit) {
  return new NestingScan(limit).feed(text);
}

const SURROGATE_ESCAPE = /\\u[dD][89a-fA-F]/;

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

// The bytes a UTF-8 sequence whose first byte is `lead` takes (1 for a byte no sequence begins with: the check fails
// on it).
function utf8_length(lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Checks that bytes fed in pieces are UTF-8 as a whole, with no text made of them: a character cut between two
// pieces is checked once its last byte has come. `feed` and `end` say whether all is well so far.
export class Utf8Check {
  #tail = null; // the first bytes of a character whose rest is still to come

  feed(chunk) {
    let rest = chunk;
    if (this.#tail) {
      const need = utf8_length(this.#tail[0]) - this.#tail.length;
      const joined = Buffer.concat([this.#tail, chunk.subarray(0, need)]);
      if (joined.length < this.#tail.length + need) {
        this.#tail = joined;
        return true;
      }
      this.#tail = null;
      if (!isUtf8(joined)) return false;
      rest = chunk.subarray(need);
    }
    // The last character's first byte, within the last four.
    let lead = rest.length - 1;
    while (lead > 0 && lead > rest.length - 4 && (rest[lead] & 0xc0) === 0x80) lead -= 1;
    let cut = rest.length;
    if (lead >= 0 && rest[lead] >= 0xc0 && rest.length - lead < utf8_length(rest[lead])) cut = lead;
    if (cut < rest.length) this.#tail = Buffer.from(rest.subarray(cut));
    return isUtf8(rest.subarray(0, cut));
  }

  end() {
    return this.#tail === null;
  }
}

// Reads a JSON object body within `limits` (BODY_LIMITS unless the route says otherwise: { bytes, containers }).
// Its size, its UTF-8, its nesting and its objects and arrays are counted as it arrives, so that a body that fails
// them is refused at the first chunk that shows it, before the rest is read or anything is parsed.
export async function read_json(req, limits = BODY_LIMITS) {
  const chunks = [];
  const size = await read_json_chunks(req, limits, (chunk) => chunks.push(chunk));
  return size === 0 ? {} : parse_json_object(Buffer.concat(chunks, size).toString('utf8'));
}

/**
 * Reads a JSON body as read_json does, checking each chunk as it comes, without parsing it: each chunk's bytes go to
 * `chunk` once checked, for `parse_json_object` to parse the whole (where parsing a large one holds up no one).
 * Makes no text of the body. Gives its size.
 */
export async function read_json_chunks(req, { bytes: limit, containers } = BODY_LIMITS, chunk) {
  const utf8 = new Utf8Check();
  const nesting = new NestingScan(JSON_MAX_DEPTH, containers);
  const size = await read_checked(req, limit, (bytes) => {
    if (!utf8.feed(bytes)) throw new InputError('body is not valid UTF-8');
    if (nesting.feed(bytes) !== -1) {
      if (nesting.too_many) throw new InputError(`body holds more than ${containers} objects and lists`, 413);
      throw new InputError(`body nests deeper than ${JSON_MAX_DEPTH} levels`);
    }
    chunk(bytes);
  });
  if (size > 0 && !utf8.end()) throw new InputError('body is not valid UTF-8');
  await edits_settled();
  return size;
}

/** Parses a JSON body's text (read by read_json_checked) into the object it must be. */
export function parse_json_object(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new InputError('body is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new InputError('body must be a JSON object');
  }
  // UTF-8 that decoded holds no surrogate of its own: only a \u escape of one can make a lone one.
  if (SURROGATE_ESCAPE.test(text) && !well_formed(value)) {
    throw new InputError('body holds text that is not valid Unicode (a lone surrogate)');
  }
  return value;
}
