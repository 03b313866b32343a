// Runs a built JS-runtime component under Node.js: transpiled with jco, its WASI imports served by
// the preview2 shim (no directories, no environment, no network) and the plugin world's imports by
// a JavaScript host that answers from a table of replies and records every call.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setFlagsFromString } from 'node:v8';
import { WASIShim } from '@bytecodealliance/preview2-shim/instantiation';

// The QuickJS component's core modules use extended constant expressions.
setFlagsFromString('--experimental-wasm-extended-const');

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const jco = join(root, 'node_modules/.bin/jco');

export const COMPONENTS = [
  { name: 'tovrin_plugin_js.wasm', engine: 'SpiderMonkey', unicodePatterns: false },
  { name: 'tovrin_plugin_qjs.wasm', engine: 'QuickJS', unicodePatterns: true },
];

export const componentPath = (name) => join(root, 'dist', name);

const ALLOWED_PREFIXES = [
  'tovrin:plugin/types@', 'tovrin:plugin/notes@', 'tovrin:plugin/store@', 'tovrin:plugin/writes@',
  'tovrin:plugin/steps@', 'tovrin:plugin/ai@', 'tovrin:plugin/log@', 'tovrin:plugin/net@',
  'tovrin:plugin/files@', 'tovrin:plugin/suggest@', 'tovrin:plugin/act@', 'tovrin:plugin/conversation@',
  'tovrin:plugin/propose@',
  'wasi:io/', 'wasi:clocks/', 'wasi:random/', 'wasi:cli/', 'wasi:filesystem/',
  'wasi:sockets/tcp@', 'wasi:sockets/udp@',
];

/** Whether the runner lets a runtime component have this import. */
export const importAllowed = (name) => ALLOWED_PREFIXES.some((p) => name.startsWith(p));

function run(args) {
  const r = spawnSync(jco, args, { cwd: root, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`jco ${args[0]} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

/** The component's top-level imports and exports, by full name, from its WIT. */
export function componentInterfaces(path) {
  const wit = run(['wit', path]);
  const pick = (kind) => [...wit.matchAll(new RegExp(`^\\s*${kind}\\s+([^;\\s]+);`, 'gm'))].map((m) => m[1]);
  return { imports: pick('import'), exports: pick('export') };
}

/** Transpiles the component once; returns a function that instantiates it with a host. */
export async function transpile(path) {
  const out = mkdtempSync(join(tmpdir(), 'tovrin-peer-'));
  run(['transpile', path, '-o', out, '-I', 'async', '--name', 'plugin', '-q', '--no-typescript']);
  const { instantiate } = await import(pathToFileURL(join(out, 'plugin.js')).href);
  const modules = new Map();
  const getCoreModule = (file) => {
    if (!modules.has(file)) modules.set(file, WebAssembly.compile(readFileSync(join(out, file))));
    return modules.get(file);
  };
  return {
    dir: out,
    instantiate: async (host) => {
      const wasi = new WASIShim({ sandbox: { preopens: {}, env: {}, args: [], enableNetwork: false } }).getImportObject();
      return instantiate(getCoreModule, { ...wasi, ...host.imports });
    },
    dispose: () => rmSync(out, { recursive: true, force: true }),
  };
}

/** A failure the host reports to the plugin as the world's host-call error. */
export function refuse(kind, message) {
  const e = new Error(message);
  e.payload = { tag: kind, val: message };
  return e;
}

/**
 * The plugin world's imports. `replies` maps a call name ("notes.block") to a value or to a
 * function of the arguments; every call is recorded in `calls` as [name, ...args].
 */
export function makeHost(replies = {}) {
  const calls = [];
  const logs = [];
  const answer = (name, fallback) => (...args) => {
    calls.push([name, ...args]);
    const r = Object.prototype.hasOwnProperty.call(replies, name) ? replies[name] : fallback;
    if (typeof r === 'function') return r(...args);
    if (r instanceof Error) throw r;
    return r;
  };
  let nextStream = 1;
  class OwnBlockStream {
    constructor(slot, under) {
      this.id = nextStream++;
      calls.push(['conversation.streamStart', slot, under]);
    }
    append(text) { calls.push(['conversation.streamAppend', this.id, text]); }
    done() { calls.push(['conversation.streamDone', this.id]); return `block-${this.id}`; }
    cancel() { calls.push(['conversation.streamCancel', this.id]); }
    [Symbol.dispose]() { calls.push(['conversation.streamDrop', this.id]); }
  }
  const imports = {
    'tovrin:plugin/types': {},
    'tovrin:plugin/notes': {
      block: answer('notes.block', undefined),
      children: answer('notes.children', []),
      facts: answer('notes.facts', []),
      factsPointingAt: answer('notes.factsPointingAt', []),
      blockIds: answer('notes.blockIds', []),
      ownBlockIds: answer('notes.ownBlockIds', []),
      values: answer('notes.values', []),
      entityId: answer('notes.entityId', ''),
      isUserOrigin: answer('notes.isUserOrigin', false),
      dueMention: answer('notes.dueMention', undefined),
      depend: answer('notes.depend', undefined),
    },
    'tovrin:plugin/store': {
      get: answer('store.get', undefined),
      set: answer('store.set', undefined),
      delete: answer('store.delete', undefined),
      keys: answer('store.keys', []),
    },
    'tovrin:plugin/writes': {
      writeBegin: answer('writes.begin', true),
      writeEnd: answer('writes.end', undefined),
      setValue: answer('writes.setValue', undefined),
      setValues: answer('writes.setValues', []),
      ensureEntity: answer('writes.ensureEntity', false),
      writeOwnBlock: answer('writes.writeOwnBlock', undefined),
      removeOwnBlock: answer('writes.removeOwnBlock', undefined),
    },
    'tovrin:plugin/steps': {
      begin: answer('steps.begin', { tag: 'compute' }),
      finish: answer('steps.finish', undefined),
      beginEach: answer('steps.beginEach', (name, keys) => ({ tag: 'compute', val: keys })),
      finishEach: answer('steps.finishEach', (name, pairs) => pairs),
      abort: answer('steps.abort', undefined),
    },
    'tovrin:plugin/ai': {
      available: answer('ai.available', { claude: false, decider: undefined, capabilities: [] }),
      structured: answer('ai.structured', '{}'),
      decide: answer('ai.decide', '{}'),
      embed: answer('ai.embed', []),
      transcribe: answer('ai.transcribe', { text: '', language: undefined, segments: [] }),
      findPersonal: answer('ai.findPersonal', []),
    },
    'tovrin:plugin/log': { log: (level, message) => { logs.push([level, message]); } },
    'tovrin:plugin/net': { fetch: answer('net.fetch', { status: 200, headers: [], body: new Uint8Array() }) },
    'tovrin:plugin/files': {
      granted: answer('files.granted', []),
      read: answer('files.read', new Uint8Array()),
    },
    'tovrin:plugin/suggest': { post: answer('suggest.post', 'suggestion-1') },
    'tovrin:plugin/act': { request: answer('act.request', { confirmed: false, receipt: undefined }) },
    'tovrin:plugin/conversation': {
      OwnBlockStream,
      thread: answer('conversation.thread', []),
      addressedTo: answer('conversation.addressedTo', undefined),
    },
    'tovrin:plugin/propose': { plugin: answer('propose.plugin', 'proposal-1') },
  };
  return { imports, calls, logs };
}

/** Calls an export; gives { ok } or { error } with the export's error text. */
export function call(fn, ...args) {
  try {
    return { ok: fn(...args) };
  } catch (e) {
    if (e instanceof WebAssembly.RuntimeError) throw e;
    return { error: e && typeof e === 'object' && 'payload' in e ? e.payload : e };
  }
}
