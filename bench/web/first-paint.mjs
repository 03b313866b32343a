#!/usr/bin/env node
// The page's start in headless chromium against the stand-in notes server: from the navigation's start to the frame
// that paints the first line of the opened note (`#/b/<note>`), in a space of 10 blocks and in one of 50,000. The peer,
// in the same run and browser, is a plain page of a few lines that fetches the same `/api/state` with the same host
// object and draws the note's first line as text: what any page must pay for the same data. Both are timed by one
// script put into the page before its own scripts: a mutation observer that waits for the note's line with its text,
// then the frame after it. Each sample opens a fresh browser context (no cache, as at a start), the app and the peer
// (and an earlier build) taking turns in an order that rotates from sample to sample. Printed per size: the medians
// and 95th percentiles, their ratio, the first contentful paint (when that frame was presented) of each, the app's own
// line (drawn by the app inside #root, the one the person can edit; the painted first screen stands outside it) and
// where the app's time went (the request for the state sent, its answer received, the line painted). The last line is
// the results as JSON.
// Run from the repository root after scripts/build:
//   node bench/web/first-paint.mjs [--sizes 10,50000] [--samples N] [--profile PREFIX] [--before DIR] [--dist DIR]
//     [--lazy-positions] [--cpu]
// `--profile PREFIX` also writes the app's CPU profile of one start per size (PREFIX-<size>.cpuprofile), `--trace
// PREFIX` chromium's performance trace of one start per size (PREFIX-<size>.json, for the devtools' Performance panel),
// and of one start of the plain page (PREFIX-<size>-plain.json), and prints from each the wall and CPU time of the
// steps of the start (traceSteps.mjs; `node bench/web/traceSteps.mjs FILE...` reads traces taken before).
// `--dist DIR` serves that build in place of web/dist. `--before DIR` also measures another build of the page (an earlier web/dist) in the same run, its starts taken in
// turn with the others, and prints it with the same plain page. `--dates-recorded` starts the app's pages (both
// builds) with the record of the locale's date formats that the app keeps in local storage after a start (taken from
// one start of the app before the samples), as a person's later starts have it; without it every start is a first one.
// Chromium runs with V8's source positions made at compile time (for the plain page and the app alike): the devtools
// connection that drives the browser has V8 record a stack trace, with the line and column of every frame, for each
// error object a page creates, and with positions made lazily each first such trace re-parses the scripts on its
// stack (the app's libraries create error objects as their module is evaluated, and the whole 570 KB script was
// parsed again); a person's browser, with no devtools attached, does none of that, and neither does the desktop's
// WebKit. `--lazy-positions` leaves V8's default (and that cost of the bench) in place.
// `--cpu` traces every start and prints, besides the wall times, the CPU time of the page's own thread from the
// navigation's start to each line (medians): what the page did, without the time it waited for a CPU on a busy
// machine. The tracing itself slows every start a little, the plain page's as the app's.
const DATES_KEY = 'k3lto.datePatterns';
import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer } from '../../web/browser-tests/harness.mjs';
import { printAnswerSteps, printTraceSteps, threadCpuUntil } from './traceSteps.mjs';

const { values } = parseArgs({
  options: {
    sizes: { type: 'string', default: '10,50000' },
    samples: { type: 'string', default: '15' },
    profile: { type: 'string' },
    trace: { type: 'string' },
    before: { type: 'string' },
    dist: { type: 'string' },
    'dates-recorded': { type: 'boolean', default: false },
    'lazy-positions': { type: 'boolean', default: false },
    cpu: { type: 'boolean', default: false },
  },
});
const SIZES = values.sizes.split(',').map(Number);
const SAMPLES = Number(values.samples);
const NOTE = '01FIRSTPAINTNOTE0000000000';
const TITLE = 'The opened note';

/** One note of `count` blocks (its title line included), every fifth paragraph nested under the one before. */
async function seed(server, count) {
  const ops = [{ type: 'create', id: NOTE, parent_id: null, order_key: 'a0', text: TITLE, entry_id: null }];
  const key = (i) => `a${i.toString(36).padStart(4, '0')}`;
  let last = null;
  for (let i = 0; i < count - 1; i++) {
    const id = `${NOTE}-${i}`;
    const parent = i % 5 === 4 && last ? last : NOTE;
    ops.push({ type: 'create', id, parent_id: parent, order_key: key(i), text: `Paragraph ${i} with some ordinary words in it`, entry_id: 'e1' });
    if (parent === NOTE) last = id;
  }
  for (let i = 0; i < ops.length; i += 1000) {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: ops.slice(i, i + 1000) }) });
  }
}

/** The peer: fetches the state as the app does and draws the note's first line, nothing else. */
const PLAIN_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>plain</title></head>
<body><div id="root"></div>
<script>
const host = window.__TOVRIN__;
const id = decodeURIComponent(location.hash.replace(/^#\\/b\\//, ''));
fetch(host.base + '/api/state', { headers: { authorization: 'Bearer ' + host.token } })
  .then((res) => res.json())
  .then((state) => {
    const block = state.blocks.find((b) => b.id === id);
    const line = document.createElement('div');
    line.className = 'line';
    line.dataset.block = id;
    line.textContent = block ? block.text : '';
    document.getElementById('root').append(line);
  });
</script></body></html>`;

async function servePlain() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(PLAIN_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

/**
 * The timer, run before the page's own scripts: the time since the navigation's start of the frame after the note's
 * line shows its text, and the start and end of the state's request as the page's resource timing gives them.
 */
function timer({ id, text }) {
  /** Resolves with the time of the task after the frame that first shows the note's line (matched by `selector`). */
  const painted = (selector) =>
    new Promise((resolve) => {
      const shown = () => {
        const line = document.querySelector(selector);
        return line != null && line.textContent.includes(text);
      };
      const observer = new MutationObserver(() => {
        if (!shown()) return;
        observer.disconnect();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        requestAnimationFrame(() => channel.port2.postMessage(null));
      });
      observer.observe(document, { childList: true, subtree: true, characterData: true });
    });
  window.__firstLine = painted(`.line[data-block="${id}"]`).then((line) => {
    const state = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/state'));
    return { line, stateSent: state?.startTime ?? null, stateReceived: state?.responseEnd ?? null };
  });
  // The app's own line: drawn by the app's editor inside #root (the painted copy stands outside it), the one the person
  // can edit.
  window.__appLine = painted(`#root .line[data-block="${id}"]`);
}

/** The app's record of the locale's date formats, as it keeps it after a start. */
async function recordedDates(browser, url, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await context.addInitScript((info) => { window.__TOVRIN__ = info; }, { base: server.base, token: server.token });
    const page = await context.newPage();
    await page.goto(`${url}#/b/${NOTE}`);
    await page.waitForFunction((key) => localStorage.getItem(key) !== null, DATES_KEY, { timeout: 15000 });
    return await page.evaluate((key) => localStorage.getItem(key), DATES_KEY);
  } finally {
    await context.close();
  }
}

async function openOnce(browser, url, server, { profileFile, traceFile, plain = false, dates = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await context.addInitScript((info) => { window.__TOVRIN__ = info; }, { base: server.base, token: server.token });
    if (dates !== null) await context.addInitScript(([key, text]) => localStorage.setItem(key, text), [DATES_KEY, dates]);
    await context.addInitScript(timer, { id: NOTE, text: TITLE });
    const page = await context.newPage();
    let cdp = null;
    if (profileFile) {
      cdp = await context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const traced = traceFile || values.cpu;
    if (traced) {
      await browser.startTracing(page, {
        path: traceFile,
        // With a trace kept, also the fonts looked up as the page is laid out.
        categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'loading', ...(traceFile ? ['fonts'] : [])],
      });
    }
    await page.goto(`${url}#/b/${NOTE}`, { waitUntil: 'commit' });
    const times = await page.evaluate(() => window.__firstLine);
    // The plain page draws no line of its own; for the app, at most 5 s more (a start that never draws its own line
    // counts as none).
    times.app = plain
      ? null
      : await page.evaluate(() => Promise.race([window.__appLine, new Promise((resolve) => setTimeout(() => resolve(null), 5000))]));
    // The first contentful paint: when the frame with the line was presented. The line's time above is taken in the
    // task after that frame, which waits behind whatever task the page runs next (the app's script, when it comes
    // right after the painted frame); this one does not.
    times.contentful = await page.evaluate(() => new Promise((resolve) => {
      const found = (entries) => entries.find((e) => e.name === 'first-contentful-paint')?.startTime;
      const observer = new PerformanceObserver((list) => {
        const at = found(list.getEntries());
        if (at !== undefined) { observer.disconnect(); resolve(at); }
      });
      observer.observe({ type: 'paint', buffered: true });
      setTimeout(() => { observer.disconnect(); resolve(null); }, 2000);
    }));
    if (traced) {
      const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
      const events = Array.isArray(trace) ? trace : trace.traceEvents;
      times.lineCpu = threadCpuUntil(events, times.line);
      times.appCpu = times.app == null ? null : threadCpuUntil(events, times.app);
    }
    if (cdp) writeFileSync(profileFile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    return times;
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};

/** Medians of the first contentful paint of a page's starts and of the plain page's, and their ratio. */
function ratioOf(starts, peerStarts) {
  const ms = median(starts.map((t) => t.contentful).filter((x) => x != null));
  const peer = median(peerStarts.map((t) => t.contentful).filter((x) => x != null));
  return { ms, peer, ratio: ms / peer };
}

/** With `--cpu`: the median CPU of the page's thread to a build's painted line and to its own line, with ratios to the plain page's. */
function cpuOf(starts, peerStarts) {
  if (!values.cpu) return null;
  const med = (xs) => (xs.length ? median(xs) : null);
  const peer = med(peerStarts.map((t) => t.lineCpu).filter((x) => x != null));
  const line = med(starts.map((t) => t.lineCpu).filter((x) => x != null));
  const own = med(starts.map((t) => t.appCpu).filter((x) => x != null));
  return { line, own, peer, lineRatio: line / peer, ownRatio: own / peer };
}
const cpuText = (c) =>
  `CPU of the page's thread to the painted line, median ${f(c.line)} ms (ratio ${c.lineRatio.toFixed(2)}), to the app's own line ${f(c.own)} ms (ratio ${c.ownRatio.toFixed(2)}); plain page ${f(c.peer)} ms`;

/** The median and 95th percentile of the app's own line over a build's starts, and how many starts drew none. */
function ownLine(starts) {
  const times = starts.map((t) => t.app).filter((x) => x != null);
  return { median: times.length ? median(times) : null, p95: times.length ? p95(times) : null, missing: starts.length - times.length };
}
const ownText = (a) => `the app's own line, median ${f(a.median)} ms, 95th percentile ${f(a.p95)} ms${a.missing ? ` (${a.missing} starts without one)` : ''}`;

const site = await serveDist(values.dist);
const earlier = values.before ? await serveDist(values.before) : null;
const plain = await servePlain();
const eagerPositions = !values['lazy-positions'];
const chrome = await launchBrowser({ args: eagerPositions ? ['--js-flags=--no-enable-lazy-source-positions'] : [] });
const results = [];
const f = (x) => (x == null ? '-' : x.toFixed(1));
try {
  for (const size of SIZES) {
    const server = await startNotesServer();
    try {
      await seed(server, size);
      const dates = values['dates-recorded'] ? await recordedDates(chrome.browser, site.url, server) : null;
      // One start of each, not counted: the browser's own first start and the server's first answer.
      await openOnce(chrome.browser, site.url, server, { dates });
      await openOnce(chrome.browser, plain.url, server, { plain: true });
      if (earlier) await openOnce(chrome.browser, earlier.url, server, { dates });
      const app = [];
      const peer = [];
      const before = [];
      // The pages take turns in an order that rotates with every sample: a start that follows a heavy page's start
      // meets the browser still closing that page's context, and measured in a fixed order that cost fell on the
      // same page every time (the same build measured in both the app's and the earlier build's place differed by
      // a tenth at the median).
      const turns = [
        async () => app.push(await openOnce(chrome.browser, site.url, server, { dates })),
        async () => peer.push(await openOnce(chrome.browser, plain.url, server, { plain: true })),
      ];
      if (earlier) turns.push(async () => before.push(await openOnce(chrome.browser, earlier.url, server, { dates })));
      for (let i = 0; i < SAMPLES; i++) {
        for (let k = 0; k < turns.length; k++) await turns[(i + k) % turns.length]();
      }
      if (values.profile) await openOnce(chrome.browser, site.url, server, { profileFile: `${values.profile}-${size}.cpuprofile`, dates });
      if (values.trace) {
        const appFile = `${values.trace}-${size}.json`;
        const plainFile = `${values.trace}-${size}-plain.json`;
        const appStart = await openOnce(chrome.browser, site.url, server, { traceFile: appFile, dates });
        const plainStart = await openOnce(chrome.browser, plain.url, server, { traceFile: plainFile, plain: true });
        printTraceSteps(appFile, `the app's start, ${size} blocks`);
        printAnswerSteps(appFile, appStart.line, `  from the answer to the painted line`);
        printTraceSteps(plainFile, `the plain page's start, ${size} blocks`);
        printAnswerSteps(plainFile, plainStart.line, `  from the answer to the line`);
      }
      const line = app.map((t) => t.line);
      const peerLine = peer.map((t) => t.line);
      const r = {
        blocks: size,
        samples: SAMPLES,
        eagerPositions,
        median: { ms: median(line), peer: median(peerLine), ratio: median(line) / median(peerLine) },
        p95: { ms: p95(line), peer: p95(peerLine), ratio: p95(line) / p95(peerLine) },
        contentful: ratioOf(app, peer),
        appLine: ownLine(app),
        cpu: cpuOf(app, peer),
        // Where the app's time went, medians: to the state's request sent (loading and running the scripts), the
        // request itself, and from the answer to the painted line (reading it into the store and drawing).
        app: {
          toRequest: median(app.map((t) => t.stateSent)),
          request: median(app.map((t) => t.stateReceived - t.stateSent)),
          toLine: median(app.map((t) => t.line - t.stateReceived)),
        },
        peerParts: {
          toRequest: median(peer.map((t) => t.stateSent)),
          request: median(peer.map((t) => t.stateReceived - t.stateSent)),
          toLine: median(peer.map((t) => t.line - t.stateReceived)),
        },
      };
      if (earlier) {
        const line0 = before.map((t) => t.line);
        r.before = {
          median: { ms: median(line0), ratio: median(line0) / median(peerLine) },
          p95: { ms: p95(line0), ratio: p95(line0) / p95(peerLine) },
          toRequest: median(before.map((t) => t.stateSent)),
          request: median(before.map((t) => t.stateReceived - t.stateSent)),
          toLine: median(before.map((t) => t.line - t.stateReceived)),
          contentful: ratioOf(before, peer),
          appLine: ownLine(before),
          cpu: cpuOf(before, peer),
        };
      }
      results.push(r);
      const conditions = `${dates !== null ? ", the app's date formats recorded" : ''}${eagerPositions ? '' : ", V8's source positions made lazily (the devtools' cost)"}`;
      console.log(`space of ${size} blocks, ${SAMPLES} starts each${conditions}: the note's first line painted`);
      console.log(`  median ${f(r.median.ms)} ms (plain page ${f(r.median.peer)} ms, ratio ${r.median.ratio.toFixed(2)})`);
      console.log(`  95th percentile ${f(r.p95.ms)} ms (plain page ${f(r.p95.peer)} ms, ratio ${r.p95.ratio.toFixed(2)})`);
      console.log(`  first contentful paint, median ${f(r.contentful.ms)} ms (plain page ${f(r.contentful.peer)} ms, ratio ${r.contentful.ratio.toFixed(2)})`);
      console.log(`  ${ownText(r.appLine)}`);
      if (r.cpu) console.log(`  ${cpuText(r.cpu)}`);
      console.log(`  app: to the state's request ${f(r.app.toRequest)} ms, the request ${f(r.app.request)} ms, answer to painted line ${f(r.app.toLine)} ms`);
      console.log(`  plain page: ${f(r.peerParts.toRequest)} ms, ${f(r.peerParts.request)} ms, ${f(r.peerParts.toLine)} ms`);
      if (r.before) {
        const b = r.before;
        console.log(`  the build in ${values.before}: median ${f(b.median.ms)} ms (ratio ${b.median.ratio.toFixed(2)}), 95th percentile ${f(b.p95.ms)} ms (ratio ${b.p95.ratio.toFixed(2)})`);
        console.log(`    first contentful paint, median ${f(b.contentful.ms)} ms (ratio ${b.contentful.ratio.toFixed(2)})`);
        console.log(`    ${ownText(b.appLine)}`);
        if (b.cpu) console.log(`    ${cpuText(b.cpu)}`);
        console.log(`    to the state's request ${f(b.toRequest)} ms, the request ${f(b.request)} ms, answer to painted line ${f(b.toLine)} ms`);
      }
    } finally {
      await server.stop();
      await server.remove();
    }
  }
  console.log(JSON.stringify(results));
} finally {
  await chrome.close();
  await plain.close();
  await site.close();
  await earlier?.close();
}
