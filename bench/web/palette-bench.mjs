#!/usr/bin/env node
// Speed of the command palette in headless chromium against the stand-in notes server over 100,000 blocks: from the
// key press that completes a one-word query to the painted frame that lists the notes found for it. The peer, in the
// same run, is the same query straight in SQLite on the server's database file (the first page of 50 and the count),
// timed right after each of the page's samples for the same word.
// The page's timer looks for the notes in each animation frame and ends after the frame in which it first sees them.
// The palette waits 120 ms after the last key before it asks the server, so the figure is printed both whole and
// without that fixed wait. Each figure is the 95th percentile; the last line is the results as JSON.
// Run from the repository root after scripts/build:
//   node bench/web/palette-bench.mjs [--blocks N] [--samples N] [--profile page.cpuprofile] [--trace trace.json] [--dist DIR]
// Also printed: from the page sending the query to the painted notes (the server's answer and the drawing, without
// the fixed wait before the request), median and 95th percentile. `--dist DIR` serves another build of the page.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer, openApp, repoRoot } from '../../web/browser-tests/harness.mjs';
import { timed } from '../lib/timing.mjs';
import { WORDS, fillNotes, searchPeer } from './paletteNotes.mjs';

const Database = createRequire(join(repoRoot, 'server', 'package.json'))('better-sqlite3');
const { values } = parseArgs({
  options: {
    blocks: { type: 'string', default: '100000' },
    samples: { type: 'string', default: '60' },
    // Writes the page's CPU profile over the samples to this file (for chromium's or VS Code's profile viewer).
    profile: { type: 'string' },
    // Writes chromium's performance trace over the samples to this file (for the devtools' Performance panel).
    trace: { type: 'string' },
    // Serves this build of the page instead of web/dist (an earlier build, to compare).
    dist: { type: 'string' },
    // Records each sample's requests from the browser's side (preflights, when each was sent and answered) and prints
    // the phases of the slowest samples.
    phases: { type: 'boolean', default: false },
    // Every other sample (alternating from one round of the words to the next, so that each word has both) the page
    // does not send the things' search beside the notes' query; the two halves are printed apart.
    'hold-things': { type: 'boolean', default: false },
    // Starts the notes server of this checkout (its own server/) instead of this one's.
    server: { type: 'string' },
  },
});
const BLOCKS = Number(values.blocks);
const SAMPLES = Number(values.samples);
const QUERY_DELAY = 120;

// The steps of the frame that first paints after each answer to a query, from chromium's trace: the renderer's main
// thread, top-level events only (a paint inside a paint counts once); medians in ms.
const FRAME_STEPS = ['UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'Commit'];
function answerFrames(file) {
  const trace = JSON.parse(readFileSync(file, 'utf8'));
  const events = trace.traceEvents ?? trace;
  const sent = events.filter((e) => e.name === 'ResourceSendRequest' && e.args?.data?.url?.includes('/api/query'));
  if (sent.length === 0) return null;
  const ids = new Set(sent.map((e) => e.args.data.requestId));
  const { pid, tid } = sent[0];
  const steps = [];
  let end = 0;
  for (const e of events.filter((x) => x.pid === pid && x.tid === tid && x.ph === 'X' && FRAME_STEPS.includes(x.name)).sort((a, b) => a.ts - b.ts)) {
    if (e.ts >= end) steps.push(e);
    end = Math.max(end, e.ts + e.dur);
  }
  // The thread's outermost events, for its own CPU time (`tdur`) between an answer and its painted frame.
  const outermost = [];
  let until = 0;
  for (const e of events.filter((x) => x.pid === pid && x.tid === tid && x.ph === 'X').sort((a, b) => a.ts - b.ts)) {
    if (e.ts >= until) outermost.push(e);
    until = Math.max(until, e.ts + e.dur);
  }
  const frames = [];
  const spans = [];
  for (const answer of events.filter((e) => e.name === 'ResourceFinish' && ids.has(e.args?.data?.requestId))) {
    const after = steps.filter((e) => e.ts >= answer.ts && e.ts < answer.ts + 50_000);
    const commit = after.find((e) => e.name === 'Commit' && after.some((p) => p.name === 'Paint' && p.ts < e.ts));
    if (!commit) continue;
    const previous = after.filter((e) => e.name === 'Commit' && e.ts < commit.ts).pop();
    const frame = Object.fromEntries(FRAME_STEPS.map((n) => [n, 0]));
    for (const e of after) if (e.ts <= commit.ts && (!previous || e.ts > previous.ts)) frame[e.name] += e.dur / 1000;
    frames.push(frame);
    const cpu = outermost.filter((e) => e.ts >= answer.ts && e.ts < commit.ts).reduce((sum, e) => sum + (e.tdur ?? 0), 0);
    spans.push({ wall: (commit.ts + commit.dur - answer.ts) / 1000, cpu: cpu / 1000 });
  }
  // Answer to painted frame: the wall time against the renderer thread's own CPU time in it, at the median and over
  // the slowest 5% (at least 3); where the wall is far above the CPU, the thread waited (for a CPU, for the frame).
  spans.sort((a, b) => a.wall - b.wall);
  const slowest = spans.slice(-Math.max(3, Math.ceil(spans.length * 0.05)));
  const wallCpu = spans.length
    ? {
        wall: median(spans.map((x) => x.wall)),
        cpu: median(spans.map((x) => x.cpu)),
        slowestWall: median(slowest.map((x) => x.wall)),
        slowestCpu: median(slowest.map((x) => x.cpu)),
        slowest: slowest.length,
      }
    : null;
  return { frames: frames.length, wallCpu, ...Object.fromEntries(FRAME_STEPS.map((n) => [n, median(frames.map((f) => f[n]))])) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};

// The server's log lines of handled requests: "[server] GET /api/query 200 17ms".
const LOGGED = /^\[server\] ([A-Z]+) (\/api\/[^ ]+) (\d{3}) (\d+)ms$/;
const NOTES = '/api/query';
const THINGS = '/api/entities/search';

// One sample's requests as the browser saw them (from its devtools protocol, one clock), in ms from the notes'
// request leaving the page's code (`fetch`): each of the notes' and the things' request, its preflight if it had
// one, when the request went out, when its answer's headers came and when its body had.
function requestPhases(records) {
  const find = (path, preflight) =>
    records.find((r) => new URL(r.url).pathname === path && (r.method === 'OPTIONS') === preflight);
  const notes = find(NOTES, false);
  if (!notes?.timing || !Number.isFinite(notes.end)) return null;
  const zero = notes.start;
  const phase = (r) =>
    r?.timing
      ? {
          fetched: r.start - zero,
          sent: r.timing.requestTime * 1000 + r.timing.sendEnd - zero,
          headers: r.timing.requestTime * 1000 + r.timing.receiveHeadersEnd - zero,
          end: r.end - zero,
        }
      : null;
  return { notes: phase(notes), notesPreflight: phase(find(NOTES, true)), things: phase(find(THINGS, false)), thingsPreflight: phase(find(THINGS, true)) };
}

const fixed = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

// Prints where the samples' time went at the server and in the browser, and each of the slowest 5% (at least 3).
function tail(sent, parts, logged, seen, held) {
  const samples = sent.map((ms, i) => {
    const lines = logged[i];
    const notes = lines.findIndex((l) => l.method === 'GET' && l.path === NOTES);
    const things = lines.findIndex((l) => l.method === 'GET' && l.path === THINGS);
    const net = seen[i] ?? null;
    // The time the notes' request spent at the server beyond its own handling: waiting behind other work (and the
    // loopback both ways). The log's times are whole milliseconds.
    const waited = net && notes >= 0 ? net.notes.headers - net.notes.sent - lines[notes].ms : NaN;
    return {
      i,
      word: WORDS[i % WORDS.length],
      ms,
      drawn: parts.drawn[i],
      answered: ms - parts.drawn[i],
      preflight: lines.some((l) => l.method === 'OPTIONS' && l.path === NOTES),
      thingsFirst: things >= 0 && notes >= 0 && things < notes,
      notes_ms: notes >= 0 ? lines[notes].ms : NaN,
      things_ms: things >= 0 ? lines[things].ms : NaN,
      order: lines.map((l) => `${l.method === 'OPTIONS' ? 'O' : 'G'}${l.path === NOTES ? 'n' : l.path === THINGS ? 't' : '?'}`).join(' '),
      net,
      waited,
      held: held[i],
    };
  });
  const sentThings = samples.filter((s) => !s.held);
  const count = (f) => samples.filter(f).length;
  const stat = (xs) => {
    const ok = xs.filter(Number.isFinite);
    return ok.length ? `median ${fixed(median(ok))} ms, p95 ${fixed(p95(ok))} ms` : '-';
  };
  console.log(
    `the server's log: the notes' query ${stat(samples.map((s) => s.notes_ms))}; the things' search ${stat(samples.map((s) => s.things_ms))}; ` +
      `the things' search finished first in ${count((s) => s.thingsFirst)} of ${sentThings.length}; a preflight in ${count((s) => s.preflight)} of ${samples.length}`,
  );
  const split = (name, f) => {
    const a = samples.filter(f).map((s) => s.ms);
    const b = samples.filter((s) => !f(s)).map((s) => s.ms);
    if (a.length && b.length) console.log(`  sending to painted, ${name}: median ${fixed(median(a))} ms of ${a.length}; otherwise ${fixed(median(b))} ms of ${b.length}`);
  };
  split('the things first', (s) => s.thingsFirst);
  split('with a preflight', (s) => s.preflight);
  if (seen.some(Boolean)) {
    // Where the things' answer came, against the notes' answer and the painted notes (page clock against the
    // browser's: the notes' request's start is the same moment in both).
    const where = (s) => (!s.net?.things ? 'none' : s.net.things.end < s.answered ? 'before' : s.net.things.end < s.ms ? 'between' : 'after');
    console.log(
      `the notes' request at the server beyond its handling (waiting, loopback): ${stat(samples.map((s) => s.waited))}; ` +
        `the things' answer came before the notes' answer in ${count((s) => where(s) === 'before')}, ` +
        `between it and the painted notes in ${count((s) => where(s) === 'between')}, after in ${count((s) => where(s) === 'after')}`,
    );
  }
  const slowest = [...samples].sort((a, b) => b.ms - a.ms).slice(0, Math.max(3, Math.ceil(samples.length * 0.05)));
  if (seen.some(Boolean)) {
    // What the slowest spend more than the others, phase by phase.
    const phases = [
      ['request out (its preflight included)', (s) => s.net?.notes.sent],
      ['at the server', (s) => (s.net ? s.net.notes.headers - s.net.notes.sent : NaN)],
      ["the server's log", (s) => s.notes_ms],
      ['answer to painted', (s) => s.drawn],
    ];
    const of = (set, f) => fixed(median(set.map(f).filter(Number.isFinite)));
    console.log(
      `medians, the slowest ${slowest.length} / all: ` + phases.map(([name, f]) => `${name} ${of(slowest, f)} / ${of(samples, f)} ms`).join(', '),
    );
  }
  console.log(`the slowest ${slowest.length} (ms from the notes' request leaving the page's code):`);
  for (const s of slowest) {
    const n = s.net;
    const at = (r) => (r ? `out ${fixed(r.sent)} in ${fixed(r.end)}` : '-');
    console.log(
      `  #${s.i} ${s.word.padEnd(9)} ${fixed(s.ms).padStart(6)}: server log ${s.order} (notes ${s.notes_ms}, things ${s.things_ms}); ` +
        (n
          ? `preflight notes ${at(n.notesPreflight)}, things ${at(n.thingsPreflight)}; notes ${at(n.notes)}, beyond handling ${fixed(s.waited)}; things ${at(n.things)}; `
          : '') +
        `answer ${fixed(s.answered)}, painted ${fixed(s.ms)} (answer to painted ${fixed(s.drawn)})`,
    );
  }
}

async function main() {
  const site = await serveDist(values.dist);
  const chrome = await launchBrowser();
  const { startNotesServer: startServer } = values.server
    ? await import(join(resolve(values.server), 'web', 'browser-tests', 'harness.mjs'))
    : { startNotesServer };
  const server = await startServer();
  const db = new Database(join(server.dataDir, 'db.sqlite'), { readonly: true });
  try {
    await fillNotes(server, BLOCKS);
    const { page } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
    await page.setViewportSize({ width: 1280, height: 800 });
    // Loaded: the notes page lists the notes (the save status shows online before the first load has finished).
    await page.locator('.save-status[data-offline="no"]').waitFor({ timeout: 300_000 });
    await page.locator('[data-note-id]').first().waitFor({ timeout: 900_000 });
    // The page's timer: from the last key's event time to the frame after the notes for that query are listed.
    await page.evaluate(() => {
      window.__paletteSample = (word) =>
        new Promise((resolve, reject) => {
          const field = document.querySelector('.palette input[type="search"]');
          field.addEventListener(
            'keydown',
            (e) => {
              const start = e.timeStamp;
              const listed = () => {
                const total = document.querySelector('.palette .search-total');
                const row = document.querySelector('.palette [role="option"] .search-hit');
                return field.value === word && total && row && row.textContent.toLowerCase() === word;
              };
              const check = () => {
                if (performance.now() - start > 10_000) {
                  const total = document.querySelector('.palette .search-total');
                  const row = document.querySelector('.palette [role="option"] .search-hit');
                  return reject(new Error(`no notes listed for "${word}": field "${field.value}", total ${total?.textContent}, first hit ${row?.textContent}, palette: ${document.querySelector(".palette")?.textContent.slice(0, 300)}`));
                }
                if (!listed()) return requestAnimationFrame(check);
                const channel = new MessageChannel();
                channel.port1.onmessage = () => {
                  const painted = performance.now() - start;
                  // When the page asked the server for this query, and when the answer had arrived.
                  const asked = performance
                    .getEntriesByType('resource')
                    .filter((r) => r.name.includes(`/api/query?q=${encodeURIComponent(word)}`) && r.startTime >= start)
                    .pop();
                  // The browser keeps 250 entries by default: a long run would fill it.
                  performance.clearResourceTimings();
                  resolve({ painted, asked: asked ? asked.startTime - start : NaN, answered: asked ? asked.responseEnd - start : NaN });
                };
                // Seen from an animation-frame callback: this frame paints the rows, and the message comes after it.
                channel.port2.postMessage(null);
              };
              requestAnimationFrame(check);
            },
            { once: true },
          );
        });
    });
    if (values['hold-things']) {
      // The page's fetch, passed through but for the things' search of a sample that holds it back (never answered).
      await page.evaluate((path) => {
        const send = window.fetch.bind(window);
        window.__holdThings = false;
        window.fetch = (input, init) =>
          window.__holdThings && String(input instanceof Request ? input.url : input).includes(path) ? new Promise(() => {}) : send(input, init);
      }, THINGS);
    }
    const held = [];
    const page_ms = [];
    // Per sample: the server's log lines of its requests (in the order it finished them) and, with --phases, the
    // browser's view of them.
    const logged = [];
    const seen = [];
    const net = new Map();
    if (values.phases) {
      const watch = await page.context().newCDPSession(page);
      watch.on('Network.requestWillBeSent', (e) => {
        if (e.request.url.startsWith(server.base)) net.set(e.requestId, { url: e.request.url, method: e.request.method, start: e.timestamp * 1000, end: NaN, timing: null });
      });
      watch.on('Network.responseReceived', (e) => {
        const r = net.get(e.requestId);
        if (r) r.timing = e.response.timing;
      });
      watch.on('Network.loadingFinished', (e) => {
        const r = net.get(e.requestId);
        if (r) r.end = e.timestamp * 1000;
      });
      await watch.send('Network.enable');
    }
    let logFrom = server.output().length;
    // Where each sample's time went: until the page asked (the wait included), the server's answer, and drawing it.
    const parts = { asked: [], server: [], drawn: [] };
    const cdp = values.profile ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    if (values.trace) {
      await chrome.browser.startTracing(page, {
        path: values.trace,
        categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing', 'loading', 'v8.execute', 'toplevel'],
      });
    }
    // The peer is timed right after each of the page's samples, for the same word, so that both sides of a pair meet
    // the same load on the shared machine.
    const peer = searchPeer(db);
    const sqlite_ms = [];
    for (let i = 0; i < SAMPLES; i++) {
      const word = WORDS[i % WORDS.length];
      held.push(values['hold-things'] && (i + Math.floor(i / WORDS.length)) % 2 === 1);
      if (values['hold-things']) await page.evaluate((hold) => (window.__holdThings = hold), held[i]);
      await page.keyboard.press('Control+K');
      await page.locator('.palette input[type="search"]').waitFor();
      await page.keyboard.type(word.slice(0, -1));
      // The timer listens before the last key goes out.
      await page.evaluate((w) => {
        window.__pending = window.__paletteSample(w);
      }, word);
      await page.keyboard.type(word.slice(-1));
      const sample = await page.evaluate(() => window.__pending);
      page_ms.push(sample.painted);
      parts.asked.push(sample.asked);
      parts.server.push(sample.answered - sample.asked);
      parts.drawn.push(sample.painted - sample.answered);
      await page.keyboard.press('Escape');
      await page.locator('.palette').waitFor({ state: 'detached' });
      // Both answers are in before the next sample (the things' may come after the notes are painted).
      const done = () => {
        const lines = server.output().slice(logFrom).split('\n').map((l) => LOGGED.exec(l)).filter(Boolean);
        return lines.some((m) => m[1] === 'GET' && m[2] === NOTES) && (held[i] || lines.some((m) => m[1] === 'GET' && m[2] === THINGS)) ? lines : null;
      };
      for (let t = 0; !done() && t < 100; t++) await new Promise((r) => setTimeout(r, 20));
      const out = server.output();
      logged.push((done() ?? []).map((m) => ({ method: m[1], path: m[2], ms: Number(m[4]) })));
      logFrom = out.length;
      if (values.phases) {
        const open = () => [...net.values()].some((r) => [NOTES, THINGS].includes(new URL(r.url).pathname) && !Number.isFinite(r.end));
        for (let t = 0; open() && t < 100; t++) await new Promise((r) => setTimeout(r, 20));
        seen.push(requestPhases([...net.values()]));
        net.clear();
      }
      sqlite_ms.push(await timed('peer: the query in SQLite', () => peer(word)));
    }
    if (cdp) writeFileSync(values.profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (values.trace) await chrome.browser.stopTracing();
    const whole = p95(page_ms);
    const sqlite = p95(sqlite_ms);
    const line = (name, ms) => console.log(`${name.padEnd(52)} ${ms.toFixed(1).padStart(8)} ms   sqlite ${sqlite.toFixed(1).padStart(6)} ms   ratio ${(ms / sqlite).toFixed(1)}`);
    console.log(`palette over ${BLOCKS.toLocaleString('en')} blocks, p95 of ${SAMPLES}`);
    line('key to painted notes', whole);
    line(`key to painted notes, without the ${QUERY_DELAY} ms wait`, whole - QUERY_DELAY);
    console.log(
      `medians: key to request ${median(parts.asked).toFixed(1)} ms, request to answer ${median(parts.server).toFixed(1)} ms, ` +
        `answer to painted ${median(parts.drawn).toFixed(1)} ms`,
    );
    const sent = page_ms.map((ms, i) => ms - parts.asked[i]);
    console.log(
      `sending to painted notes: median ${median(sent).toFixed(1)} ms (sqlite ${median(sqlite_ms).toFixed(1)} ms, ratio ` +
        `${(median(sent) / median(sqlite_ms)).toFixed(2)}), 95th percentile ${p95(sent).toFixed(1)} ms (sqlite ` +
        `${sqlite.toFixed(1)} ms, ratio ${(p95(sent) / sqlite).toFixed(2)})`,
    );
    // A word's first search asks an address the browser has not asked yet, so the request waits for the server's
    // answer to a cross-origin preflight first (the token travels in a header); a word's later searches reuse it.
    const first = sent.filter((_, i) => i < WORDS.length);
    const again = sent.filter((_, i) => i >= WORDS.length);
    if (again.length > 0) {
      console.log(
        `  a word's first search (new address): median ${median(first).toFixed(1)} ms of ${first.length}; ` +
          `searched before: median ${median(again).toFixed(1)} ms of ${again.length}`,
      );
    }
    tail(sent, parts, logged, seen, held);
    if (values['hold-things']) {
      const atServer = seen.map((n) => (n ? n.notes.headers - n.notes.sent : NaN));
      const notesLogged = logged.map((lines) => lines.find((l) => l.method === 'GET' && l.path === NOTES)?.ms ?? NaN);
      for (const hold of [false, true]) {
        const pick = (xs) => xs.filter((_, i) => held[i] === hold);
        console.log(
          `${hold ? "the things' search held back" : "the things' search sent"} (${pick(sent).length}): sending to painted ` +
            `median ${fixed(median(pick(sent)))} ms, p95 ${fixed(p95(pick(sent)))} ms; request to answer median ` +
            `${fixed(median(pick(parts.server)))} ms, p95 ${fixed(p95(pick(parts.server)))} ms; answer to painted median ` +
            `${fixed(median(pick(parts.drawn)))} ms, p95 ${fixed(p95(pick(parts.drawn)))} ms; the server's log of the notes' query ` +
            `median ${fixed(median(pick(notesLogged)))} ms, p95 ${fixed(p95(pick(notesLogged)))} ms` +
            (values.phases ? `; at the server (the browser's view) median ${fixed(median(pick(atServer).filter(Number.isFinite)))} ms` : ''),
        );
      }
    }
    const frame = values.trace ? answerFrames(values.trace) : null;
    if (frame) {
      console.log(
        `the frame after the answer (${frame.frames} traced), medians: ` +
          FRAME_STEPS.map((n) => `${n} ${frame[n].toFixed(2)}`).join(', ') + ' ms',
      );
      const w = frame.wallCpu;
      if (w) {
        console.log(
          `answer to painted frame (traced), wall / the renderer thread's CPU: median ${fixed(w.wall)} / ${fixed(w.cpu)} ms; ` +
            `medians of the slowest ${w.slowest}: ${fixed(w.slowestWall)} / ${fixed(w.slowestCpu)} ms`,
        );
      }
    }
    console.log(JSON.stringify({ blocks: BLOCKS, samples: SAMPLES, key_to_paint_p95: whole, without_wait_p95: whole - QUERY_DELAY, sqlite_p95: sqlite, sqlite_median: median(sqlite_ms), sent_to_paint_median: median(sent), sent_to_paint_p95: p95(sent) }));
  } finally {
    db.close();
    await chrome.close();
    await site.close();
    await server.stop();
    await server.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
