// Loaded into the server by first-load.mjs (node --require): notes every turn of the event loop longer than 15 ms
// (seen as a 1 ms timer coming late) with the CPU time the process used in it (all its threads: the collector's
// and the compiler's helpers too) and the CPU time of the event loop's own thread (from the kernel's scheduler
// figures for this thread, in nanoseconds), and writes them at exit to the file named by LOOP_TURNS_OUT, one JSON
// line: { turns: [{ at, ms, cpu, thread }] }, `at` in milliseconds since the epoch.
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const { isMainThread } = require('node:worker_threads');

// Node loads this into the server's worker threads too: only the event loop's thread is timed.
if (!isMainThread) return;

const schedstat = fs.openSync('/proc/thread-self/schedstat', 'r');
const text = Buffer.alloc(128);
const thread_ms = () => {
  const n = fs.readSync(schedstat, text, 0, text.length, 0);
  return Number(text.toString('latin1', 0, n).split(' ')[0]) / 1e6;
};

const turns = [];
let last = performance.now();
let last_cpu = process.cpuUsage();
let last_thread = thread_ms();
setInterval(() => {
  const now = performance.now();
  const cpu = process.cpuUsage();
  const thread = thread_ms();
  if (now - last > 15) {
    const used = (cpu.user - last_cpu.user + cpu.system - last_cpu.system) / 1000;
    turns.push({ at: performance.timeOrigin + last, ms: now - last, cpu: used, thread: thread - last_thread });
  }
  last = now;
  last_cpu = cpu;
  last_thread = thread;
}, 1).unref();
process.on('exit', () => fs.writeFileSync(process.env.LOOP_TURNS_OUT, `${JSON.stringify({ turns })}\n`));
