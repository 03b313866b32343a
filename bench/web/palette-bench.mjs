#!/usr/bin/env node
// Speed of the command palette in headless chromium against the stand-in notes server over 100,000 blocks: from the
// key press that completes a one-word query to the painted frame that lists the notes found for it. The peer, in the
// same run, is the same query straight in SQLite on the server's database file (the first page of 50 and the count).
// The page's timer looks for the notes in each animation frame and ends after the frame in which it first sees them.
// The palette waits 120 ms after the last key before it asks the server, so the figure is printed both whole and
// without that fixed wait. Each figure is the 95th percentile; the last line is the results as JSON.
// Run from the repository root after scripts/build:
//   node bench/web/palette-bench.mjs [--blocks N] [--samples N] [--profile page.cpuprofile] [--trace trace.json] [--dist DIR]
// Also printed: from the page sending the query to the painted notes (the server's answer and the drawing, without
// the fixed wait before the request), median and 95th percentile. `--dist DIR` serves another build of the page.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer, openApp, repoRoot } from '../../web/browser-tests/harness.mjs';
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
  const frames = [];
  for (const answer of events.filter((e) => e.name === 'ResourceFinish' && ids.has(e.args?.data?.requestId))) {
    const after = steps.filter((e) => e.ts >= answer.ts && e.ts < answer.ts + 50_000);
    const commit = after.find((e) => e.name === 'Commit' && after.some((p) => p.name === 'Paint' && p.ts < e.ts));
    if (!commit) continue;
    const previous = after.filter((e) => e.name === 'Commit' && e.ts < commit.ts).pop();
    const frame = Object.fromEntries(FRAME_STEPS.map((n) => [n, 0]));
    for (const e of after) if (e.ts <= commit.ts && (!previous || e.ts > previous.ts)) frame[e.name] += e.dur / 1000;
    frames.push(frame);
  }
  return { frames: frames.length, ...Object.fromEntries(FRAME_STEPS.map((n) => [n, median(frames.map((f) => f[n]))])) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};

async function main() {
  const site = await serveDist(values.dist);
  const chrome = await launchBrowser();
  const server = await startNotesServer();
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
    const page_ms = [];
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
    for (let i = 0; i < SAMPLES; i++) {
      const word = WORDS[i % WORDS.length];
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
    }
    if (cdp) writeFileSync(values.profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (values.trace) await chrome.browser.stopTracing();
    const peer = searchPeer(db);
    const sqlite_ms = [];
    for (let i = 0; i < SAMPLES; i++) {
      const t0 = performance.now();
      peer(WORDS[i % WORDS.length]);
      sqlite_ms.push(performance.now() - t0);
    }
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
    console.log(`sending to painted notes: median ${median(sent).toFixed(1)} ms, 95th percentile ${p95(sent).toFixed(1)} ms`);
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
    const frame = values.trace ? answerFrames(values.trace) : null;
    if (frame) {
      console.log(
        `the frame after the answer (${frame.frames} traced), medians: ` +
          FRAME_STEPS.map((n) => `${n} ${frame[n].toFixed(2)}`).join(', ') + ' ms',
      );
    }
    console.log(JSON.stringify({ blocks: BLOCKS, samples: SAMPLES, key_to_paint_p95: whole, without_wait_p95: whole - QUERY_DELAY, sqlite_p95: sqlite, sent_to_paint_median: median(sent), sent_to_paint_p95: p95(sent) }));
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
