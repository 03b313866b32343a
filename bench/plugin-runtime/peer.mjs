// The peer half of the plugin-runtime benchmark: one built JS-runtime component and the benchmark
// plugin under Node.js (jco transpile, JavaScript host), timed phase by phase. Prints one JSON
// object, so that the runtime's own half can divide its times by these.
//
//   node bench/plugin-runtime/peer.mjs [tovrin_plugin_js.wasm|tovrin_plugin_qjs.wasm] [cpu rounds]
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { componentPath, makeHost, transpile } from '../../plugin-runtime/peer/peer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const name = process.argv[2] ?? 'tovrin_plugin_js.wasm';
const cpuRounds = Number(process.argv[3] ?? 1000000);
const source = readFileSync(join(here, 'plugin.cjs'), 'utf8');

const ms = (t0) => performance.now() - t0;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function repeat(n, fn) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    fn();
    times.push(ms(t0));
  }
  return median(times);
}

const peer = await transpile(resolve(componentPath(name)));
try {
  // Compiling: every core module of the transpiled component, as the peer's engine does it.
  const cores = readdirSync(peer.dir).filter((f) => f.endsWith('.wasm'));
  let t0 = performance.now();
  await Promise.all(cores.map((f) => WebAssembly.compile(readFileSync(join(peer.dir, f)))));
  const compile = ms(t0);

  const host = makeHost({ 'notes.children': ['a', 'b'], 'notes.isUserOrigin': true });
  t0 = performance.now();
  const instance = await peer.instantiate(host);
  const instantiate = ms(t0);

  t0 = performance.now();
  instance.runtime.init(source, 'bench.js');
  const init = ms(t0);

  const c = instance.computations;
  const trivial = repeat(200, () => c.run('trivial', []));
  const twoHostCalls = repeat(200, () => c.run('two-host-calls', []));
  const cpu = repeat(5, () => c.run('cpu', [{ key: 'k', input: String(cpuRounds) }]));

  console.log(JSON.stringify({
    peer: 'node-jco', component: name, node: process.version, cpuRounds,
    ms: { compile, instantiate, init, instantiateAndInit: instantiate + init, trivialRun: trivial, runTwoHostCalls: twoHostCalls, cpuRun: cpu },
  }));
} finally {
  peer.dispose();
}
