#!/usr/bin/env node
// From a key press that changes a paragraph to the plugin's fact painted under it, in headless chromium against the
// stand-in notes server, the real plugin runner and the QuickJS component, in a note of 5,000 blocks: the 95th
// percentile, and where the time goes. The plugin is the sample "Reading list" (the title of a book named in a line
// is its fact, drawn as a tag); each key press adds or removes a letter inside the quoted title.
//
// Where the time goes comes from time stamps on one clock: the page's (its key event, the op sent, the derived data
// asked for and received, the frame with the new tag), and every frame between the server and the runner, seen by
// frames-tap.mjs standing in the runner's place. The plugin here logs a line as each of its functions starts and
// ends, so that the component's own time can be told from the runner's.
//   page:      key → op sent (the editor's typing timer) + run done → derived asked for (event and refresh timer)
//              + derived received → tag painted
//   server:    op sent → first call to the runner + answering host calls + between calls + derived asked → received
//   runner:    inside the runner during a call, outside the plugin's functions and host calls
//   component: between the plugin's start and end lines, less the host calls in between
// Also printed: the same figure less the fixed timers the page waits on by design (the 400 ms typing timer and the
// 250 ms refresh after the `derived` event), and how that rest divides between the page (the timers' overrun and the
// paint), the server, the runner and the component.
// The last line is the results as JSON. Run from the repository root after scripts/build:
// node bench/plugins/keystroke-to-fact.mjs [--blocks N] [--samples N] [--profile FILE] [--trace FILE] [--dist DIR]
// `--profile FILE` writes the page's CPU profile over the big note's key presses, `--trace FILE` chromium's performance
// trace over them; `--dist DIR` serves another build.
import { parseArgs } from 'node:util';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveDist, launchBrowser, startNotesServer, openApp, repoRoot } from '../../web/browser-tests/harness.mjs';

const { values } = parseArgs({
  options: {
    blocks: { type: 'string', default: '5000' },
    samples: { type: 'string', default: '60' },
    profile: { type: 'string' },
    trace: { type: 'string' },
    dist: { type: 'string' },
  },
});
const BIG = Number(values.blocks);
const SAMPLES = Number(values.samples);
const here = path.dirname(fileURLToPath(import.meta.url));
const RUNNER = path.join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const TITLE_LINE = 'Read "Dune" by Frank Herbert';
const AFTER_TITLE = '" by Frank Herbert'.length;
/** The page's fixed timers on the way: the typing timer before the op is sent, the refresh after `derived`. */
const TYPING_TIMER = 400;
const REFRESH_TIMER = 250;

// The sample plugin, each of its functions logging a line as it starts and as it ends.
const READING = fs
  .readFileSync(path.join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8')
  .replace(
    'exports.default = plugin;',
    `for (const c of plugin.computations) for (const name of ["load", "run"]) {
  const f = c[name];
  c[name] = function (...args) { console.log("bench>"); try { return f.apply(this, args); } finally { console.log("bench<"); } };
}
exports.default = plugin;`,
  );

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-keystroke-'));
fs.mkdirSync(path.join(dir, 'plugins', 'reading'), { recursive: true });
fs.writeFileSync(path.join(dir, 'plugins', 'reading', 'background.js'), READING);
const FRAMES = path.join(dir, 'frames.jsonl');

/** One note of `count` paragraphs; the middle one names a book. */
function noteOps(noteId, count) {
  const ops = [{ type: 'create', id: noteId, parent_id: null, order_key: noteId === 'big' ? 'a1' : 'a2', text: `Note of ${count}`, entry_id: null }];
  for (let i = 0; i < count; i++) {
    const text = i === Math.floor(count / 2) ? TITLE_LINE : `Paragraph ${i} with some ordinary words in it`;
    ops.push({ type: 'create', id: `${noteId}-${i}`, parent_id: noteId, order_key: `a${i.toString(36).padStart(4, '0')}`, text, entry_id: 'e1' });
  }
  return ops;
}

const p = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(s.length * q) - 1))];
};
const sum = (xs) => xs.reduce((a, b) => a + b, 0);

async function until(check, what, timeout = 180_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Splits one sample's frames into the runner's, the component's and the server's host-call time. */
function framesShare(frames) {
  let runnerMs = 0;
  let componentMs = 0;
  let hostMs = 0;
  let betweenMs = 0;
  let lastDone = null;
  const calls = new Map();
  const hostAsked = new Map();
  const hostByCall = [];
  let open = null; // the plugin function running now: its start and the host time inside it
  for (const f of frames) {
    if (f.dir === 'to' && f.type === 'call') {
      calls.set(f.id, { start: f.t, host: 0, component: 0 });
      if (lastDone !== null) betweenMs += f.t - lastDone;
    } else if (f.dir === 'from' && f.type === 'host') {
      hostAsked.set(f.id, { t: f.t, call: f.call });
    } else if (f.dir === 'to' && f.type === 'reply' && hostAsked.has(f.id)) {
      const ms = f.t - hostAsked.get(f.id).t;
      hostByCall.push([hostAsked.get(f.id).call, ms]);
      hostMs += ms;
      for (const c of calls.values()) c.host += ms;
      if (open) open.host += ms;
    } else if (f.dir === 'from' && f.type === 'log' && f.message === 'bench>') {
      open = { start: f.t, host: 0 };
    } else if (f.dir === 'from' && f.type === 'log' && f.message === 'bench<' && open) {
      const ms = f.t - open.start - open.host;
      componentMs += ms;
      for (const c of calls.values()) c.component += ms;
      open = null;
    } else if (f.dir === 'from' && f.type === 'done' && calls.has(f.id)) {
      const c = calls.get(f.id);
      calls.delete(f.id);
      runnerMs += f.t - c.start - c.host - c.component;
      lastDone = f.t;
    }
  }
  return { hostByCall, runnerMs, componentMs, hostMs, betweenMs, firstCall: frames.find((f) => f.dir === 'to' && f.type === 'call')?.t ?? null, lastDone };
}

/** Key presses in the middle line of one note: each one's times, and each host call's time by its name. */
async function measure(noteId, count, samplesWanted, profile, trace) {
  const line = `${noteId}-${Math.floor(count / 2)}`;
  const { context, page } = await openApp(chrome.browser, `${site.url}#/b/${noteId}`, { base: server.base, token: server.token });
  // The page's clock: every request it sends, and the frame in which the line's tag reads what is expected.
  await page.evaluate(() => {
    window.__net = [];
    const at = () => performance.timeOrigin + performance.now();
    const fetch0 = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const entry = { url: String(input instanceof Request ? input.url : input), method: init?.method ?? 'GET', sent: at(), done: null };
      window.__net.push(entry);
      const res = await fetch0(input, init);
      entry.done = at();
      return res;
    };
  });
  const text = page.locator(`.line[data-block="${line}"] .line-text`);
  await page.locator('.thread-body .line').first().waitFor({ timeout: 180_000 });
  for (let step = 0; step < 10000 && (await text.count()) === 0; step++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const scroller = document.querySelector('.main > .scroll');
          scroller.scrollTop += scroller.clientHeight;
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }),
    );
  }
  await text.scrollIntoViewIfNeeded();
  await text.click();
  await page.locator('textarea.editor').waitFor();
  await page.keyboard.press('End');
  for (let i = 0; i < AFTER_TITLE; i++) await page.keyboard.press('ArrowLeft');

  const samples = [];
  const hostCalls = new Map();
  const cdp = profile ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  if (trace) {
    await chrome.browser.startTracing(page, {
      path: trace,
      categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing', 'loading', 'v8.execute', 'toplevel'],
    });
  }
  for (let i = 0; i < samplesWanted + 3; i++) {
    const expected = i % 2 === 0 ? 'Dunex' : 'Dune';
    const key = i % 2 === 0 ? 'x' : 'Backspace';
    fs.writeFileSync(FRAMES, '');
    await page.evaluate(
      ({ line, expected }) => {
        window.__net.length = 0;
        window.__sample = null;
        const at = () => performance.timeOrigin + performance.now();
        document.addEventListener(
          'keydown',
          (e) => {
            const sample = { key: performance.timeOrigin + e.timeStamp, painted: null };
            const shows = () => document.querySelector(`.line[data-block="${line}"] .fact-tag-text`)?.textContent === expected;
            const observer = new MutationObserver(() => {
              if (!shows()) return;
              observer.disconnect();
              requestAnimationFrame(() => {
                const channel = new MessageChannel();
                channel.port1.onmessage = () => {
                  sample.painted = at();
                  window.__sample = sample;
                };
                channel.port2.postMessage(null);
              });
            });
            observer.observe(document.body, { subtree: true, childList: true, characterData: true });
          },
          { capture: true, once: true },
        );
      },
      { line, expected },
    );
    await page.keyboard.press(key);
    const sample = await (await page.waitForFunction(() => window.__sample, null, { timeout: 120_000 })).jsonValue();
    // Whatever the page does after the tag (the refresh after the op was saved) ends before the next key.
    await page.waitForTimeout(800);
    const net = await page.evaluate(() => window.__net.slice());
    const frames = fs.readFileSync(FRAMES, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const opSent = net.find((n) => n.method === 'POST' && n.url.includes('/api/ops'));
    const derived = net.filter((n) => n.url.includes('/api/derived') && n.done !== null && n.done <= sample.painted).pop();
    const share = framesShare(frames.filter((f) => f.t <= sample.painted));
    if (i < 3) continue; // warm-up
    for (const [call, ms] of share.hostByCall) hostCalls.set(call, [...(hostCalls.get(call) ?? []), ms]);
    if (!opSent || !derived || share.firstCall === null) {
      console.log(`sample ${i}: incomplete (op ${Boolean(opSent)}, derived ${Boolean(derived)}, calls ${share.firstCall !== null})`);
      continue;
    }
    const total = sample.painted - sample.key;
    const typingTimer = opSent.sent - sample.key;
    const eventAndRefresh = derived.sent - share.lastDone;
    const paint = sample.painted - derived.done;
    const serverMs = share.firstCall - opSent.sent + share.hostMs + share.betweenMs + (derived.done - derived.sent);
    samples.push({
      total,
      rest: total - TYPING_TIMER - REFRESH_TIMER,
      timersOverrun: typingTimer - TYPING_TIMER + eventAndRefresh - REFRESH_TIMER,
      page: typingTimer + eventAndRefresh + paint,
      typingTimer,
      eventAndRefresh,
      paint,
      server: serverMs,
      opToCall: share.firstCall - opSent.sent,
      hostCalls: share.hostMs,
      betweenCalls: share.betweenMs,
      derivedFetch: derived.done - derived.sent,
      runner: share.runnerMs,
      component: share.componentMs,
      // The page had its op's answer only after the plugin's run ended (and so, often, after its `derived` event).
      answerAfterRun: opSent.done > share.lastDone,
      // The refresh came from the page's own one after the save rather than from the `derived` event.
      lateRefresh: eventAndRefresh > REFRESH_TIMER + 200,
    });
  }
  if (cdp) fs.writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  if (trace) await chrome.browser.stopTracing();
  await context.close();
  return { samples, hostCalls };
}

/** The median, 95th percentile and share of the total of each part, and each host call's figures. */
function summary({ samples, hostCalls }) {
  const totals = samples.map((s) => s.total);
  const results = { samples: samples.length, p50: p(totals, 0.5), p95: p(totals, 0.95), share: {}, hostCalls: {} };
  const whole = sum(totals);
  for (const name of PARTS) {
    const xs = samples.map((s) => s[name]);
    results.share[name] = { median: p(xs, 0.5), p95: p(xs, 0.95), ofTotal: sum(xs) / whole };
  }
  // What is left once the fixed timers are taken out, and each part's share of it.
  const rests = samples.map((s) => s.rest);
  results.rest = { p50: p(rests, 0.5), p95: p(rests, 0.95), share: {} };
  const restWhole = sum(rests);
  for (const name of ['timersOverrun', 'paint', 'server', 'runner', 'component']) {
    results.rest.share[name] = sum(samples.map((s) => s[name])) / restWhole;
  }
  results.answerAfterRun = samples.filter((s) => s.answerAfterRun).length;
  results.lateRefresh = samples.filter((s) => s.lateRefresh).length;
  for (const [call, xs] of hostCalls) results.hostCalls[call] = { count: xs.length / samples.length, median: p(xs, 0.5), p95: p(xs, 0.95) };
  return results;
}

const PARTS = ['page', 'typingTimer', 'eventAndRefresh', 'paint', 'server', 'opToCall', 'hostCalls', 'betweenCalls', 'derivedFetch', 'runner', 'component'];

const site = await serveDist(values.dist);
const chrome = await launchBrowser();
const server = await startNotesServer({
  dataDir: dir,
  env: {
    TOVRIN_PLUGIN_RUNNER_BIN: path.join(here, 'frames-tap.mjs'),
    TOVRIN_BENCH_RUNNER: RUNNER,
    TOVRIN_BENCH_FRAMES: FRAMES,
    TOVRIN_PLUGIN_RUNTIME: RUNTIME,
  },
});
try {
  const ops = [...noteOps('big', BIG), ...noteOps('small', 10)];
  for (let i = 0; i < ops.length; i += 500) {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: ops.slice(i, i + 500) }) });
  }
  // The note is written before the plugin is approved: it has no keys to run over, so it waits for edits.
  await until(async () => (await server.api('/api/plugins')).plugins.some((x) => x.id === 'you.reading'), 'the plugins folder');
  await server.api('/api/plugins/you.reading/grant', { method: 'POST', body: '{}' });
  await until(async () => (await server.api('/api/plugins')).plugins.find((x) => x.id === 'you.reading').runner.state === 'running', 'the runner');

  const big = summary(await measure('big', BIG, SAMPLES, values.profile, values.trace));
  const small = summary(await measure('small', 10, Math.max(10, Math.floor(SAMPLES / 2))));
  const f = (x) => x.toFixed(1);
  console.log(`note of ${BIG} blocks, ${big.samples} key presses, each changing a book's title`);
  console.log(`key press to the plugin's fact painted: median ${f(big.p50)} ms, 95th percentile ${f(big.p95)} ms`);
  console.log(`  peer, the same in a note of 10 blocks (${small.samples} key presses): p95 ${f(small.p95)} ms, ratio ${f(big.p95 / small.p95)}`);
  const r = big.rest;
  console.log(`less the fixed timers (${TYPING_TIMER} + ${REFRESH_TIMER} ms): median ${f(r.p50)} ms, 95th percentile ${f(r.p95)} ms (10 blocks: ${f(small.rest.p95)} ms)`);
  console.log(
    `  of that rest: ${Object.entries(r.share).map(([k, v]) => `${k} ${(100 * v).toFixed(1)}%`).join(', ')}`,
  );
  console.log(
    `  the op's answer reached the page after the plugin's run ended in ${big.answerAfterRun} of ${big.samples} key presses; ` +
      `the refresh waited for the page's own timer after the save in ${big.lateRefresh}`,
  );
  for (const name of PARTS) {
    const s = big.share[name];
    console.log(`  ${name.padEnd(16)} median ${f(s.median).padStart(7)} ms   p95 ${f(s.p95).padStart(7)} ms   ${(100 * s.ofTotal).toFixed(1)}% of the total`);
  }
  for (const [call, s] of Object.entries(big.hostCalls)) {
    console.log(`  host call ${call}: ${s.count.toFixed(1)} per key press, median ${f(s.median)} ms, p95 ${f(s.p95)} ms`);
  }
  console.log(JSON.stringify({ blocks: BIG, big, small, ratio: big.p95 / small.p95 }));
} finally {
  await server.stop();
  await chrome.close();
  await site.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
