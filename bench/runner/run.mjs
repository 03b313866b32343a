// Start-up and round-trip figures of tovrin-plugin-runner beside the peer (the same component under Node.js
// through jco transpile, bench/runner/peer-runner.mjs), both driven by the same frames from this parent.
//
//   node bench/runner/run.mjs [tovrin_plugin_qjs.wasm|tovrin_plugin_js.wasm] [rounds]
//
// Prints a table and one JSON object: for each program, process start to the first `done` of an init with a
// cold and a warm cache, the median `call` round trip (`keys`), and the median host-call round trip (a
// `run` making 50 `store.get` calls, divided by 50, less nothing: the run's own cost is in the figure). The
// runner is measured on its default tier (compiled: machine code once a function is hot) and, in the same
// run, with TOVRIN_RUNNER_TIER=interpreter in its environment; the goals are checked on the default.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { componentPath, decode, encode, repo, runnerPath } from '../../tests/runner/parent.mjs';

const name = process.argv[2] ?? 'tovrin_plugin_qjs.wasm';
const rounds = Number(process.argv[3] ?? 200);
const component = componentPath(name);
if (!runnerPath || !existsSync(component)) {
  console.error('build the runner and the components first (cmake --build …; cd plugin-runtime && npm run build)');
  process.exit(1);
}

const SOURCE = `module.exports = { id: 'bench.runner', computations: [
  { id: 'c', version: 1, keys() { return ['a']; }, run() {} },
  { id: 'host', version: 1, run(ctx) { for (let i = 0; i < 50; i++) ctx.host.store.get('k'); } },
] };`;

function start(program, cacheDir) {
  const [cmd, args] =
    program !== 'peer'
      ? [runnerPath, ['--runtime', component, '--cache', cacheDir, '--key', join(cacheDir, 'runner.key')]]
      : [process.execPath, [join(repo, 'bench/runner/peer-runner.mjs'), '--runtime', component, '--cache', cacheDir]];
  const t0 = process.hrtime.bigint();
  const env = { ...process.env };
  if (program === 'interpreter') env.TOVRIN_RUNNER_TIER = 'interpreter';
  else delete env.TOVRIN_RUNNER_TIER;
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  let rest = Buffer.alloc(0);
  const pending = new Map();
  child.stdout.on('data', (chunk) => {
    const [frames, r] = decode(Buffer.concat([rest, chunk]));
    rest = r;
    for (const { value } of frames) {
      if (value.type === 'host') child.stdin.write(encode({ type: 'reply', id: value.id, ok: 1 }));
      if (value.type === 'done') pending.get(value.id)?.(value);
    }
  });
  let id = 0;
  const request = (message) =>
    new Promise((res) => {
      const mid = ++id;
      pending.set(mid, (v) => {
        pending.delete(mid);
        if (v.error) throw new Error(`${program}: ${JSON.stringify(v.error)}`);
        res(v);
      });
      child.stdin.write(encode({ ...message, id: mid }));
    });
  const exited = new Promise((res) => child.on('close', res));
  return { t0, request, stop: () => (child.stdin.end(), exited) };
}

const msSince = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function measure(program) {
  const cacheDir = mkdtempSync(join(tmpdir(), `tovrin-bench-${program}-`));
  const startToInit = async () => {
    const p = start(program, cacheDir);
    await p.request({ type: 'init', source: SOURCE, filename: 'bench.js', grant: { interfaces: ['store'] } });
    const ms = msSince(p.t0);
    return { p, ms };
  };
  const cold = await startToInit();
  await cold.p.stop();
  const warms = [];
  let last;
  for (let i = 0; i < 5; i++) {
    last = await startToInit();
    warms.push(last.ms);
    if (i < 4) await last.p.stop();
  }
  const p = last.p;
  const call = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await p.request({ type: 'call', fn: 'keys', args: { computation: 'c' } });
    call.push(msSince(t0));
  }
  const host = [];
  for (let i = 0; i < Math.max(10, rounds / 10); i++) {
    const t0 = process.hrtime.bigint();
    await p.request({ type: 'call', fn: 'run', args: { computation: 'host', items: [] } });
    host.push(msSince(t0) / 50);
  }
  await p.stop();
  rmSync(cacheDir, { recursive: true, force: true });
  return { coldStartToInit: cold.ms, warmStartToInit: median(warms), callRoundTrip: median(call), hostCallRoundTrip: median(host) };
}

// The floor on this machine: an empty C++ program (`int main() {}`) from its start to its exit, timed as the
// starts above are (from the spawn to the process's end), eleven times in the same run.
async function emptyProgramStart() {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-bench-empty-'));
  const program = join(dir, 'empty');
  const built = spawnSync('c++', ['-O2', '-x', 'c++', '-', '-o', program], { input: 'int main() {}\n' });
  if (built.status !== 0) return null;
  const times = [];
  for (let i = 0; i < 11; i++) {
    const t0 = process.hrtime.bigint();
    const child = spawn(program, [], { stdio: 'ignore' });
    await new Promise((res) => child.on('close', res));
    times.push(msSince(t0));
  }
  rmSync(dir, { recursive: true, force: true });
  return median(times);
}

const floor = await emptyProgramStart();
const runner = await measure('runner');
const interpreter = await measure('interpreter');
const peer = await measure('peer');
const f = (x) => x.toFixed(3).padStart(10);
console.log(`component ${name}, ${rounds} rounds; milliseconds (medians; the cold start is one run)`);
console.log('figure                      runner interpreter       peer   runner/peer  interpreter/peer');
for (const k of Object.keys(runner))
  console.log(`${k.padEnd(22)} ${f(runner[k])}  ${f(interpreter[k])} ${f(peer[k])}    ${f(runner[k] / peer[k])}    ${f(interpreter[k] / peer[k])}`);
if (floor !== null)
  console.log(`empty C++ program, start to exit: ${floor.toFixed(3)} ms (the runner's warm start is ${(runner.warmStartToInit / floor).toFixed(2)}× that)`);
// The warm start's goal: 20 ms for the QuickJS component, 60 ms for the SpiderMonkey one.
const warmGoalMs = name.includes('qjs') ? 20 : 60;
const goals = {
  [`warmStartUnder${warmGoalMs}ms`]: runner.warmStartToInit < warmGoalMs,
  warmStartUnder100ms: runner.warmStartToInit < 100,
  warmStartWithin2xPeer: runner.warmStartToInit <= 2 * peer.warmStartToInit,
  callWithin2xPeer: runner.callRoundTrip <= 2 * peer.callRoundTrip,
};
console.log(JSON.stringify({ component: name, runner, interpreter, peer, emptyProgramStartToExit: floor, goals }));
