// Where a page's start went, read from chromium's performance trace of it: for each step, its wall time and the
// thread's own CPU time meanwhile (the trace's `tdur`). On a machine shared with other work the two part: a step's
// wall time holds the time its thread waited for a CPU, its CPU time does not, so only the CPU time says what the
// step itself costs.
import { readFileSync } from 'node:fs';

const ms = (us) => us / 1000;

/**
 * The page's own thread in a trace of its start: the parse of the page's document (whose thread it is), the
 * navigation's start, and a test for the thread's complete events. Null without the document's parse.
 */
function pageThread(events) {
  const parse = events.find((e) => e.name === 'ParseHTML' && e.ph === 'X' && /^https?:/.test(e.args?.beginData?.url ?? ''));
  if (!parse) return null;
  const start = events.find((e) => e.name === 'navigationStart' && e.pid === parse.pid && /^https?:/.test(e.args?.data?.documentLoaderURL ?? ''));
  return { parse, start, onMain: (e) => e.ph === 'X' && e.pid === parse.pid && e.tid === parse.tid };
}

/**
 * The steps of the start traced in `file` (the page's own renderer thread: the one that parsed the page): the inline
 * scripts in order, the app's script parsed off the main thread, the module's evaluation, the calls into the app's
 * script, style, layout, paint and microtasks, and all the thread's tasks, each `{ step, wall, cpu }` in ms.
 */
export function traceSteps(file, appScript = /\/assets\/appStart-[^/]*\.js$/) {
  const data = JSON.parse(readFileSync(file, 'utf8'));
  const events = Array.isArray(data) ? data : data.traceEvents;
  const thread = pageThread(events);
  if (!thread) return [];
  const { parse, onMain } = thread;
  const pageUrl = parse.args.beginData.url.replace(/#.*$/, '');
  const steps = [];
  const add = (step, list) => {
    if (list.length === 0) return;
    steps.push({
      step,
      wall: ms(list.reduce((s, e) => s + (e.dur ?? 0), 0)),
      cpu: ms(list.reduce((s, e) => s + (e.tdur ?? 0), 0)),
    });
  };
  const url = (e) => e.args?.data?.url ?? '';
  events
    .filter((e) => onMain(e) && e.name === 'EvaluateScript' && url(e).replace(/#.*$/, '') === pageUrl)
    .sort((a, b) => a.ts - b.ts)
    .forEach((e, i) => add(`inline script ${i + 1} (line ${e.args.data.lineNumber})`, [e]));
  add("the app's script parsed off the main thread", events.filter((e) => e.ph === 'X' && e.name === 'v8.parseOnBackground' && appScript.test(url(e))));
  const modules = events.filter((e) => onMain(e) && e.name === 'v8.evaluateModule');
  add("the largest module's evaluation", modules.length ? [modules.reduce((a, b) => (b.dur > a.dur ? b : a))] : []);
  add("calls into the app's script", events.filter((e) => onMain(e) && e.name === 'FunctionCall' && appScript.test(url(e))));
  for (const name of ['RunMicrotasks', 'UpdateLayoutTree', 'Layout', 'Paint']) add(name, events.filter((e) => onMain(e) && e.name === name));
  add("all the page thread's tasks", events.filter((e) => onMain(e) && e.name === 'RunTask'));
  return steps;
}

/**
 * The CPU time of the page's own thread from the navigation's start until `ms` after it (as the page's clock counts),
 * from a trace of the start (the parsed trace's events): the sum of the thread's tasks begun by then, in ms.
 */
export function threadCpuUntil(events, ms) {
  const thread = pageThread(events);
  if (!thread?.start) return null;
  const { start, onMain } = thread;
  const end = start.ts + ms * 1000;
  let cpu = 0;
  for (const e of events) {
    if (onMain(e) && e.name === 'RunTask' && e.ts >= start.ts && e.ts < end) cpu += e.tdur ?? 0;
  }
  return cpu / 1000;
}

/** The events that no other one of the list holds (sorted by start): so that nested ones are not counted twice. */
function outermost(list) {
  const out = [];
  for (const e of [...list].sort((a, b) => a.ts - b.ts)) {
    const last = out[out.length - 1];
    if (!last || e.ts >= last.ts + (last.dur ?? 0)) out.push(e);
  }
  return out;
}

/**
 * Where the time went from the state's answer to the painted line, in a start traced whose line came `lineMs` after
 * the navigation's start (as the page's clock counts): when the answer was complete (as the network layer stamps it)
 * and when the page's thread took it in, then for the thread's tasks from then to the line the wall and CPU time of
 * the scripts, style, layout (and within it the fonts looked up: the trace's `fonts` category), paint and commit,
 * all the tasks, and the time the thread ran no task (waiting for a frame, or for a CPU). Rows overlap (a script
 * that forces a layout counts in both); a task cut by the line counts for its part before it (its CPU time in the
 * same share). Null when the trace holds no answer.
 */
export function answerSteps(file, lineMs) {
  const data = JSON.parse(readFileSync(file, 'utf8'));
  const events = Array.isArray(data) ? data : data.traceEvents;
  const thread = pageThread(events);
  if (!thread) return null;
  const { start, onMain } = thread;
  const sent = events.find((e) => e.name === 'ResourceSendRequest' && /\/api\/state$/.test(e.args?.data?.url ?? ''));
  const done = sent && events.find((e) => e.name === 'ResourceFinish' && e.args?.data?.requestId === sent.args.data.requestId);
  if (!start || !done) return null;
  const tasks = events.filter((e) => onMain(e) && e.name === 'RunTask');
  // From the start of the task in which the thread took the answer in, to the line.
  const taken = tasks.find((t) => t.ts <= done.ts && done.ts <= t.ts + t.dur);
  const from = taken ? taken.ts : done.ts;
  const to = start.ts + lineMs * 1000;
  // Each event's part inside [from, to); its CPU time in the same share.
  const inside = (e) => Math.max(0, Math.min(e.ts + e.dur, to) - Math.max(e.ts, from));
  const sum = (step, names) => {
    const list = outermost(events.filter((e) => onMain(e) && names.includes(e.name) && e.dur > 0 && inside(e) > 0));
    return {
      step,
      wall: ms(list.reduce((a, e) => a + inside(e), 0)),
      cpu: ms(list.reduce((a, e) => a + ((e.tdur ?? 0) * inside(e)) / e.dur, 0)),
    };
  };
  const at = (ts) => ms(ts - start.ts);
  const finishTime = done.args.data.finishTime ? at(done.args.data.finishTime * 1e6) : null;
  const all = sum("all the page thread's tasks", ['RunTask']);
  return {
    answered: finishTime,
    taken: at(done.ts),
    line: lineMs,
    steps: [
      sum('scripts', ['EvaluateScript', 'v8.evaluateModule', 'FunctionCall', 'RunMicrotasks', 'TimerFire', 'EventDispatch', 'FireAnimationFrame']),
      sum('style', ['UpdateLayoutTree']),
      sum('layout', ['Layout']),
      sum('  of which fonts looked up', ['FontCache::GetFontPlatformData']),
      sum('paint and commit', ['PrePaint', 'Paint', 'Layerize', 'Commit']),
      all,
      { step: 'no task on the thread', wall: ms(to - from) - all.wall, cpu: 0 },
    ],
  };
}

/** Prints `answerSteps(file, lineMs)`. */
export function printAnswerSteps(file, lineMs, title) {
  const a = answerSteps(file, lineMs);
  if (!a) return;
  const answered = a.answered == null ? '' : `complete at ${a.answered.toFixed(1)} ms, `;
  console.log(`${title}: the answer ${answered}taken in by the page's thread at ${a.taken.toFixed(1)} ms, the line at ${a.line.toFixed(1)} ms; in between, wall / CPU`);
  for (const s of a.steps) console.log(`  ${s.step.padEnd(48)} ${s.wall.toFixed(1).padStart(8)} / ${s.cpu.toFixed(1).padStart(7)} ms`);
}

/** Prints `traceSteps(file)` as a table. */
export function printTraceSteps(file, title) {
  const steps = traceSteps(file);
  console.log(`${title} (${file}): wall / CPU of the page's thread`);
  for (const s of steps) console.log(`  ${s.step.padEnd(48)} ${s.wall.toFixed(1).padStart(8)} / ${s.cpu.toFixed(1).padStart(7)} ms`);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  for (const file of process.argv.slice(2)) printTraceSteps(file, 'trace');
}
