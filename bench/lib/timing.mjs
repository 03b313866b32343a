// The one way the benchmarks time work in this process: `timed(fn)` gives how long `fn` (and what it awaits) took,
// in ms. Each side of a figure, the project's and its peer's, is timed through it, so that both are timed alike.
//
// With BENCH_CHECK=1 in the environment (or `--check` among the arguments), a benchmark is being checked rather than
// measured: it runs its cases once on a tiny input, and a timed region that waits for a timer or a sleep of the
// benchmark's own is an error, since the time waited would be counted as the work's. A timer or sleep is the
// benchmark's own when it was asked for, while a region was open, from a file under bench/ or from a test helper
// that the benchmark drives the project with (server/testing, web/browser-tests, tests), not from the project's code
// that the region runs (whose timers are part of its work); it is followed through promises by the async context.
// The region waited for it when it fires (or the sleep ends) before the region does. `Atomics.wait` from the benchmark's
// code inside a region is always an error. Timers asked for outside the regions (between samples) are left alone.
// At the end the check prints one line, "bench check: N timed regions (P peer), M waits inside", then each wait,
// and the process fails when a region waited, or when no region or no peer's region was timed at all.
import { AsyncLocalStorage } from 'node:async_hooks';
import { createRequire, syncBuiltinESMExports } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = fileURLToPath(import.meta.url);
const root = path.dirname(path.dirname(path.dirname(here)));
// The benchmarks' own code, and the test helpers they drive the project with (a polling wait of these is a wait).
const benchCode = ['bench', 'server/testing', 'web/browser-tests', 'tests'].map((dir) => path.join(root, dir) + path.sep);

export const checking = process.env.BENCH_CHECK === '1' || process.argv.includes('--check');

const inside = new AsyncLocalStorage();
const tally = { regions: 0, peer: 0, waits: [] };

// Whether the code that asked for a timer is the benchmark's own: the first caller outside this file (and Node's own
// modules) lies in `benchCode`.
function askedByBench() {
  const saved = Error.stackTraceLimit;
  Error.stackTraceLimit = 30;
  const stack = new Error().stack.split('\n').slice(1);
  Error.stackTraceLimit = saved;
  for (const frame of stack) {
    const file = /\((?:file:\/\/)?([^():]+):\d+:\d+\)$|at (?:file:\/\/)?([^():\s]+):\d+:\d+$/.exec(frame.trim());
    const name = file && (file[1] ?? file[2]);
    if (!name || name === here || name.startsWith('node:')) continue;
    return benchCode.some((dir) => name.startsWith(dir));
  }
  return false;
}

function waited(where, name, region) {
  tally.waits.push(`${where}.${name} waited for inside the timed region "${region.name}"`);
}

// The region open where `where.name` is called from the benchmark's own code, else null.
function benchRegion() {
  const region = inside.getStore();
  return region && region.open && askedByBench() ? region : null;
}

// Stands in for a timer function that takes a callback first.
function watchCallback(where, name, original) {
  return function watched(callback, ...rest) {
    const region = benchRegion();
    if (!region || typeof callback !== 'function') return original.call(this, callback, ...rest);
    return original.call(
      this,
      function fired(...args) {
        if (region.open) waited(where, name, region);
        return callback.apply(this, args);
      },
      ...rest,
    );
  };
}

// Stands in for a timer function that gives a promise (or an async iterator, for setInterval).
function watchPromise(where, name, original) {
  return function watched(...args) {
    const region = benchRegion();
    const result = original.apply(this, args);
    if (!region || typeof result?.then !== 'function') return result;
    return result.then((value) => {
      if (region.open) waited(where, name, region);
      return value;
    });
  };
}

// Stands in for a blocking wait.
function watchBlocking(where, name, original) {
  return function watched(...args) {
    const region = benchRegion();
    if (region) waited(where, name, region);
    return original.apply(this, args);
  };
}

function install() {
  const timers = require('node:timers');
  const promises = require('node:timers/promises');
  for (const [where, object] of [['globalThis', globalThis], ['timers', timers]]) {
    for (const name of ['setTimeout', 'setInterval', 'setImmediate']) object[name] = watchCallback(where, name, object[name]);
  }
  for (const name of ['setTimeout', 'setImmediate']) promises[name] = watchPromise('timers/promises', name, promises[name]);
  promises.setInterval = watchBlocking('timers/promises', 'setInterval', promises.setInterval);
  for (const name of ['wait', 'yield']) {
    if (typeof promises.scheduler?.[name] === 'function') {
      promises.scheduler[name] = watchPromise('timers/promises.scheduler', name, promises.scheduler[name].bind(promises.scheduler));
    }
  }
  Atomics.wait = watchBlocking('Atomics', 'wait', Atomics.wait);
  // Named imports of the built-in modules (`import { setTimeout } from 'node:timers/promises'`) see these too.
  syncBuiltinESMExports();
  process.on('exit', (code) => {
    console.log(`bench check: ${tally.regions} timed regions (${tally.peer} peer), ${tally.waits.length} waits inside`);
    for (const message of new Set(tally.waits)) console.log(`  ${message}`);
    if (code === 0 && (tally.waits.length > 0 || tally.regions === 0 || tally.peer === 0)) process.exitCode = 1;
  });
}

if (checking) install();

/**
 * How long `fn` takes, in ms, awaited when it gives a promise. `name` names the region in a check's report; a name
 * starting with "peer" counts the region as the peer's (a check fails when a benchmark timed no peer at all).
 */
export async function timed(name, fn) {
  const region = checking ? { name, open: true } : null;
  if (region) {
    tally.regions += 1;
    if (name.startsWith('peer')) tally.peer += 1;
  }
  // A promise is awaited; a plain value ends the region at once (no turn of the microtasks is counted).
  const run = () => {
    const t0 = performance.now();
    const result = fn();
    if (typeof result?.then !== 'function') return performance.now() - t0;
    return result.then(() => performance.now() - t0);
  };
  if (!region) return run();
  try {
    return await inside.run(region, run);
  } finally {
    region.open = false;
  }
}
