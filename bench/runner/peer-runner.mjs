// The benchmark's peer: the same JS-runtime component under Node.js (jco transpile), speaking the runner's
// frames on standard input and output, so that one parent can drive both and time them alike.
//
//   node bench/runner/peer-runner.mjs --runtime <component.wasm> [--cache <dir>]
//
// It serves init, call (manifest, keys, load, run) and exit; the plugin world's `log` becomes a log frame,
// `store.get` and `notes.children` host frames whose replies are read synchronously (the component's imports
// are synchronous); the other imports answer from the peer's default table. With --cache the transpiled
// component is kept in that directory under the component's hash, the peer's form of a warm cache.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readSync, renameSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { pathToFileURL } from 'node:url';
import { spawnSync } from 'node:child_process';
import { setFlagsFromString } from 'node:v8';
import { WASIShim } from '../../plugin-runtime/node_modules/@bytecodealliance/preview2-shim/dist/common/instantiation.js';
import { makeHost, root } from '../../plugin-runtime/peer/peer.mjs';

setFlagsFromString('--experimental-wasm-extended-const');

const argv = process.argv.slice(2);
const opt = (name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
const runtime = opt('--runtime');
const cache = opt('--cache');
const bytes = readFileSync(runtime);
const hash = createHash('sha256').update(bytes).digest('hex');

// ---- frames over fd 0 / fd 1, synchronously ----
function readExactly(n) {
  const out = Buffer.alloc(n);
  let got = 0;
  while (got < n) {
    let k;
    try {
      k = readSync(0, out, got, n - got, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      throw e;
    }
    if (k === 0) return null;
    got += k;
  }
  return out;
}
function readFrame() {
  const head = readExactly(4);
  if (!head) return null;
  const body = readExactly(head.readUInt32BE(0));
  return body ? JSON.parse(body.toString('utf8')) : null;
}
function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])]));
  return v;
}
function writeFrame(value) {
  const body = Buffer.from(JSON.stringify(sortKeys(value)));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  writeSync(1, Buffer.concat([head, body]));
}

// ---- the component ----
const dir = join(cache ?? tmpdir(), cache ? `${hash}-peer` : `tovrin-peer-${process.pid}`);
if (!existsSync(join(dir, 'plugin.js'))) {
  const temp = `${dir}.tmp${process.pid}`;
  mkdirSync(temp, { recursive: true });
  const r = spawnSync(join(root, 'node_modules/.bin/jco'),
    ['transpile', runtime, '-o', temp, '-I', 'async', '--name', 'plugin', '-q', '--no-typescript'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  renameSync(temp, dir);
}
const { instantiate } = await import(pathToFileURL(join(dir, 'plugin.js')).href);

let nextId = 1;
const waiting = [];
function hostCall(call, args) {
  const id = nextId++;
  writeFrame({ type: 'host', id, call, args });
  for (;;) {
    const f = readFrame();
    if (!f) throw new Error('the host went away');
    if (f.type === 'reply' && f.id === id) {
      if (f.error) throw new Error(`${call}: ${f.error.message ?? 'refused'}`);
      return f.ok ?? null;
    }
    if (f.type !== 'reply' && f.type !== 'cancel') waiting.push(f);
  }
}

async function load(source, filename) {
  const host = makeHost();
  host.imports['tovrin:plugin/log'].log = (level, message) => writeFrame({ type: 'log', level, message });
  host.imports['tovrin:plugin/store'].get = (key) => {
    const v = hostCall('store.get', [key]);
    return v === null ? undefined : JSON.stringify(v);
  };
  host.imports['tovrin:plugin/notes'].children = (id) => hostCall('notes.children', [id]).filter((s) => typeof s === 'string');
  const wasi = new WASIShim({ sandbox: { preopens: {}, env: {}, args: [], enableNetwork: false } }).getImportObject();
  const instance = await instantiate(
    (file) => WebAssembly.compile(readFileSync(join(dir, file))),
    { ...wasi, ...host.imports },
  );
  instance.runtime.init(source, filename);
  return instance;
}

const err = (kind, message) => ({ kind, message });
let plugin = null;
for (;;) {
  const m = waiting.shift() ?? readFrame();
  if (!m || m.type === 'exit') break;
  if (m.type === 'cancel' || m.type === 'reply') continue;
  let answer;
  try {
    if (m.type === 'init') {
      plugin = await load(m.source, m.filename ?? 'plugin.js');
      answer = { ok: { logEntry: null, plugin: createHash('sha256').update(m.source).digest('hex'), publicKey: null, runtime: hash } };
    } else if (m.type === 'call') {
      const c = plugin?.computations;
      const a = m.args ?? {};
      if (!c) answer = { error: err('refused', 'no plugin loaded (send init first)') };
      else if (m.fn === 'keys') answer = { ok: c.keys(a.computation ?? '') };
      else if (m.fn === 'load') {
        const v = c.load(a.computation ?? '', a.key ?? '');
        answer = { ok: v === undefined ? null : JSON.parse(v) };
      } else if (m.fn === 'run') {
        c.run(a.computation ?? '', (a.items ?? []).map((i) => ({ key: i.key, input: JSON.stringify(i.input) })));
        answer = { ok: null };
      } else if (m.fn === 'manifest') answer = { ok: JSON.parse(c.manifest()) };
      else answer = { error: err('refused', `no such call: ${m.fn}`) };
    } else {
      answer = { error: err('refused', `unknown message ${m.type}`) };
    }
  } catch (e) {
    answer = { error: err(e?.payload !== undefined ? 'guest' : 'trap', String(e?.payload ?? e?.message ?? e)) };
  }
  writeFrame({ type: 'done', id: m.id, ...answer });
}
process.exit(0);
