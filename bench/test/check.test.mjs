// Every benchmark that times work in Node.js runs once on a tiny input with its timed regions checked
// (lib/timing.mjs): it must time its project's side and its peer's through the one helper, and no region may wait
// for a timer or sleep of the benchmark's own.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { skip as no_runner } from '../../server/testing/plugin_server.mjs';

const run = promisify(execFile);
const bench = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const root = path.dirname(bench);

// Runs `script` (relative to bench/) with `args` in check mode: its exit code, output and the check's summary.
async function check(script, args = []) {
  let out;
  let code = 0;
  try {
    out = await run(process.execPath, [path.join(bench, script), ...args, '--check'], {
      cwd: root,
      env: { ...process.env, BENCH_CHECK: '1' },
      maxBuffer: 16 * 1024 * 1024,
      timeout: 120_000,
    });
  } catch (err) {
    out = err;
    code = err.code;
  }
  const text = `${out.stdout}\n${out.stderr}`;
  const m = /bench check: (\d+) timed regions \((\d+) peer\), (\d+) waits inside/.exec(text);
  return { code, text, regions: m && Number(m[1]), peer: m && Number(m[2]), waits: m && Number(m[3]) };
}

describe('the timing check', { concurrency: true }, () => {
  const cases = [
    ['sound', 0, null],
    ['sleep in the peer', 1, /globalThis\.setTimeout waited for inside the timed region "peer: work"/],
    ['promised sleep deep in a call', 1, /timers\/promises\.setTimeout waited for inside the timed region "project: work"/],
    ['wait for the event loop', 1, /setImmediate waited for inside the timed region "peer: work"/],
    ['blocking wait', 1, /Atomics\.wait waited for inside the timed region "project: work"/],
    ['polling helper', 1, /setTimeout waited for inside the timed region "project: work"/],
    ['no peer timed', 1, /1 timed regions \(0 peer\)/],
  ];
  for (const [name, code, message] of cases) {
    test(name, async () => {
      const r = await check('test/waits.mjs', [name]);
      assert.equal(r.code, code, r.text);
      if (message) assert.match(r.text, message);
      else assert.equal(r.waits, 0, r.text);
    });
  }
});

// The benchmarks that time in Node.js, with the arguments of a tiny run beside --check.
const CHECKED = {
  'server/run.mjs': [],
  'server/search.mjs': [],
  'server/first-load.mjs': [],
  'server/large-body.mjs': [],
  'server/set-values.mjs': [],
  'web/palette-server-bench.mjs': [],
  'web/store-bench.mjs': [],
};
// Those that need what a build makes, and say why they are skipped without it.
const SKIP = { 'server/set-values.mjs': no_runner };
// The benchmarks timed elsewhere: in the page (chromium's clock, key or navigation to the painted frame), in a
// native program, or by the desktop window's harness; and the peers and helpers those scripts start as programs of
// their own, and a reader of traces that times nothing.
const ELSEWHERE = [
  'plugin-runtime/peer.mjs', 'runner/peer-runner.mjs', 'plugins/frames-tap.mjs', 'web/traceSteps.mjs',
  'web/first-paint.mjs', 'web/main-script.mjs', 'web/palette-bench.mjs', 'web/views-bench.mjs',
  'editor/editor-bench.mjs', 'history/word-diff-bench.mjs', 'plugins/keystroke-to-fact.mjs',
  'desktop/startup.mjs', 'desktop/typing.mjs', 'runner/run.mjs', 'runner/idle.mjs', 'plugin-runtime/run.mjs', 'js-native/run.mjs',
];

test('every benchmark script is checked here or known to be timed elsewhere', () => {
  const scripts = [];
  for (const dir of fs.readdirSync(bench)) {
    if (['lib', 'test', 'node_modules'].includes(dir) || !fs.statSync(path.join(bench, dir)).isDirectory()) continue;
    for (const file of fs.readdirSync(path.join(bench, dir))) {
      if (!file.endsWith('.mjs')) continue;
      const text = fs.readFileSync(path.join(bench, dir, file), 'utf8');
      // A script that is run (not a module the others import) reads its arguments or prints its figures.
      if (/process\.argv|parseArgs|console\.log/.test(text)) scripts.push(`${dir}/${file}`);
    }
  }
  const known = new Set([...Object.keys(CHECKED), ...ELSEWHERE]);
  assert.deepEqual(scripts.filter((s) => !known.has(s)), []);
});

describe('each benchmark, once on a tiny input', { concurrency: 3 }, () => {
  for (const [script, args] of Object.entries(CHECKED)) {
    test(script, { skip: SKIP[script] ?? false }, async () => {
      const r = await check(script, args);
      assert.equal(r.code, 0, r.text);
      assert.ok(r.regions > 1 && r.peer > 0, r.text);
      assert.equal(r.waits, 0, r.text);
    });
  }
});
