#!/usr/bin/env node
// What the app's main script costs at a note's start (10 blocks) in headless chromium against the stand-in notes
// server, and what of it that start runs. Per start, from a CPU profile (sampled every 0.2 ms): the module's evaluation
// (its top level, with what that calls) and the calls into the module after it (the app's start, its first render and
// the answers handled until the app's own first line), and that line's time (the note's line in `#root`, then the next
// frame). `--before DIR` measures another build in turn with this one; the medians are printed per build.
// `--modules` also builds an unminified copy of the app (web/ sources, into a temporary folder) and prints, from
// chromium's code coverage of one start until 1 s after the app's own line, the main script's size per package and
// folder and how much of it the start did not run (the modules not run at all are listed by name, then the 25 with the
// most bytes not run). The profile counts the page's entry script and the app's own (appStart, which the entry runs);
// the coverage is the app's own script's.
// Run from the repository root after scripts/build:
//   node bench/web/main-script.mjs [--samples N] [--dist DIR] [--before DIR] [--modules]
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer } from '../../web/browser-tests/harness.mjs';

const { values } = parseArgs({
  options: {
    samples: { type: 'string', default: '10' },
    dist: { type: 'string' },
    before: { type: 'string' },
    modules: { type: 'boolean', default: false },
  },
});
const NOTE = '01FIRSTPAINTNOTE0000000000';
const webDir = fileURLToPath(new URL('../../web/', import.meta.url));
// The page's entry script and the app's own script, which the entry (or the page's head) runs.
const MAIN_SCRIPT = /\/assets\/(index|appStart)-[^/]*\.js$/;
const APP_SCRIPT = /\/assets\/appStart-[^/]*\.js$/;

const server = await startNotesServer();
const ops = [{ type: 'create', id: NOTE, parent_id: null, order_key: 'a0', text: 'The opened note', entry_id: null }];
for (let i = 0; i < 9; i++) {
  ops.push({ type: 'create', id: `${NOTE}-${i}`, parent_id: NOTE, order_key: `a${i}`, text: `Paragraph ${i} with some ordinary words in it`, entry_id: 'e1' });
}
await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
const chrome = await launchBrowser();

/** Opens the note in a fresh context; `watch(page, context)` runs around the start and returns its figures. */
async function start(url, watch) {
  const context = await chrome.browser.newContext({ viewport: { width: 1280, height: 820 } });
  try {
    await context.addInitScript((info) => { window.__TOVRIN__ = info; }, { base: server.base, token: server.token });
    await context.addInitScript((id) => {
      window.__appLine = new Promise((resolve) => {
        const seen = () => document.querySelector(`#root .line[data-block="${id}"]`)?.textContent.includes('The opened note');
        const observer = new MutationObserver(() => {
          if (!seen()) return;
          observer.disconnect();
          // The frame after the line is in: a task posted from its frame callback runs once it is painted.
          requestAnimationFrame(() => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(performance.now());
            channel.port2.postMessage(null);
          });
        });
        observer.observe(document, { childList: true, subtree: true, characterData: true });
      });
    }, NOTE);
    const page = await context.newPage();
    return await watch(page, context, async () => {
      await page.goto(`${url}#/b/${NOTE}`, { waitUntil: 'commit' });
      return page.evaluate(() => window.__appLine);
    });
  } finally {
    await context.close();
  }
}

/** The module's evaluation and the later calls into it, in ms, from one start's CPU profile. */
function profiled(page, context, open) {
  return (async () => {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
    const line = await open();
    const { profile } = await cdp.send('Profiler.stop');
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map();
    profile.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas[i + 1] ?? 0)));
    const total = (n) => (self.get(n.id) ?? 0) + (n.children ?? []).reduce((sum, c) => sum + total(byId.get(c)), 0);
    const inMain = (profile.nodes[0].children ?? []).map((c) => byId.get(c)).filter((n) => MAIN_SCRIPT.test(n.callFrame.url));
    const isTop = (n) => n.callFrame.functionName === '' && n.callFrame.lineNumber === 0 && n.callFrame.columnNumber === 0;
    const sum = (nodes) => nodes.reduce((s, n) => s + total(n), 0) / 1000;
    return { evaluation: sum(inMain.filter(isTop)), calls: sum(inMain.filter((n) => !isTop(n))), line };
  })();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const builds = [['this build', values.dist ?? join(webDir, 'dist')], ...(values.before ? [['before', values.before]] : [])];
const sites = await Promise.all(builds.map(([, dir]) => serveDist(dir)));
const results = builds.map(() => []);
for (let s = 0; s < Number(values.samples); s++) {
  for (let k = 0; k < builds.length; k++) {
    const i = (k + s) % builds.length;
    results[i].push(await start(sites[i].url, profiled));
  }
}
const summary = builds.map(([name], k) => ({
  build: name,
  evaluation: median(results[k].map((r) => r.evaluation)),
  calls: median(results[k].map((r) => r.calls)),
  line: median(results[k].map((r) => r.line)),
}));
for (const r of summary) {
  console.log(`${r.build}: evaluation ${r.evaluation.toFixed(1)} ms, calls into the module after it ${r.calls.toFixed(1)} ms, ` +
    `the app's own line ${r.line.toFixed(1)} ms (medians of ${values.samples}, profiled)`);
}

if (values.modules) {
  const out = await mkdtemp(join(tmpdir(), 'tovrin-unminified-'));
  try {
    const { build } = await import(join(webDir, 'node_modules/vite/dist/node/index.js'));
    await build({ root: webDir, logLevel: 'warn', build: { minify: false, outDir: out, emptyOutDir: true } });
    const site = await serveDist(out);
    const script = await start(site.url, async (page, _context, open) => {
      await page.coverage.startJSCoverage({ resetOnNavigation: false });
      await open();
      await page.waitForTimeout(1000);
      return (await page.coverage.stopJSCoverage()).find((c) => APP_SCRIPT.test(new URL(c.url).pathname));
    });
    await site.close();
    // Ranges come outer first, inner after: later ranges override the earlier ones they lie in.
    const ran = new Uint8Array(script.source.length);
    for (const f of script.functions) for (const r of f.ranges) ran.fill(r.count > 0 ? 1 : 0, r.startOffset, r.endOffset);
    // The unminified bundle opens each module with a comment naming its file.
    const starts = [...script.source.matchAll(/^\/\/ (\S.*)$/gm)].map((m) => [m.index, m[1].replace(/^.*node_modules\//, '').replace(/^.*?web\/src\//, 'src/')]);
    const groups = new Map();
    const notRun = [];
    const perModule = [];
    starts.forEach(([at, name], i) => {
      const end = i + 1 < starts.length ? starts[i + 1][0] : script.source.length;
      let run = 0;
      for (let b = at; b < end; b++) run += ran[b];
      const parts = name.split('/');
      const group = name.startsWith('src/') ? parts.slice(0, 2).join('/') : parts.slice(0, parts[0].startsWith('@') ? 2 : 1).join('/');
      const g = groups.get(group) ?? { bytes: 0, notRun: 0 };
      g.bytes += end - at;
      g.notRun += end - at - run;
      groups.set(group, g);
      // A module whose top level ran is a few declarations' worth: one that ran under 100 bytes was only declared.
      if (run < 100 && end - at > 1000) notRun.push([name, end - at]);
      perModule.push([name, end - at, end - at - run]);
    });
    const all = [...groups.values()].reduce((a, g) => ({ bytes: a.bytes + g.bytes, notRun: a.notRun + g.notRun }), { bytes: 0, notRun: 0 });
    console.log(`main script, unminified: ${all.bytes} bytes, ${all.notRun} not run by the start; per package or folder (bytes, not run):`);
    for (const [name, g] of [...groups].sort((a, b) => b[1].bytes - a[1].bytes).filter(([, g]) => g.bytes > 4000)) {
      console.log(`  ${String(g.bytes).padStart(8)} ${String(g.notRun).padStart(8)}  ${name}`);
    }
    console.log('modules over 1 KB the start did not run:', notRun.map(([n, b]) => `${n} (${b})`).join(', ') || 'none');
    console.log('the 25 modules with the most bytes not run (bytes, not run):');
    for (const [name, bytes, idle] of perModule.sort((a, b) => b[2] - a[2]).slice(0, 25)) {
      console.log(`  ${String(bytes).padStart(8)} ${String(idle).padStart(8)}  ${name}`);
    }
  } finally {
    await rm(out, { recursive: true, force: true });
  }
}
console.log(JSON.stringify(summary));
for (const s of sites) await s.close();
await chrome.close();
await server.stop();
await server.remove();
