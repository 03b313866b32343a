// Guest glue of the JS-runtime component: loads a plugin's source at run time and answers the
// runner's calls of `runtime` and `computations` by dispatching to what the plugin defined.
//
// The build prepends one line that defines ENGINE_RESOLVES_PROMISES: true where the engine
// settles a promise returned by an export (SpiderMonkey), false where it cannot (QuickJS).
//
// Host calls are synchronous here: every plugin-world import returns its result directly.
import * as notes from 'tovrin:plugin/notes@0.1.0';
import * as store from 'tovrin:plugin/store@0.1.0';
import * as writes from 'tovrin:plugin/writes@0.1.0';
import * as steps from 'tovrin:plugin/steps@0.1.0';
import * as ai from 'tovrin:plugin/ai@0.1.0';
import * as log from 'tovrin:plugin/log@0.1.0';
import * as net from 'tovrin:plugin/net@0.1.0';
import * as files from 'tovrin:plugin/files@0.1.0';
import * as suggest from 'tovrin:plugin/suggest@0.1.0';
import * as act from 'tovrin:plugin/act@0.1.0';
import * as conversation from 'tovrin:plugin/conversation@0.1.0';
import * as propose from 'tovrin:plugin/propose@0.1.0';

const WORLD = {
  'tovrin:plugin/notes@0.1.0': notes,
  'tovrin:plugin/store@0.1.0': store,
  'tovrin:plugin/writes@0.1.0': writes,
  'tovrin:plugin/steps@0.1.0': steps,
  'tovrin:plugin/ai@0.1.0': ai,
  'tovrin:plugin/log@0.1.0': log,
  'tovrin:plugin/net@0.1.0': net,
  'tovrin:plugin/files@0.1.0': files,
  'tovrin:plugin/suggest@0.1.0': suggest,
  'tovrin:plugin/act@0.1.0': act,
  'tovrin:plugin/conversation@0.1.0': conversation,
  'tovrin:plugin/propose@0.1.0': propose,
};

const FILE_PIECE_LIMIT = 4 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Errors

/** A host call that the parent or the runner refused; `kind` is the world's error case. */
class HostCallError extends Error {
  constructor(kind, message) {
    super(message);
    this.name = 'HostCallError';
    this.kind = kind;
  }
}

/** Calls an import whose WIT result carries a host-call error, turning that error into a HostCallError. */
function hostCall(fn, ...args) {
  try {
    return fn(...args);
  } catch (e) {
    const payload = e !== null && typeof e === 'object' && 'payload' in e ? e.payload : undefined;
    if (payload !== null && typeof payload === 'object' && typeof payload.tag === 'string') {
      throw new HostCallError(payload.tag, String(payload.val ?? ''));
    }
    throw e;
  }
}

/** The text an export returns as its error: exports may only fail with a string. */
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return String(e);
  try {
    const json = JSON.stringify(e);
    if (json !== undefined) return json;
  } catch (_) {
    // fall through
  }
  return String(e);
}

function isThenable(v) {
  return v !== null && (typeof v === 'object' || typeof v === 'function') && typeof v.then === 'function';
}

/**
 * Continues with `next(value)` once `value` is there. Plugin code may be asynchronous where the
 * engine settles promises; elsewhere a promise is refused with a clear message.
 */
function then(value, next, what) {
  if (!isThenable(value)) return next(value);
  if (!ENGINE_RESOLVES_PROMISES) {
    throw new Error(`${what} returned a promise; this runtime calls plugin functions synchronously ` +
      '(host calls return their results directly, so write it without async/await)');
  }
  return value.then(next);
}

/** Runs `body`, then `always` whether it returned, threw or rejected; keeps body's outcome. */
function finallyDo(body, always, what) {
  let value;
  try {
    value = body();
  } catch (e) {
    always();
    throw e;
  }
  if (!isThenable(value)) {
    always();
    return value;
  }
  if (!ENGINE_RESOLVES_PROMISES) {
    always();
    return then(value, (v) => v, what);
  }
  return value.then((v) => { always(); return v; }, (e) => { always(); throw e; });
}

// ---------------------------------------------------------------------------------------------
// Values

function toJsonText(value, what) {
  let text;
  try {
    text = JSON.stringify(value === undefined ? null : value);
  } catch (e) {
    throw new TypeError(`${what} is not JSON: ${errorText(e)}`);
  }
  return text === undefined ? 'null' : text;
}

function fromJsonText(text) {
  if (text === null || text === undefined) return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return text;
  }
}

const none = (v) => v === null || v === undefined;
const optional = (v, f = (x) => x) => (none(v) ? null : f(v));
const num = (v) => (typeof v === 'bigint' ? Number(v) : v);
const u32 = (v, what) => {
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) throw new RangeError(`${what} must be a whole number from 0 to 4294967295`);
  return n;
};
const u64 = (v, what) => {
  const n = typeof v === 'bigint' ? v : Number.isInteger(v) ? BigInt(v) : NaN;
  if (typeof n !== 'bigint' || n < 0n || n > 0xffffffffffffffffn) throw new RangeError(`${what} must be a whole number of at least 0`);
  return n;
};
const s64 = (v, what) => {
  const n = typeof v === 'bigint' ? v : Number.isInteger(v) ? BigInt(v) : NaN;
  if (typeof n !== 'bigint' || n < -0x8000000000000000n || n > 0x7fffffffffffffffn) throw new RangeError(`${what} must be a whole number`);
  return n;
};
const str = (v) => (typeof v === 'string' ? v : String(v));
const strings = (list, what) => {
  if (none(list)) return [];
  if (!Array.isArray(list)) throw new TypeError(`${what} must be a list of strings`);
  return list.map(str);
};

function utf8Encode(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      }
    }
    if (c >= 0xd800 && c < 0xe000) c = 0xfffd;
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return new Uint8Array(out);
}

function utf8Decode(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    let c = 0xfffd;
    let n = 1;
    const cont = (k) => i + k < bytes.length && (bytes[i + k] & 0xc0) === 0x80;
    if (b < 0x80) c = b;
    else if (b >= 0xc2 && b < 0xe0 && cont(1)) { c = ((b & 31) << 6) | (bytes[i + 1] & 63); n = 2; }
    else if (b >= 0xe0 && b < 0xf0 && cont(1) && cont(2)) {
      const v = ((b & 15) << 12) | ((bytes[i + 1] & 63) << 6) | (bytes[i + 2] & 63);
      if (v >= 0x800 && (v < 0xd800 || v >= 0xe000)) { c = v; n = 3; }
    } else if (b >= 0xf0 && b < 0xf5 && cont(1) && cont(2) && cont(3)) {
      const v = ((b & 7) << 18) | ((bytes[i + 1] & 63) << 12) | ((bytes[i + 2] & 63) << 6) | (bytes[i + 3] & 63);
      if (v >= 0x10000 && v < 0x110000) { c = v; n = 4; }
    }
    out += String.fromCodePoint(c);
    i += n;
  }
  return out;
}

function toBytes(body) {
  if (typeof body === 'string') return utf8Encode(body);
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  if (Array.isArray(body)) return Uint8Array.from(body);
  throw new TypeError('a request body must be text or bytes');
}

const anchorIn = (a) => ({ start: u32(a.start, 'anchor.start'), end: u32(a.end, 'anchor.end'), quote: str(a.quote ?? '') });
const anchorOut = (a) => optional(a, (x) => ({ start: x.start, end: x.end, quote: x.quote }));

function factOut(f) {
  return {
    id: f.id,
    entity: f.entity,
    attribute: f.attribute,
    value: fromJsonText(f.value),
    ref: optional(f.ref),
    source: f.source,
    confidence: optional(f.confidence),
    anchor: anchorOut(f.anchor),
    createdAt: num(f.createdAt),
  };
}

// ---------------------------------------------------------------------------------------------
// What plugin code receives

/** Notes and facts as a plugin reaches them (`ctx.host`). */
function makeHost() {
  return Object.freeze({
    block(id) {
      const b = notes.block(str(id));
      if (none(b)) return null;
      return {
        id: b.id,
        text: b.text,
        parent_id: optional(b.parentId),
        created_at: num(b.createdAt),
        updated_at: num(b.updatedAt),
        author: b.author,
        madeBy: optional(b.madeBy),
      };
    },
    children: (id) => notes.children(str(id)),
    facts: (entity, attribute) => notes.facts(str(entity), optional(attribute, str)).map(factOut),
    factsPointingAt: (entity) => notes.factsPointingAt(str(entity)).map(factOut),
    blockIds: (opts = {}) => notes.blockIds(u32(opts.minLength ?? 1, 'minLength')),
    ownBlockIds: () => notes.ownBlockIds(),
    values: (attribute, opts = {}) => notes.values(str(attribute), u32(opts.limit ?? 100, 'limit')).map(fromJsonText),
    setValue(entity, attribute, value, opts = {}) {
      // Left out, given as null and given as a value reach the parent as three different things.
      const options = { confidence: { tag: 'none' }, anchor: { tag: 'none' }, inputs: null };
      if (opts.confidence !== undefined) {
        options.confidence = { tag: 'some', val: opts.confidence === null ? null : Number(opts.confidence) };
      }
      if (opts.anchor !== undefined) {
        options.anchor = { tag: 'some', val: opts.anchor === null ? null : anchorIn(opts.anchor) };
      }
      if (opts.inputs !== undefined) options.inputs = toJsonText(opts.inputs, 'inputs');
      const id = hostCall(writes.setValue, str(entity), str(attribute), toJsonText(value, 'the value'), options);
      return optional(id);
    },
    setValues(entity, attribute, values) {
      if (!Array.isArray(values)) throw new TypeError('setValues takes a list of values');
      const list = values.map((v) => ({
        value: toJsonText(v.value, 'the value'),
        confidence: optional(v.confidence, Number),
        anchor: optional(v.anchor, anchorIn),
      }));
      return hostCall(writes.setValues, str(entity), str(attribute), list);
    },
    entityId: (scope, kind, key) => notes.entityId(str(scope), str(kind), str(key)),
    ensureEntity: (id, kind, label, opts = {}) =>
      hostCall(writes.ensureEntity, str(id), str(kind), str(label), optional(opts.from, str)),
    writeOwnBlock: ({ slot, under, text }) =>
      optional(hostCall(writes.writeOwnBlock, str(slot), str(under), str(text))),
    removeOwnBlock({ slot, under }) {
      hostCall(writes.removeOwnBlock, str(slot), str(under));
    },
    isUserOrigin: (origin) => notes.isUserOrigin(str(origin)),
    dueMention(text, writtenAt) {
      const m = notes.dueMention(str(text), s64(writtenAt ?? 0, 'writtenAt'));
      return none(m) ? null : { start: m.start, end: m.end, quote: m.quote, date: m.date };
    },
    store: Object.freeze({
      get: (key) => fromJsonText(optional(store.get(str(key)))),
      set(key, value) {
        // null deletes a key
        if (none(value)) hostCall(store.delete, str(key));
        else hostCall(store.set, str(key), toJsonText(value, 'the stored value'));
      },
      delete(key) {
        hostCall(store.delete, str(key));
      },
      keys: (prefix) => store.keys(none(prefix) ? '' : str(prefix)),
    }),
    thread: (id, opts = {}) =>
      conversation.thread(str(id), Boolean(opts.siblings), optional(opts.limit, (l) => u32(l, 'limit'))).map((t) => ({
        id: t.id, text: t.text, author: t.author, depth: t.depth,
      })),
    addressedTo(id) {
      const a = conversation.addressedTo(str(id));
      return none(a) ? null : { plugin: a.plugin, p: optional(a.p), by: a.by };
    },
  });
}

const AI_NAMES = { write: 'write', decide: 'decide', embed: 'embed', transcribe: 'transcribe', see: 'see', 'find-personal': 'findPersonal' };

/** Model calls (`ctx.ai`). */
function makeAi() {
  const jsonArg = (v) => (typeof v === 'string' ? v : toJsonText(v, 'a JSON argument'));
  return Object.freeze({
    get available() {
      const a = ai.available();
      const out = { claude: a.claude, decider: optional(a.decider) };
      const why = {};
      for (const name of Object.values(AI_NAMES)) out[name] = null;
      for (const c of a.capabilities) {
        const key = AI_NAMES[c.name] ?? c.name;
        out[key] = optional(c.route, (r) => ({ provider: r.provider, model: r.model, privacy: r.privacy }));
        if (out[key] === null && !none(c.missing)) why[key] = { code: c.missing.code, reason: c.missing.reason };
      }
      out.why = why;
      // Readable as a property (`ctx.ai.available.claude`) and callable (`ctx.ai.available()`).
      const callable = () => out;
      return Object.assign(callable, out);
    },
    structured: (purpose, o = {}) => fromJsonText(hostCall(ai.structured, {
      purpose: str(purpose),
      schema: jsonArg(o.schema ?? {}),
      system: str(o.system ?? ''),
      input: str(o.input ?? ''),
      maxTokens: optional(o.maxTokens, (n) => u32(n, 'maxTokens')),
      images: strings(o.images, 'images'),
      subjects: strings(o.subjects, 'subjects'),
    })),
    decide: (purpose, o = {}) => fromJsonText(hostCall(ai.decide, {
      purpose: str(purpose),
      state: jsonArg(o.state ?? null),
      questions: jsonArg(o.questions ?? {}),
      size: optional(o.size, str),
      subjects: strings(o.subjects, 'subjects'),
    })),
    embed: (purpose, o = {}) => hostCall(ai.embed, {
      purpose: str(purpose),
      texts: strings(o.texts, 'texts'),
      dimensions: optional(o.dimensions, (n) => u32(n, 'dimensions')),
      kind: optional(o.kind, str),
      subjects: strings(o.subjects, 'subjects'),
    }).map((v) => Array.from(v)),
    transcribe(purpose, o = {}) {
      const t = hostCall(ai.transcribe, {
        purpose: str(purpose),
        file: str(o.file ?? ''),
        language: optional(o.language, str),
        subjects: strings(o.subjects, 'subjects'),
      });
      return {
        text: t.text,
        language: optional(t.language),
        segments: t.segments.map((s) => ({ start: s.start, end: s.end, text: s.text })),
      };
    },
    findPersonal: (purpose, o = {}) => ({
      spans: hostCall(ai.findPersonal, { purpose: str(purpose), text: str(o.text ?? ''), subjects: strings(o.subjects, 'subjects') })
        .map((s) => ({ start: s.start, end: s.end, label: s.label, text: s.text })),
    }),
  });
}

function headerPairs(headers) {
  if (none(headers)) return [];
  if (Array.isArray(headers)) return headers.map(([n, v]) => [str(n), str(v)]);
  if (typeof headers.forEach === 'function' && typeof headers.get === 'function') {
    const pairs = [];
    headers.forEach((v, n) => pairs.push([str(n), str(v)]));
    return pairs;
  }
  return Object.entries(headers).map(([n, v]) => [n, str(v)]);
}

/** HTTPS through the parent (`ctx.net`). */
function makeNet() {
  return Object.freeze({
    fetch(url, init = {}) {
      const r = hostCall(net.fetch, {
        method: str(init.method ?? 'GET'),
        url: str(url),
        headers: headerPairs(init.headers),
        body: none(init.body) ? null : toBytes(init.body),
        secret: optional(init.secret, str),
      });
      const bytes = Uint8Array.from(r.body);
      const headers = {};
      for (const [n, v] of r.headers) {
        const k = n.toLowerCase();
        headers[k] = k in headers ? `${headers[k]}, ${v}` : v;
      }
      return {
        status: r.status,
        ok: r.status >= 200 && r.status <= 299,
        headers,
        bytes: () => bytes,
        text: () => utf8Decode(bytes),
        json: () => JSON.parse(utf8Decode(bytes)),
      };
    },
  });
}

/** The files granted to the plugin (`ctx.files`). */
function makeFiles() {
  const read = (id, o = {}) => {
    const length = Math.min(u32(o.length ?? FILE_PIECE_LIMIT, 'length'), FILE_PIECE_LIMIT);
    return Uint8Array.from(hostCall(files.read, str(id), u64(o.offset ?? 0, 'offset'), length));
  };
  return Object.freeze({
    granted: () => files.granted().map((f) => ({
      id: f.id, sha256: f.sha256, name: f.name, mime: f.mime, size: num(f.size), created_at: num(f.createdAt),
    })),
    read,
    text: (id, o) => utf8Decode(read(id, o)),
  });
}

// The parts of a run context that hold nothing of one call: made once and shared by every call (what each holds
// is frozen, so a plugin cannot change it for the next call).

/** `ctx.step(name, fn)`: runs `fn` once per computation run, or gives the result recorded earlier. */
function step(name, fn) {
  name = str(name);
  const begun = hostCall(steps.begin, name);
  if (begun.tag === 'done') return fromJsonText(begun.val);
  let value;
  try {
    value = fn();
  } catch (e) {
    steps.abort(name, errorText(e));
    throw e;
  }
  const finish = (v) => {
    const text = toJsonText(v, `the result of step "${name}"`);
    hostCall(steps.finish, name, text);
    return JSON.parse(text);
  };
  if (isThenable(value) && ENGINE_RESOLVES_PROMISES) {
    return value.then(finish, (e) => { steps.abort(name, errorText(e)); throw e; });
  }
  return then(value, finish, `step "${name}"`);
}

/** `ctx.stepEach(name, keys, fn)`: a step per key; `fn` gets the keys still to compute. */
function stepEach(name, keys, fn) {
  name = str(name);
  keys = strings(keys, 'the keys of stepEach');
  const result = {};
  for (const k of keys) result[k] = null;
  const fill = (pairs) => {
    for (const [k, v] of pairs) result[k] = fromJsonText(optional(v));
    return result;
  };
  const begun = hostCall(steps.beginEach, name, keys);
  if (begun.tag === 'done') return fill(begun.val);
  const todo = begun.val;
  let answers;
  try {
    answers = fn(todo);
  } catch (e) {
    steps.abort(name, errorText(e));
    throw e;
  }
  const finish = (a) => {
    const get = (k) => (a instanceof Map ? a.get(k) : a?.[k]);
    const pairs = todo.map((k) => [k, toJsonText(get(k) ?? null, `the answer of step "${name}" for "${k}"`)]);
    return fill(hostCall(steps.finishEach, name, pairs));
  };
  if (isThenable(answers) && ENGINE_RESOLVES_PROMISES) {
    return answers.then(finish, (e) => { steps.abort(name, errorText(e)); throw e; });
  }
  return then(answers, finish, `stepEach "${name}"`);
}

/** `ctx.write(key, fn)`: runs `fn` inside the key's write bracket; gives whether it wrote. */
function write(key, fn) {
  key = str(key);
  if (!writes.writeBegin(key)) return false;
  const done = finallyDo(fn, () => writes.writeEnd(key), `write "${key}"`);
  return isThenable(done) ? done.then(() => true) : true;
}

/** `ctx.suggest(s)`. */
function postSuggestion(s) {
  return hostCall(suggest.post, {
    about: strings(s.about, 'about'),
    because: (s.because ?? []).map(anchorIn),
    kind: str(s.kind ?? ''),
    title: str(s.title ?? ''),
    actions: (s.actions ?? []).map((a) => ({
      label: str(a.label ?? ''),
      op: str(a.op ?? ''),
      args: a.args === undefined ? null : toJsonText(a.args, 'the action\'s args'),
    })),
    place: str(s.place ?? 'margin'),
    expires: optional(s.expires, (e) => s64(e, 'expires')),
  });
}

/** `ctx.propose(manifest, source)`. */
function proposePlugin(manifest, source) {
  return hostCall(propose.plugin, typeof manifest === 'string' ? manifest : toJsonText(manifest, 'the manifest'), str(source));
}

/** `ctx.streamOwnBlock({ slot, under })`: a stream of the `run` call in progress. */
function openOwnBlockStream({ slot, under }) {
  const handle = new conversation.OwnBlockStream(str(slot), str(under));
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    openStreams.delete(stream);
    handle[Symbol.dispose]();
  };
  const live = () => {
    if (!open) throw new Error('this stream is already done or cancelled');
  };
  const stream = {
    append(text) {
      live();
      handle.append(str(text));
    },
    done() {
      live();
      try {
        return optional(hostCall(() => handle.done()));
      } finally {
        close();
      }
    },
    cancel() {
      live();
      try {
        handle.cancel();
      } finally {
        close();
      }
    },
    // dropping a stream that is neither done nor cancelled cancels it
    drop: close,
  };
  openStreams.add(stream);
  return stream;
}

const HOST = makeHost();
const AI = makeAi();
const NET = makeNet();
const FILES = makeFiles();
const KEYS_CONTEXT = Object.freeze({ host: HOST });
const LOAD_CONTEXT = Object.freeze({ depend: (entity) => notes.depend(str(entity)), host: HOST });

// The own-block streams opened during the `run` call in progress: each one still open is dropped when the call
// ends. Calls into the component never overlap, so one set serves every call.
const openStreams = new Set();

function dropOpenStreams() {
  if (openStreams.size === 0) return;
  for (const s of [...openStreams]) s.drop();
}

// The run context of each computation of the loaded plugin, made at its first `run` and given to every later one.
let runContexts = new Map();

function runContext(def) {
  let ctx = runContexts.get(def);
  if (ctx === undefined) {
    ctx = Object.freeze({
      computation: def.id,
      version: def.version,
      step,
      stepEach,
      ai: AI,
      write,
      host: HOST,
      net: NET,
      files: FILES,
      suggest: postSuggestion,
      streamOwnBlock: openOwnBlockStream,
      propose: proposePlugin,
    });
    runContexts.set(def, ctx);
  }
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// console: every line also goes to the parent as a log line (the engine's own console, where
// there is one, still writes to standard output or standard error)

function formatLogArgs(args) {
  return args.map((a) => {
    if (typeof a === 'string') return a;
    if (a instanceof Error) return String(a);
    try {
      const json = JSON.stringify(a, (k, v) => (typeof v === 'bigint' ? String(v) : v));
      return json === undefined ? String(a) : json;
    } catch (_) {
      return String(a);
    }
  }).join(' ');
}

const engineConsole = globalThis.console;
const pluginConsole = {};
for (const [method, level] of [['debug', 'debug'], ['info', 'info'], ['log', 'info'], ['warn', 'warn'], ['error', 'error']]) {
  pluginConsole[method] = (...args) => {
    log.log(level, formatLogArgs(args));
    if (engineConsole && typeof engineConsole[method] === 'function') engineConsole[method](...args);
  };
}
globalThis.console = pluginConsole;

// ---------------------------------------------------------------------------------------------
// Loading the plugin

let plugin = null;

/** `require` offered to the plugin's source: the plugin world's interfaces by their WIT names. */
function pluginRequire(name) {
  if (Object.prototype.hasOwnProperty.call(WORLD, name)) return WORLD[name];
  if (name === 'tovrin:plugin/types@0.1.0') return {};
  throw new Error(`cannot find module '${name}': a plugin is one bundled script`);
}

function loadPlugin(source, filename) {
  const module = { exports: {} };
  // The source is a CommonJS script (what a bundler makes of a module with a default export).
  const body = `${source}\n//# sourceURL=${filename.replace(/[\r\n]/g, ' ')}`;
  const factory = new Function('module', 'exports', 'require', body);
  factory.call(undefined, module, module.exports, pluginRequire);
  const exported = module.exports;
  const candidate = exported !== null && typeof exported === 'object' && 'default' in exported ? exported.default : exported;
  if (candidate === null || typeof candidate !== 'object') {
    throw new Error('the source defines no plugin: set module.exports (or its default) to the plugin object');
  }
  if (typeof candidate.id !== 'string' || candidate.id === '') {
    if (Object.keys(candidate).length === 0) {
      throw new Error('the source defines no plugin: set module.exports (or its default) to the plugin object');
    }
    throw new Error('the plugin needs an id');
  }
  const computations = candidate.computations ?? [];
  if (!Array.isArray(computations)) throw new Error('the plugin\'s computations must be a list');
  const byId = new Map();
  for (const c of computations) {
    if (c === null || typeof c !== 'object' || typeof c.id !== 'string' || c.id === '') {
      throw new Error('every computation needs an id');
    }
    if (byId.has(c.id)) throw new Error(`two computations have the id "${c.id}"`);
    byId.set(c.id, c);
  }
  return { definition: candidate, computations: byId };
}

function computation(id) {
  if (plugin === null) throw new Error('no plugin is loaded');
  const def = plugin.computations.get(id);
  if (def === undefined) throw new Error(`the plugin has no computation "${id}"`);
  return def;
}

/** Runs an export's body; a failure of any kind becomes the export's error text. */
function answer(body, what) {
  let value;
  try {
    value = body();
  } catch (e) {
    throw errorText(e);
  }
  if (isThenable(value)) {
    if (!ENGINE_RESOLVES_PROMISES) throw errorText(new Error(`${what} returned a promise; this runtime calls plugin functions synchronously`));
    return value.then(undefined, (e) => { throw errorText(e); });
  }
  return value;
}

export const runtime = {
  init(source, filename) {
    plugin = null;
    runContexts = new Map();
    try {
      plugin = loadPlugin(source, filename);
    } catch (e) {
      throw `${filename}: ${errorText(e)}`;
    }
  },
};

export const computations = {
  manifest() {
    return answer(() => {
      if (plugin === null) throw new Error('no plugin is loaded');
      const text = JSON.stringify(plugin.definition, (key, value) => {
        if (key === 'computations' && Array.isArray(value)) {
          return value.map((c) => ({ ...c, hasKeys: typeof c.keys === 'function' }));
        }
        return typeof value === 'bigint' ? Number(value) : value;
      });
      return text;
    }, 'manifest');
  },
  keys(id) {
    return answer(() => {
      const def = computation(id);
      if (typeof def.keys !== 'function') return [];
      return then(def.keys(KEYS_CONTEXT), (keys) => {
        if (!Array.isArray(keys)) throw new TypeError(`${id}.keys must return a list of keys`);
        return keys.map(str);
      }, `${id}.keys`);
    }, `${id}.keys`);
  },
  load(id, key) {
    return answer(() => {
      const def = computation(id);
      if (typeof def.load !== 'function') throw new Error(`the computation "${id}" has no load`);
      return then(def.load(LOAD_CONTEXT, key), (input) => (none(input) ? null : toJsonText(input, `the input of "${key}"`)), `${id}.load`);
    }, `${id}.load`);
  },
  run(id, items) {
    // The common case, a plugin function that returns at once, without the closures of the general one.
    let value;
    try {
      const def = computation(id);
      if (typeof def.run !== 'function') throw new Error(`the computation "${id}" has no run`);
      const list = items.length === 0 ? [] : items.map((item) => ({ key: item.key, input: fromJsonText(item.input) }));
      value = def.run(runContext(def), list);
    } catch (e) {
      dropOpenStreams();
      throw errorText(e);
    }
    if (!isThenable(value)) {
      dropOpenStreams();
      return undefined;
    }
    const what = `${id}.run`;
    return answer(() => finallyDo(() => then(value, () => undefined, what), dropOpenStreams, what), what);
  },
};
