// The plugin-runtime benchmark: builds the runtime's half (runner.cpp with wasm/core, wasm/component and
// wasm/wasi, g++ -O2), runs it and the peer (peer.mjs) on the same component and plugin, and prints each phase's
// times and the ratio runtime / peer.
//
//   node bench/plugin-runtime/run.mjs [--components qjs,js] [--rounds N] [--repeat N] [--no-budget]
//                                     [--tiers tiered,first-call,interpreter]
//
// --components: which of plugin-runtime/dist's components, in order (qjs = tovrin_plugin_qjs.wasm, js =
// tovrin_plugin_js.wasm); --rounds: the CPU loop's rounds (default 1000000); --repeat: how many times each side
// runs, alternating, the phases being medians over the runs (default 1); --no-budget: the runtime without
// fuel and epoch checks (the plugin runner always has them); --tiers: the engine's tiers to run, side by side
// in this one run: tiered (the default: a function runs on the interpreter until it is hot, then as machine
// code; "tiered:CALLS:BACK_EDGES" sets after how many calls, and within a call after how many loop back-edges,
// "off" for no switch within a call; hot machine code moves on to the optimising compiler's after 1,000 calls
// or loop rounds), first-call (every function compiled at its first call), baseline (the default without the
// optimising compiler), optimized (every function made by the optimising compiler at its first call) and
// interpreter (no machine code). The goals are checked on the first tier given.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const components = option('--components', 'qjs,js').split(',').map((c) => `tovrin_plugin_${c}.wasm`);
const rounds = Number(option('--rounds', '1000000'));
const budget = !args.includes('--no-budget');
const tiers = option('--tiers', 'tiered,first-call,interpreter').split(',');
const repeats = Number(option('--repeat', '1'));

function sh(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${cmdArgs.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

/**
 * Builds the runner into a cache directory. Everything is rebuilt when any source or header of wasm/core,
 * wasm/component, wasm/wasi or the runner changed since the last build (by content), and the build is redone
 * when they change while it runs, so the objects always come from one state of the sources.
 */
async function buildRunner() {
  const out = join(tmpdir(), 'tovrin-bench-plugin-runtime');
  mkdirSync(out, { recursive: true });
  // With the one header of platform/ the runtime shares (UTF-8).
  const rooms = [...['core', 'component', 'wasi'].map((r) => join(root, 'wasm', r)), join(root, 'platform', 'utf8')];
  const flags = ['-std=c++23', '-O2', '-DNDEBUG', ...rooms.map((r) => `-I${join(r, 'include')}`)];
  const files = () => {
    const found = [join(here, 'runner.cpp')];
    const walk = (d) => {
      for (const f of readdirSync(d, { withFileTypes: true })) {
        if (f.isDirectory()) {
          if (f.name !== 'tests' && f.name !== 'fuzz') walk(join(d, f.name));
        } else if (/\.(h|cpp)$/.test(f.name)) found.push(join(d, f.name));
      }
    };
    rooms.forEach(walk);
    return found.sort();
  };
  const state = () => {
    const h = createHash('sha256').update(flags.join(' '));
    for (const f of files()) h.update(f).update(readFileSync(f));
    return h.digest('hex');
  };
  const exe = join(out, 'plugin_runtime_bench');
  const stamp = join(out, 'sources.sha256');
  for (let attempt = 0; attempt < 3; attempt++) {
    const before = state();
    if (existsSync(exe) && existsSync(stamp) && readFileSync(stamp, 'utf8') === before) return exe;
    const sources = files().filter((f) => f.endsWith('.cpp'));
    const objects = sources.map((s) => join(out, `${basename(dirname(dirname(s)))}-${basename(s, '.cpp')}.o`));
    // At most four compilers at once.
    const queue = sources.map((s, i) => [s, objects[i]]);
    const worker = async () => {
      for (let job = queue.shift(); job !== undefined; job = queue.shift()) {
        const [src, obj] = job;
        const code = await new Promise((done) => spawn('g++', [...flags, '-c', src, '-o', obj], { stdio: 'inherit' }).on('close', done));
        if (code !== 0) throw new Error(`compiling ${src} failed`);
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    sh('g++', [...objects, '-o', exe]);
    if (state() === before) {
      writeFileSync(stamp, before);
      return exe;
    }
  }
  throw new Error('the sources of wasm/ kept changing while the runner was built; try again later');
}

const phases = [
  ['compile', 'compile', null],
  ['instantiate', 'instantiate', null],
  ['init', 'init', null],
  ['instantiate + init', 'instantiateAndInit', 3],
  ['trivial run', 'trivialRun', 2],
  ['run, two host calls', 'runTwoHostCalls', null],
  ['CPU-heavy loop', 'cpuRun', 10],
];

// The plugin runner's default budget of one call: fuel and time limit.
const defaultFuel = 2_000_000_000;
const defaultTimeMs = 10_000;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pad = (s, n) => String(s).padEnd(n);
const lpad = (s, n) => String(s).padStart(n);

const exe = await buildRunner();
const plugin = join(here, 'plugin.cjs');
console.log(`plugin-runtime benchmark: runtime (${budget ? 'fuel + epochs' : 'no budget'}; tiers ${tiers.join(', ')}) / peer (Node ${process.version}, jco transpile), ` +
  `CPU loop ${rounds} rounds, median of ${repeats} process run(s) each, load average ${loadavg()[0].toFixed(1)}`);
for (const name of components) {
  const path = join(root, 'plugin-runtime/dist', name);
  if (!existsSync(path)) {
    console.log(`\n${name}: not built (run \`npm run build\` in plugin-runtime)`);
    continue;
  }
  // Each side (every tier, and the peer) runs in its own process, taking turns, `repeats` times; each phase is
  // the median over them.
  const runsOf = Object.fromEntries(tiers.map((t) => [t, []]));
  const peerRuns = [];
  for (let i = 0; i < repeats; i++) {
    for (const tier of tiers)
      runsOf[tier].push(JSON.parse(sh(exe, [path, plugin, String(rounds), '--tier', tier, ...(budget ? [] : ['--no-budget'])])));
    peerRuns.push(JSON.parse(sh(process.execPath, [join(here, 'peer.mjs'), name, String(rounds)])));
  }
  const medianOf = (runs) => ({
    ...runs[0],
    ms: Object.fromEntries(Object.keys(runs[0].ms).map((k) => [k, median(runs.map((r) => r.ms[k]))])),
  });
  const peer = medianOf(peerRuns);
  const byTier = Object.fromEntries(tiers.map((t) => [t, medianOf(runsOf[t])]));
  const ours = byTier[tiers[0]];
  console.log(`\n${name}: ms, and in brackets the ratio to the peer`);
  console.log(`${pad('phase', 22)}${tiers.map((t) => lpad(t, 22)).join('')}${lpad('peer', 11)}  goal (${tiers[0]})`);
  for (const [label, key, goal] of phases) {
    const b = peer.ms[key];
    const cells = tiers.map((t) => lpad(`${byTier[t].ms[key].toFixed(3)} (${(byTier[t].ms[key] / b).toFixed(2)}×)`, 22));
    const ratio = ours.ms[key] / b;
    const verdict = goal === null ? '' : `${ratio <= goal ? 'met' : 'missed'} (within ${goal}×)`;
    console.log(`${pad(label, 22)}${cells.join('')}${lpad(b.toFixed(3), 11)}  ${verdict}`);
  }
  if (budget) {
    // The amount of guest work in each phase as the engine charges it (one unit per operator that does work),
    // and how long the plugin runner's default fuel lasts at the CPU loop's rate.
    const fuel = ours.fuel;
    const n = (key) => fuel[key].toLocaleString('en');
    console.log(`fuel charged on the runtime: init ${n('init')}, trivial run ${n('trivialRun')}, ` +
      `two host calls ${n('runTwoHostCalls')}, CPU loop ${n('cpuRun')}`);
    const lasts = defaultFuel / (fuel.cpuRun / ours.ms.cpuRun);
    console.log(`the default fuel (${defaultFuel.toLocaleString('en')}) lasts ${Math.round(lasts).toLocaleString('en')} ms ` +
      `of the CPU loop on the ${tiers[0]} tier (${Math.round(fuel.cpuRun / ours.ms.cpuRun).toLocaleString('en')} fuel per ms); ` +
      `goal: longer than the default time limit of ${defaultTimeMs.toLocaleString('en')} ms: ${lasts > defaultTimeMs ? 'met' : 'missed'}`);
  }
}
