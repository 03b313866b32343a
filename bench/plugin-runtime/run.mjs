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
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildRunners } from './build-runner.mjs';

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

const { plugin_runtime_bench: exe } = await buildRunners('tovrin-bench-plugin-runtime', { plugin_runtime_bench: join(here, 'runner.cpp') });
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
