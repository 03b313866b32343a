#!/usr/bin/env node
// Speed of the outline editor in headless chromium against the stand-in notes server: a key press to the painted
// character, and Enter to the new line painted, in a note of 5,000 blocks. Each figure is the 95th percentile (and the
// median), printed with a peer measured in the same run and their ratio: for typing, a bare text area in a document of
// its own (no app, same browser); for Enter, the same editor in a note of 10 blocks. A typed key is timed to the frame
// after it was handled; Enter to the frame that shows the new line with the caret in it. The same is measured in a
// second note of 5,000 blocks with a fact tag on every tenth line (`--facts-every N`, 0 leaves it out), together with
// the time to open each big note (the hash set to its lines drawn), the note without facts being the peer; the note
// with facts is opened both with its coach mark due (the first fact tag's hint shows at every opening until a key
// press dismisses it) and after it was dismissed. Every page is open at once and the samples of a figure and its peers
// are taken in alternating batches of ten, so that the machine's load changing during the run meets them alike; the
// typing figure is also given split by the key's place in its batch (the first key, which can meet the page's save of
// the batch before, as a median; the other keys as a 95th percentile), and for both sides by the frame that painted
// it: the share of keys painted in the frame they came in, in the next one and later, and the medians from the key to
// that frame's start and to its callbacks, and from these to the painted frame. The last line is the results as JSON.
// Run from the repository root after scripts/build:
// node bench/editor/editor-bench.mjs [--blocks N] [--samples N] [--facts-every N] [--pause MS] [--dist DIR] [--profile FILE] [--trace FILE]
// `--pause MS` lets each typed key wait MS and a random part of a frame after the last one was painted (untimed), so
// that keys come at any point of a frame to an idle page, as a person's do; by default the next key follows as soon as
// the last one's sample is taken.
// `--dist DIR` serves another build of the page (an earlier web/dist, to compare). `--profile FILE` writes the big
// note's page's CPU profile over its typing samples, `--trace FILE` chromium's performance trace over the same (its
// events carry the renderer thread's own CPU time, `tdur`, beside the wall time).
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer, openApp } from '../../web/browser-tests/harness.mjs';

const { values } = parseArgs({
  options: {
    blocks: { type: 'string', default: '5000' },
    samples: { type: 'string', default: '200' },
    'facts-every': { type: 'string', default: '10' },
    dist: { type: 'string' },
    profile: { type: 'string' },
    trace: { type: 'string' },
    pause: { type: 'string', default: '0' },
  },
});
const BIG = Number(values.blocks);
const SAMPLES = Number(values.samples);
const FACTS_EVERY = Number(values['facts-every']);
const PAUSE = Number(values.pause);

/** The ops of one note with `count` blocks under it: paragraphs, every fifth one nested one level deeper. */
function noteOps(noteId, count) {
  const ops = [{ type: 'create', id: noteId, parent_id: null, order_key: 'a0', text: `Note of ${count}`, entry_id: null }];
  const key = (i) => `a${i.toString(36).padStart(4, '0')}`;
  let last = null;
  for (let i = 0; i < count; i++) {
    const id = `${noteId}-${i}`;
    const parent = i % 5 === 4 && last ? last : noteId;
    ops.push({ type: 'create', id, parent_id: parent, order_key: key(i), text: `Paragraph ${i} with some ordinary words in it`, entry_id: 'e1' });
    if (parent === noteId) last = id;
  }
  return ops;
}

async function seed(server, noteId, count) {
  const ops = noteOps(noteId, count);
  for (let i = 0; i < ops.length; i += 500) {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: ops.slice(i, i + 500) }) });
  }
}

/** A due date on every `every`th paragraph of the note, each drawn as a fact tag under its line. */
async function seedFacts(server, noteId, count, every) {
  const facts = [];
  for (let i = 0; i < count; i += every) {
    facts.push({ entity: `${noteId}-${i}`, attribute: 'core/due', value: `2031-0${1 + (i % 9)}-1${i % 10}`, source: 'user' });
  }
  await server.fixture({ facts });
  return facts.length;
}

/**
 * The time from setting the hash of a note to its lines drawn, measured in the page. With `hintSeen`, the coach mark
 * the note shows (the first fact tag's) is dismissed first, with a key press as a person does, and stays dismissed.
 */
async function openTimes(browser, site, server, noteId, n, { hintSeen = false } = {}) {
  const { context, page } = await openApp(browser, `${site.url}#/`, { base: server.base, token: server.token });
  await page.locator('.app-viewport[data-start="ready"]').waitFor();
  await page.locator('.note-link').first().waitFor({ timeout: 120000 });
  if (hintSeen) {
    await page.evaluate((id) => (location.hash = `#/b/${id}`), noteId);
    await page.locator('.coach').waitFor({ timeout: 120000 });
    await page.keyboard.press('Shift');
    await page.locator('.coach').waitFor({ state: 'detached' });
    await page.evaluate(() => (location.hash = '#/'));
    await page.locator('.note-link').first().waitFor();
  }
  const times = [];
  for (let i = 0; i < n + 1; i++) {
    const ms = await page.evaluate(
      (id) =>
        new Promise((resolve) => {
          const start = performance.now();
          const seen = () => document.querySelectorAll('.thread-body .outline-row .line').length > 20;
          // The frame after the lines are in: a task posted from its frame callback runs once it is painted.
          const done = () =>
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve(performance.now() - start);
              channel.port2.postMessage(null);
            });
          new MutationObserver((_, observer) => {
            if (!seen()) return;
            observer.disconnect();
            done();
          }).observe(document.body, { childList: true, subtree: true });
          location.hash = `#/b/${id}`;
        }),
      noteId,
    );
    if (i > 0) times.push(ms);
    await page.evaluate(() => (location.hash = '#/'));
    await page.locator('.note-link').first().waitFor();
  }
  await context.close();
  return times;
}

/** How many samples of a figure are taken in a row before its peers take theirs. */
const BATCH = 10;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};

/**
 * Installs the page's timer. A key's sample runs from its event time to the frame after the key was handled (the
 * painted frame). Enter's sample runs on until the frame that paints the new line: a line of the outline that was
 * not there at the key and holds the editing text area, seen from a mutation observer; the frame after that mutation
 * is the one that shows it (a line inserted from inside another animation-frame callback is seen one frame late, alike
 * in every note).
 */
async function installTimer(page) {
  await page.evaluate(() => {
    window.__samples = [];
    // Besides the time, each sample keeps the start of the frame that painted it (the frame callback's time stamp, the
    // frame's begin time), as an offset from the key's event time: negative or zero when that frame had begun before
    // the key came (the key painted in the frame it arrived in).
    const afterNextPaint = (start) => {
      const channel = new MessageChannel();
      let frameAt = 0;
      let callbackAt = 0;
      channel.port1.onmessage = () => window.__samples.push({ ms: performance.now() - start, frameAt, callbackAt });
      requestAnimationFrame((frameTime) => {
        frameAt = frameTime - start;
        callbackAt = performance.now() - start;
        channel.port2.postMessage(null);
      });
    };
    const lineIds = () => new Set([...document.querySelectorAll('.line[data-block]')].map((l) => l.dataset.block));
    document.addEventListener(
      'keydown',
      (e) => {
        const start = e.timeStamp;
        if (e.key !== 'Enter') {
          afterNextPaint(start);
          return;
        }
        const before = lineIds();
        const newLineShown = () => {
          const line = document.querySelector('textarea.editor')?.closest('.line[data-block]');
          return line != null && !before.has(line.dataset.block);
        };
        const observer = new MutationObserver(() => {
          if (!newLineShown()) return;
          observer.disconnect();
          afterNextPaint(start);
        });
        observer.observe(document.body, { childList: true, subtree: true });
      },
      true,
    );
  });
}

/** Answers the samples taken since the last call, each { ms, frameAt }. */
async function takeSamples(page) {
  return page.evaluate(() => window.__samples.splice(0));
}

/** The page's frame interval: the median step between the time stamps of 20 frames in a row. */
async function frameInterval(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const times = [];
        const step = (t) => {
          times.push(t);
          if (times.length <= 20) return requestAnimationFrame(step);
          const steps = times.slice(1).map((x, i) => x - times[i]).sort((a, b) => a - b);
          resolve(steps[Math.floor(steps.length / 2)]);
        };
        requestAnimationFrame(step);
      }),
  );
}

/**
 * How many frames began between a key and the frame that painted it: 0 when that frame had begun before the key came
 * (it arrived in that frame), 1 for the first frame that began after it, and so on.
 */
const framesLate = (sample, interval) => (sample.frameAt <= 0 ? 0 : Math.ceil(sample.frameAt / interval - 0.02));

/**
 * Where a side's keys were painted: the share painted in the frame they arrived in, in the first frame after it, and
 * later; the median time from the key to the start of the frame that painted it (the frame's begin time), to that
 * frame's callbacks on the page's thread (the key's own handling and the wait for the frame), and from these to the
 * painted frame (the frame's style, layout, paint and commit).
 */
function frameFigures(samples, interval) {
  const late = samples.map((s) => framesLate(s, interval));
  const share = (test) => late.filter(test).length / late.length;
  return {
    interval,
    sameFrame: share((n) => n === 0),
    nextFrame: share((n) => n === 1),
    later: share((n) => n >= 2),
    toFrameStart: median(samples.map((s) => s.frameAt)),
    toFrameScript: median(samples.map((s) => s.callbackAt)),
    frameScriptToPaint: median(samples.map((s) => s.ms - s.callbackAt)),
  };
}

/** Scrolls the note page down until the line is drawn (the outline draws only the lines near the visible part). */
async function reveal(page, lineId) {
  const line = page.locator(`.line[data-block="${lineId}"] .line-text`);
  await page.locator('.thread-body .line').first().waitFor({ timeout: 120000 });
  for (let step = 0; step < 10000 && (await line.count()) === 0; step++) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const scroller = document.querySelector('.main > .scroll');
          scroller.scrollTop += scroller.clientHeight;
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }),
    );
  }
  await line.scrollIntoViewIfNeeded();
  return line;
}

/** Opens a note, starts editing the given line's text and returns the page. */
async function openNote(browser, site, server, noteId, lineId) {
  const { context, page } = await openApp(browser, `${site.url}#/b/${noteId}`, { base: server.base, token: server.token });
  await (await reveal(page, lineId)).click();
  await page.locator('textarea.editor').waitFor();
  await page.keyboard.press('End');
  await installTimer(page);
  return { context, page };
}

/**
 * Presses one key and waits for its frame, so that every sample starts on an idle page. With `--pause MS`, each key
 * also waits that long plus a random part of a frame after the last one was painted (outside the timed region), as a
 * person's keys come: at any point of a frame, on a page that has had time to go idle.
 */
async function press(page, key) {
  const before = await page.evaluate(() => window.__samples.length);
  if (PAUSE > 0) await new Promise((resolve) => setTimeout(resolve, PAUSE + Math.random() * 16.7));
  await page.keyboard.press(key);
  await page.waitForFunction((n) => window.__samples.length > n, before);
}

async function typing(page, n) {
  for (let i = 0; i < n; i++) await press(page, i % 2 ? 'x' : 'y');
  return takeSamples(page);
}

async function enters(page, n) {
  for (let i = 0; i < n; i++) {
    await press(page, 'Enter');
    await press(page, 'z');
  }
  const all = await takeSamples(page);
  return all.filter((_, i) => i % 2 === 0);
}

/**
 * The typing peer: a bare text area in a document of its own (no app, no style sheet), in the same browser and run,
 * timed the same way.
 */
async function openBarePage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body><textarea rows="1" cols="80"></textarea></body></html>');
  // Clicked into as the note's line is, so that on both sides the pointer rests over the page while keys are typed
  // (the browser then checks what lies under it after each key's layout).
  await page.click('textarea');
  await installTimer(page);
  return { context, page };
}

/**
 * Collects the garbage the set-up left in each page, a full collection with its sweeping. Scrolling down to the middle
 * line of a big note draws and drops every row on the way (at 50,000 blocks some 25,000 rows and their elements); left
 * alone, that garbage is collected during the timed keys, in one of them or another, on the note's side only.
 */
async function collectGarbage(pages) {
  for (const page of pages) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.detach();
  }
}

/**
 * Takes `n` samples of each job in batches, the jobs' batches alternated, so that a change of the machine's load
 * while it runs meets a figure and its peer alike. Answers each job's samples.
 */
async function alternated(jobs, n, batch = BATCH) {
  const out = jobs.map(() => []);
  for (let done = 0; done < n; done += batch) {
    const k = Math.min(batch, n - done);
    for (const [i, job] of jobs.entries()) out[i].push(...(await job(k)));
  }
  return out;
}

const site = await serveDist(values.dist);
const chrome = await launchBrowser();
const server = await startNotesServer({ testMode: true });
try {
  await seed(server, 'big', BIG);
  await seed(server, 'small', 10);
  let factCount = 0;
  if (FACTS_EVERY > 0) {
    await seed(server, 'facts', BIG);
    factCount = await seedFacts(server, 'facts', BIG, FACTS_EVERY);
  }
  const results = {};

  // Every page is open at once: the big note edited, the bare text area in its own document, the 10-block note, and
  // the note with facts.
  const big = await openNote(chrome.browser, site, server, 'big', `big-${Math.floor(BIG / 2)}`);
  const peerPage = await openBarePage(chrome.browser);
  await typing(peerPage.page, 5);
  const small = await openNote(chrome.browser, site, server, 'small', 'small-5');
  const withFacts = FACTS_EVERY > 0 ? await openNote(chrome.browser, site, server, 'facts', `facts-${Math.floor(BIG / 2) + 1}`) : null;
  await typing(big.page, 20);
  await enters(small.page, 5);
  if (withFacts) await typing(withFacts.page, 20);
  await collectGarbage([big, peerPage, small, withFacts].filter(Boolean).map((p) => p.page));
  const intervals = [await frameInterval(big.page), await frameInterval(peerPage.page)];

  const cdp = values.profile ? await big.page.context().newCDPSession(big.page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  if (values.trace) {
    await chrome.browser.startTracing(big.page, {
      path: values.trace,
      categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink.user_timing', 'v8.execute', 'toplevel', 'cc'],
    });
  }
  const typeJobs = [(k) => typing(big.page, k), (k) => typing(peerPage.page, k)];
  if (withFacts) typeJobs.push((k) => typing(withFacts.page, k));
  const [typedSamples, bareSamples, typedFactsSamples] = await alternated(typeJobs, SAMPLES);
  const times = (samples) => samples?.map((s) => s.ms);
  const [typed, bare, typedFacts] = [typedSamples, bareSamples, typedFactsSamples].map(times);
  if (cdp) writeFileSync(values.profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  if (values.trace) await chrome.browser.stopTracing();
  const enterJobs = [(k) => enters(big.page, k), (k) => enters(small.page, k)];
  if (withFacts) enterJobs.push((k) => enters(withFacts.page, k));
  const [entered, enteredSmall, enteredFacts] = (await alternated(enterJobs, Math.min(SAMPLES, 100))).map(times);
  for (const p of [big, peerPage, small, withFacts]) await p?.context.close();

  results.keyToPaint = { ms: p95(typed), peer: p95(bare), ratio: p95(typed) / p95(bare) };
  // The same samples split by their place in a batch: the page saves 400 ms after a batch's last key, and the save's
  // answers are handled while the peers type, so the first key of a batch is the one that can meet them.
  const firsts = (xs) => xs.filter((_, i) => i % BATCH === 0);
  const others = (xs) => xs.filter((_, i) => i % BATCH !== 0);
  results.keyToPaintFirstOfBatch = { ms: median(firsts(typed)), peer: median(firsts(bare)), ratio: median(firsts(typed)) / median(firsts(bare)) };
  results.keyToPaintRestOfBatch = { ms: p95(others(typed)), peer: p95(others(bare)), ratio: p95(others(typed)) / p95(others(bare)) };
  results.keyFrames = { note: frameFigures(typedSamples, intervals[0]), peer: frameFigures(bareSamples, intervals[1]) };
  results.enterToLine = { ms: p95(entered), peer: p95(enteredSmall), ratio: p95(entered) / p95(enteredSmall) };
  results.keyToPaintMedian = { ms: median(typed), peer: median(bare), ratio: median(typed) / median(bare) };
  results.enterToLineMedian = { ms: median(entered), peer: median(enteredSmall), ratio: median(entered) / median(enteredSmall) };
  const f = (x) => x.toFixed(1);
  console.log(`note of ${BIG} blocks, ${SAMPLES} samples, 95th percentile`);
  console.log(`key press to painted character: ${f(results.keyToPaint.ms)} ms (bare text area ${f(results.keyToPaint.peer)} ms, ratio ${f(results.keyToPaint.ratio)})`);
  console.log(`Enter to new line painted:     ${f(results.enterToLine.ms)} ms (note of 10 blocks ${f(results.enterToLine.peer)} ms, ratio ${f(results.enterToLine.ratio)})`);
  const m1 = results.keyToPaintMedian;
  const m2 = results.enterToLineMedian;
  console.log(`  medians: typing ${f(m1.ms)} ms (bare text area ${f(m1.peer)} ms, ratio ${f(m1.ratio)}); Enter ${f(m2.ms)} ms (note of 10 blocks ${f(m2.peer)} ms, ratio ${f(m2.ratio)})`);
  const a = results.keyToPaintFirstOfBatch;
  const b = results.keyToPaintRestOfBatch;
  console.log(`  first key of each batch of ${BATCH} (the one after the page's save), median: ${f(a.ms)} ms (bare text area ${f(a.peer)} ms, ratio ${f(a.ratio)})`);
  console.log(`  the other keys of each batch, 95th percentile: ${f(b.ms)} ms (bare text area ${f(b.peer)} ms, ratio ${f(b.ratio)})`);
  const pct = (x) => `${Math.round(x * 100)}%`;
  for (const [name, r] of [['note', results.keyFrames.note], ['bare text area', results.keyFrames.peer]]) {
    console.log(
      `  ${name}: keys painted in the frame they came in ${pct(r.sameFrame)}, in the next ${pct(r.nextFrame)}, later ${pct(r.later)}` +
        ` (frames of ${f(r.interval)} ms); medians: key to its frame's start ${f(r.toFrameStart)} ms, to the frame's callbacks ${f(r.toFrameScript)} ms, from these to painted ${f(r.frameScriptToPaint)} ms`,
    );
  }

  if (withFacts) {
    const opens = Math.max(5, Math.floor(SAMPLES / 20));
    const openFacts = await openTimes(chrome.browser, site, server, 'facts', opens);
    const openFactsSeen = await openTimes(chrome.browser, site, server, 'facts', opens, { hintSeen: true });
    const openPlain = await openTimes(chrome.browser, site, server, 'big', opens);
    results.facts = {
      every: FACTS_EVERY,
      count: factCount,
      keyToPaint: { ms: p95(typedFacts), peer: p95(bare), ratio: p95(typedFacts) / p95(bare) },
      enterToLine: { ms: p95(enteredFacts), peer: p95(enteredSmall), ratio: p95(enteredFacts) / p95(enteredSmall) },
      open: { ms: median(openFacts), peer: median(openPlain), ratio: median(openFacts) / median(openPlain), samples: opens },
      openHintSeen: { ms: median(openFactsSeen), peer: median(openPlain), ratio: median(openFactsSeen) / median(openPlain) },
    };
    const r = results.facts;
    console.log(`with a fact tag on every ${FACTS_EVERY}th line (${factCount} facts):`);
    console.log(`key press to painted character: ${f(r.keyToPaint.ms)} ms (bare text area ${f(r.keyToPaint.peer)} ms, ratio ${f(r.keyToPaint.ratio)})`);
    console.log(`Enter to new line painted:     ${f(r.enterToLine.ms)} ms (note of 10 blocks ${f(r.enterToLine.peer)} ms, ratio ${f(r.enterToLine.ratio)})`);
    console.log(`opening the note (median of ${opens}): ${f(r.open.ms)} ms (the same note without facts ${f(r.open.peer)} ms, ratio ${f(r.open.ratio)})`);
    console.log(`the same once its coach mark was dismissed: ${f(r.openHintSeen.ms)} ms (ratio ${f(r.openHintSeen.ratio)})`);
  }
  console.log(JSON.stringify({ blocks: BIG, samples: SAMPLES, ...results }));
} finally {
  await chrome.close();
  await site.close();
  await server.stop();
  await server.remove();
}
