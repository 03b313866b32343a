// The js-native benchmark: one JavaScript CPU benchmark (workload.js) inside each JS-runtime component on the
// project's runtime, in QuickJS built natively with clang-14 -O2, in the same QuickJS source built for
// wasm32-wasi and run on the engine as a plain core module, and (when Debian's libmozjs is installed) in
// SpiderMonkey built natively with its JITs off. Prints each median time and the ratios to native.
//
//   node bench/js-native/run.mjs [--rounds N] [--repeat N] [--cpu N | --no-pin] [--components qjs,js]
//                                [--tiers tiered,optimized] [--no-budget]
//
// --rounds: the benchmark's rounds (default 150, a few hundred ms in native QuickJS); --repeat: how many times
// every runtime runs in a fresh process, taking turns (default 3), each time the median of five calls, and the
// figure the median over the processes; --cpu: the CPU every run is pinned to (default the last one);
// --components: which of plugin-runtime/dist's components; --tiers: the engine's tiers (tiered: its default,
// optimized: every function made by the optimising compiler at its first call; also first-call, baseline and
// interpreter, as bench/plugin-runtime names them); --no-budget: the engine without fuel and epoch checks (the
// plugin runner always has them).
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import { buildRunners } from '../plugin-runtime/build-runner.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const work = join(root, 'build', 'js-native');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const rounds = Number(option('--rounds', '150'));
const repeats = Number(option('--repeat', '3'));
const cpu = args.includes('--no-pin') ? null : Number(option('--cpu', String(cpus().length - 1)));
const components = option('--components', 'qjs,js').split(',');
const tiers = option('--tiers', 'tiered,optimized').split(',');
const budget = !args.includes('--no-budget');
const callsPerProcess = 5;

function sh(cmd, cmdArgs, opts = {}) {
  const r = spawnSync(cmd, cmdArgs, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${cmdArgs.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}
const pinned = (exe, exeArgs) => (cpu === null ? sh(exe, exeArgs) : sh('taskset', ['-c', String(cpu), exe, ...exeArgs]));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// QuickJS's source from Debian (the source package `quickjs`), fetched once into build/js-native/ with apt's own
// client and a sources list of its own, so that the machine's apt configuration is left alone.
function quickjsSource() {
  const dir = join(work, 'quickjs');
  if (existsSync(join(dir, 'quickjs.c'))) return dir;
  const apt = join(work, 'apt');
  mkdirSync(join(apt, 'lists', 'partial'), { recursive: true });
  writeFileSync(join(apt, 'sources.list'), 'deb-src http://deb.debian.org/debian trixie main\n');
  const aptOptions = ['-o', `Dir::Etc::SourceList=${join(apt, 'sources.list')}`, '-o', 'Dir::Etc::SourceParts=/dev/null',
    '-o', `Dir::State::Lists=${join(apt, 'lists')}`, '-o', 'APT::Get::List-Cleanup=0'];
  sh('apt-get', [...aptOptions, 'update', '-q']);
  sh('apt-get', [...aptOptions, 'source', '--download-only', 'quickjs'], { cwd: apt });
  const dsc = sh('sh', ['-c', 'ls quickjs_*.dsc'], { cwd: apt }).trim().split('\n').pop();
  sh('dpkg-source', ['-x', dsc, dir], { cwd: apt });
  return dir;
}

// Builds `what` with `command` unless its inputs (files and the command) are unchanged since the last build.
function buildOnce(out, inputs, command) {
  const h = createHash('sha256').update(JSON.stringify(command));
  for (const f of inputs) h.update(f).update(readFileSync(f));
  const stamp = `${out}.inputs`;
  const digest = h.digest('hex');
  if (existsSync(out) && existsSync(stamp) && readFileSync(stamp, 'utf8') === digest) return out;
  sh(command[0], command.slice(1));
  writeFileSync(stamp, digest);
  return out;
}

// The reference checksum, from V8 (an engine none of the measured runtimes share).
const workload = readFileSync(join(here, 'workload.js'), 'utf8');
const context = vm.createContext({});
vm.runInContext(workload, context);
const expected = vm.runInContext(`jsBench(${rounds})`, context) >>> 0;

mkdirSync(work, { recursive: true });
const qjs = quickjsSource();
const qjsVersion = readFileSync(join(qjs, 'VERSION'), 'utf8').trim();

// The script compiled into both QuickJS builds.
const bytes = Buffer.from(workload);
const header = join(work, 'workload_js.h');
const headerText = `static const unsigned char workload_js[] = {${[...bytes, 0].join(',')}};\n` +
  `static const unsigned int workload_js_len = ${bytes.length};\n`;
if (!existsSync(header) || readFileSync(header, 'utf8') !== headerText) writeFileSync(header, headerText);

const qjsSources = ['quickjs.c', 'dtoa.c', 'libregexp.c', 'libunicode.c', 'cutils.c'].map((f) => join(qjs, f));
const hostSource = join(here, 'qjs_host.c');
const defines = ['-D_GNU_SOURCE', `-DCONFIG_VERSION="${qjsVersion}"`];
const inputs = [...qjsSources, hostSource, header];
console.error('js-native: building QuickJS natively and for wasm32-wasi, and the runners (the first time takes a minute)');
const nativeQjs = buildOnce(join(work, 'js_native_qjs'), inputs,
  ['clang-14', '-O2', '-w', ...defines, `-I${qjs}`, `-I${work}`, ...qjsSources, hostSource, '-lm', '-o', join(work, 'js_native_qjs')]);
const wasmInclude = join(here, 'wasi-include');
const wasmQjs = buildOnce(join(work, 'qjs_host.wasm'), [...inputs, join(wasmInclude, 'pthread.h'), join(wasmInclude, 'setjmp.h')],
  ['clang-14', '--target=wasm32-wasi', '-mexec-model=reactor', '-O2', '-w', ...defines, `-I${wasmInclude}`, `-I${qjs}`,
    `-I${work}`, ...qjsSources, hostSource, '-lm', '-Wl,-z,stack-size=8388608', '-o', join(work, 'qjs_host.wasm')]);

// SpiderMonkey natively, from Debian's libmozjs (another version than the component's), when it is installed.
const mozjsInclude = '/usr/include/mozjs-102';
const mozjsHost = join(here, 'mozjs_host.cpp');
const nativeMozjs = existsSync(mozjsInclude)
  ? buildOnce(join(work, 'js_native_mozjs'), [mozjsHost, header],
    ['g++', '-std=c++17', '-O2', '-w', `-I${mozjsInclude}`, `-I${work}`, mozjsHost, '-lmozjs-102', '-o', join(work, 'js_native_mozjs')])
  : null;

const runners = await buildRunners('tovrin-bench-js-native', {
  plugin_runtime_bench: join(root, 'bench', 'plugin-runtime', 'runner.cpp'),
  js_native_core: join(here, 'core_runner.cpp'),
});

// The plugin the components run: the benchmark, with the checksum it must give (a different one fails the run).
const plugin = join(work, 'plugin.cjs');
writeFileSync(plugin, `"use strict";\n${workload}\nconst EXPECTED = ${expected};\n` + `exports.default = {
  id: "bench.js-native",
  name: "JavaScript CPU benchmark",
  version: "1.0.0",
  computations: [
    { id: "trivial", version: 1, load: () => null, run() {} },
    { id: "two-host-calls", version: 1, load: () => null, run(ctx) { ctx.host.children("root"); ctx.host.isUserOrigin("user"); } },
    {
      id: "cpu",
      version: 1,
      load: () => null,
      run(ctx, items) {
        const h = jsBench(Number(items[0].input));
        if (h !== EXPECTED) throw new Error("checksum " + h + ", expected " + EXPECTED);
      },
    },
  ],
};
`);

// Each runtime: a label and one process run giving the median milliseconds of its calls.
const timedLines = (out, label) => {
  const lines = out.trim().split('\n').map((l) => l.split(' '));
  for (const [, h] of lines) if (Number(h) !== expected) throw new Error(`${label}: checksum ${h}, expected ${expected}`);
  return median(lines.map(([ms]) => Number(ms)));
};
const budgetFlag = budget ? [] : ['--no-budget'];
const runtimes = [
  { key: 'qjs-native', label: `QuickJS ${qjsVersion}, native clang-14 -O2`, run: () => timedLines(pinned(nativeQjs, [String(rounds), String(callsPerProcess)]), 'native QuickJS') },
  ...tiers.map((t) => ({
    key: `qjs-core-${t}`, label: `QuickJS ${qjsVersion}, wasm32 core module, ${t}`, tier: t,
    run: () => timedLines(pinned(runners.js_native_core, [wasmQjs, String(rounds), String(callsPerProcess), '--tier', t, ...budgetFlag]), `wasm32 QuickJS (${t})`),
  })),
  ...(nativeMozjs ? [{ key: 'mozjs-native', label: 'SpiderMonkey 102 (Debian), native, JITs off', run: () => timedLines(pinned(nativeMozjs, [String(rounds), String(callsPerProcess)]), 'native SpiderMonkey') }] : []),
];
for (const c of components) {
  const path = join(root, 'plugin-runtime', 'dist', `tovrin_plugin_${c}.wasm`);
  if (!existsSync(path)) {
    console.log(`tovrin_plugin_${c}.wasm: not built (run \`npm run build\` in plugin-runtime); left out`);
    continue;
  }
  for (const t of tiers) {
    runtimes.push({
      key: `${c}-component-${t}`, label: `tovrin_plugin_${c}.wasm, ${t}`, tier: t,
      run: () => JSON.parse(pinned(runners.plugin_runtime_bench, [path, plugin, String(rounds), '--tier', t, ...budgetFlag])).ms.cpuRun,
    });
  }
}

const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
console.log(`js-native benchmark: ${rounds} rounds (checksum ${expected}, from V8), ${budget ? 'fuel + epochs on' : 'no budget'}, ` +
  `${cpu === null ? 'not pinned' : `pinned to CPU ${cpu}`}; median of ${callsPerProcess} calls per process, median of ${repeats} process(es) ` +
  `each, runtimes taking turns; load average before: ${load()}`);
const times = Object.fromEntries(runtimes.map((r) => [r.key, []]));
for (let i = 0; i < repeats; i++) for (const r of runtimes) times[r.key].push(r.run());
const ms = Object.fromEntries(runtimes.map((r) => [r.key, median(times[r.key])]));

const pad = (s, n) => String(s).padEnd(n);
const lpad = (s, n) => String(s).padStart(n);
const ratio = (a, b) => (b ? `${(ms[a] / ms[b]).toFixed(2)}x` : '');
console.log(`load average after: ${load()}\n`);
console.log(`${pad('runtime', 52)}${lpad('ms', 10)}${lpad('/ native QuickJS', 18)}${lpad('/ native SpiderMonkey', 23)}  runs (ms)`);
for (const r of runtimes) {
  const vsQjs = r.key.startsWith('qjs') ? ratio(r.key, 'qjs-native') : '';
  const vsMoz = r.key.startsWith('js-') || r.key === 'mozjs-native' ? ratio(r.key, nativeMozjs ? 'mozjs-native' : null) : '';
  console.log(`${pad(r.label, 52)}${lpad(ms[r.key].toFixed(1), 10)}${lpad(vsQjs, 18)}${lpad(vsMoz, 23)}  ${times[r.key].map((t) => t.toFixed(0)).join(' ')}`);
}
if (!nativeMozjs) console.log(`\nno native SpiderMonkey: ${mozjsInclude} is missing (Debian's libmozjs-102-dev)`);
