// What every area of the notes store shares: the error a caller's bad input gets, the shape of ids, new ids, and
// JSON text read back.
import crypto from 'node:crypto';

export class InputError extends Error {
  constructor(message, status = 400) {
    super(message);
    this.status = status;
  }
}

// Ids the page makes are ULIDs; plugin homes begin "bh_". Anything that is not a
// short run of these characters cannot be an id of ours.
export const ID_RE = /^[A-Za-z0-9_-]{1,128}$/;

// Random bytes for ids, taken from the system's source a few thousand at a time: asking it for 16 bytes per id was
// a tenth of a large batch's time.
const id_random = { bytes: Buffer.alloc(4096), used: 4096 };

export function new_id(prefix = '') {
  // 26 characters of Crockford base 32 from the clock and randomness, like the page's ids.
  const alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  let time = Date.now();
  let out = '';
  for (let i = 0; i < 10; i += 1) {
    out = alphabet[time % 32] + out;
    time = Math.floor(time / 32);
  }
  if (id_random.used + 16 > id_random.bytes.length) {
    crypto.randomFillSync(id_random.bytes);
    id_random.used = 0;
  }
  const bytes = id_random.bytes;
  for (let i = id_random.used; i < id_random.used + 16; i += 1) out += alphabet[bytes[i] % 32];
  id_random.used += 16;
  return prefix + out;
}

/** Stored JSON text as its value; null for none, or for text that does not parse. */
export function parse_json(text) {
  if (text === null || text === undefined) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * An area of the notes store, on the store's file: it makes its tables (`schema`: SQL text, or a function of the
 * database that makes them) and prepares its statements (`statements(db)`, kept as `q`).
 */
export class StoreArea {
  constructor(store, schema, statements) {
    this.store = store;
    if (typeof schema === 'function') schema(store.db);
    else store.db.exec(schema);
    this.q = statements(store.db);
  }
}
