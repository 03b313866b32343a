#!/usr/bin/env node
// Speed of a paragraph's history in headless chromium against the stand-in notes server: from the moment the
// history answer has arrived to the frame after its word diff is in the page (reading the answer, the diff, the
// render, layout and paint). Measured for two versions of 2,000 words each, for two of 495 and 499 words (near the
// largest pair whose diff is still computed word by word: 500 × 500 is the cut-off) and, as the peer, for two of 10 words. Each
// figure is the median and the 95th percentile of the samples; the last line is the results as JSON.
// Run from the repository root after scripts/build: node bench/history/word-diff-bench.mjs [--samples N]
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer, openApp } from '../../web/browser-tests/harness.mjs';

const { values } = parseArgs({ options: { samples: { type: 'string', default: '30' } } });
const SAMPLES = Number(values.samples);

/** Two versions of `n` words: the newer one changes one word in twenty and adds a sentence at the end. */
function versions(n) {
  const vocabulary = ['river', 'stone', 'light', 'morning', 'garden', 'letter', 'window', 'harbour', 'winter', 'song'];
  const older = Array.from({ length: n }, (_, i) => vocabulary[(i * 7) % vocabulary.length]);
  const newer = older.map((w, i) => (i % 20 === 10 ? `${w}s` : w));
  return [older.join(' '), `${newer.join(' ')} And then it rained.`];
}

const p = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * q) - 1)];
};

// In the page: the time at which the history answer's text was read, and the frame after the diff was drawn (seen
// by a mutation observer, so that no polling from outside adds to it).
function installTimer() {
  const original = window.fetch.bind(window);
  window.__historyArrived = null;
  window.__painted = null;
  const watch = () => {
    new MutationObserver((_, observer) => {
      if (!document.querySelector('.ver .hist-diff')) return;
      observer.disconnect();
      window.__drawn = performance.now();
      // The frame after the diff is in: a task posted from its frame callback runs once it is painted.
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (window.__painted = performance.now());
        channel.port2.postMessage(null);
      });
    }).observe(document.body, { childList: true, subtree: true });
  };
  window.__watchHistory = () => {
    window.__historyArrived = null;
    window.__painted = null;
    watch();
  };
  document.addEventListener('DOMContentLoaded', watch);
  window.fetch = async (...args) => {
    const res = await original(...args);
    if (String(args[0]).includes('/history')) {
      const text = res.text.bind(res);
      res.text = async () => {
        const body = await text();
        window.__historyArrived = performance.now();
        return body;
      };
    }
    return res;
  };
}

async function measure(browser, site, server, words) {
  const [older, newer] = versions(words);
  const note = `N${words}`;
  const para = `P${words}`;
  const create = (id, parent, text) => ({ type: 'create', id, parent_id: parent, order_key: 'a0', text, entry_id: null });
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [create(note, null, `History of ${words}`), create(para, note, older)] }) });
  await server.fixture({ advance_clock_ms: 120_000 });
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: para, text: newer }] }) });

  const { context, page } = await openApp(browser, `${site.url}#/b/${note}`, { base: server.base, token: server.token }, (c) =>
    c.addInitScript(installTimer),
  );
  const line = page.locator(`.line[data-block="${para}"]`);
  await line.waitFor();
  await line.hover();
  await line.locator('.line-stamp').click();
  const pane = page.getByRole('complementary', { name: 'Details' });
  const samples = [];
  for (let i = 0; i < SAMPLES + 3; i++) {
    if (i > 0) {
      await pane.getByRole('tab', { name: 'Facts' }).click();
      await pane.locator('.hist-diff').waitFor({ state: 'detached' });
      await page.evaluate(() => window.__watchHistory());
      await pane.getByRole('tab', { name: 'History' }).click();
    }
    await page.waitForFunction(() => window.__painted !== null);
    const ms = await page.evaluate(() => ({ arrived: window.__historyArrived, painted: window.__painted, drawn: window.__drawn }));
    if (process.env.BENCH_DEBUG) console.log(words, (ms.drawn - ms.arrived).toFixed(1), (ms.painted - ms.drawn).toFixed(1));
    if (ms.arrived === null) throw new Error('the history answer was not seen');
    // The first samples warm the page up.
    if (i >= 3) samples.push(ms.painted - ms.arrived);
  }
  const pieces = await pane.locator('.ver').first().locator('ins, del').count();
  await context.close();
  return { words, median: p(samples, 0.5), p95: p(samples, 0.95), pieces };
}

const site = await serveDist();
const chrome = await launchBrowser();
const server = await startNotesServer({ testMode: true });
try {
  const peer = await measure(chrome.browser, site, server, 10);
  const results = [];
  for (const words of [2000, 495]) results.push(await measure(chrome.browser, site, server, words));
  const f = (x) => x.toFixed(1);
  console.log(`history answer to painted diff, ${SAMPLES} samples: median / 95th percentile`);
  console.log(`10 words (peer):   ${f(peer.median)} / ${f(peer.p95)} ms, ${peer.pieces} changed pieces`);
  for (const r of results) {
    console.log(
      `${r.words} words: ${f(r.median)} / ${f(r.p95)} ms, ${r.pieces} changed pieces, ratio to the peer ${f(r.p95 / peer.p95)} (goal: under 100 ms)`,
    );
  }
  console.log(JSON.stringify({ samples: SAMPLES, peer, results: results.map((r) => ({ ...r, ratio: r.p95 / peer.p95 })) }));
} finally {
  await chrome.close();
  await site.close();
  await server.stop();
  await server.remove();
}
