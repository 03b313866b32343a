// What an idle tovrin-plugin-runner costs the machine: CPU time and wake-ups per second of a runner that has
// loaded a plugin and then waits for its parent, beside a peer that does nothing at all (`sleep`), both read
// from /proc over the same seconds (Linux only).
//
//   node bench/runner/idle.mjs [tovrin_plugin_qjs.wasm|tovrin_plugin_js.wasm] [seconds]
//
// For each process, summed over its threads: CPU time from /proc/<pid>/task/<tid>/schedstat (nanoseconds;
// /proc/<pid>/stat's utime + stime, in clock ticks, is printed too, but its 10 ms steps cannot show a fraction
// of a millisecond per second) and context switches from .../status, which count the times a thread went to
// sleep and was woken. Prints a table and one JSON object; the goal is under 0.1 ms of CPU per second.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { componentPath, decode, encode, runnerPath } from '../../tests/runner/parent.mjs';

const name = process.argv[2] ?? 'tovrin_plugin_qjs.wasm';
const seconds = Number(process.argv[3] ?? 10);
const component = componentPath(name);
if (!runnerPath || !existsSync(component)) {
  console.error('build the runner and the components first (scripts/build)');
  process.exit(1);
}

// CPU nanoseconds, clock ticks of user + system time, and context switches of a process, over its threads.
function usage(pid) {
  let cpuNs = 0;
  let switches = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    cpuNs += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    for (const key of ['voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches'])
      switches += Number(status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))[1]);
  }
  // Fields after the command name (which is in parentheses and may hold blanks): utime is the 14th field.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return { cpuNs, switches, ticks };
}

const cacheDir = mkdtempSync(join(tmpdir(), 'tovrin-bench-idle-'));
const runner = spawn(runnerPath, ['--runtime', component, '--cache', cacheDir, '--key', join(cacheDir, 'runner.key')], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
let rest = Buffer.alloc(0);
const answered = new Promise((resolve) => {
  runner.stdout.on('data', (chunk) => {
    const [frames, r] = decode(Buffer.concat([rest, chunk]));
    rest = r;
    for (const { value } of frames) {
      if (value.type === 'host') runner.stdin.write(encode({ type: 'reply', id: value.id, ok: 1 }));
      if (value.type === 'done') resolve(value);
    }
  });
});
const SOURCE = `module.exports = { id: 'bench.idle', computations: [{ id: 'c', version: 1, keys() { return ['a']; }, run() {} }] };`;
runner.stdin.write(encode({ type: 'init', id: 1, source: SOURCE, filename: 'idle.js', grant: { interfaces: [] } }));
const done = await answered;
if (done.error) throw new Error(JSON.stringify(done.error));
const peer = spawn('sleep', [String(seconds + 60)], { stdio: 'ignore' });
// Let whatever follows the answer settle before the window opens.
await new Promise((r) => setTimeout(r, 500));

const before = { runner: usage(runner.pid), peer: usage(peer.pid) };
await new Promise((r) => setTimeout(r, seconds * 1000));
const after = { runner: usage(runner.pid), peer: usage(peer.pid) };

runner.stdin.end();
peer.kill();
await new Promise((r) => runner.on('close', r));
rmSync(cacheDir, { recursive: true, force: true });

const figures = {};
for (const side of ['runner', 'peer']) {
  const a = before[side];
  const b = after[side];
  figures[side] = {
    cpuMsPerSecond: (b.cpuNs - a.cpuNs) / 1e6 / seconds,
    wakeupsPerSecond: (b.switches - a.switches) / seconds,
    clockTicks: b.ticks - a.ticks,
  };
}
const f = (x) => x.toFixed(4).padStart(12);
console.log(`idle for ${seconds} s after an init (${name}); per second, summed over each process's threads`);
console.log('figure                    runner    peer (sleep)');
for (const k of ['cpuMsPerSecond', 'wakeupsPerSecond', 'clockTicks'])
  console.log(`${k.padEnd(18)} ${f(figures.runner[k])} ${f(figures.peer[k])}`);
const goals = { cpuUnder0_1msPerSecond: figures.runner.cpuMsPerSecond < 0.1 };
console.log(JSON.stringify({ component: name, seconds, ...figures, goals }));
