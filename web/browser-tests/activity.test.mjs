// The Privacy section's Activity tab in headless chromium against the real stand-in notes server, the real plugin
// runner and the QuickJS runtime component: a plugin's AI call and its loads (from the runner's signed load log), a
// cloud job's checked container and what its plugin sent from there (played by the server's test control), each
// under its filter; a changed line of the load log shows as the warning at that line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, policyViolations, enrol, createOp, repoRoot } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const WAIT = { timeout: 60_000 };

// Asks the AI to tag each paragraph, and keeps the kind of the refusal as a fact.
const TAGGER = `"use strict";
exports.default = {
  id: "you.tagger", name: "Tagger", version: "1.0.0",
  asks: { ai: { callsPerDay: 5 } },
  computations: [{
    id: "tagger.c", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) {
      for (const { key } of items) {
        let out;
        try { out = String(ctx.ai.decide("tag the paragraph", { state: "x" })); } catch (e) { out = e.kind; }
        ctx.write(key, () => ctx.host.setValue(key, "you.tagger/out", out));
      }
    },
  }],
};`;

test('the activity shows AI calls, loads from the load log, checked containers and cloud sends, and a broken load log', { skip }, async () => {
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-activity-'));
  mkdirSync(join(dir, 'plugins', 'tagger'), { recursive: true });
  writeFileSync(join(dir, 'plugins', 'tagger', 'background.js'), TAGGER);
  const server = await startNotesServer({ dataDir: dir, testMode: true, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
  const control = (body) => server.api('/api/test/compute', { method: 'POST', body: JSON.stringify(body) });
  try {
    await eventually(async () => assert.ok((await server.api('/api/plugins')).plugins.some((p) => p.id === 'you.tagger')), WAIT);
    await server.api('/api/plugins/you.tagger/grant', { method: 'POST', body: '{}' });
    await eventually(async () => assert.equal((await server.api('/api/plugins')).plugins.find((p) => p.id === 'you.tagger').runner.state, 'running'), WAIT);
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [createOp('01HZZZZZZZZZZZZZZZZZZZZZZ1', null, 'Dune')] }) });
    await eventually(async () => assert.ok((await server.api('/api/activity')).rows.some((r) => r.kind === 'ai')), WAIT);

    await enrol(server, 'ada@example.com');
    const job = await control({ action: 'request', kind: 'plugins', plugins: [{ id: 'you.tagger' }] });
    await server.api(`/api/compute/requests/${job.reqId}/approve`, { method: 'POST', body: '{}' });
    await control({ action: 'advance', job: job.job, state: 'done', sent: [{ plugin: 'you.tagger', host: 'api.tagger.test', method: 'POST', bytes_out: 300 }] });

    const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/settings/privacy/activity`, { base: server.base, token: server.token });
    try {
      await page.setViewportSize({ width: 1280, height: 820 });
      const content = page.locator('.st-page');
      const row = (text) => content.locator('.st-row', { hasText: text });
      const show = async (label) => {
        await page.getByRole('button', { name: /^Show: / }).click();
        await page.getByRole('menuitemcheckbox', { name: label }).click();
      };
      await row('Asked AI to decide').waitFor(WAIT);
      const cases = [
        ['AI calls', 'Asked AI to decide: tag the paragraph · not answered: This notes server runs no AI models.', /Tagger · This device/, 'Recorded here'],
        ['Code loaded', /^Loaded code sha256:[0-9a-f]{12}…/, /Tagger · This device/, 'Load log'],
        ['Containers checked', 'Checked a container before its keys: Dev TEE, passed, not verified', /Tovrin · Tovrin Compute/, 'Checked here'],
        ['Sent', 'POST api.tagger.test', /Tagger · Tovrin Compute/, 'Job signed'],
      ];
      for (const [filter, what, meta, chip] of cases) {
        await show(filter);
        const shown = row(what).first();
        await shown.waitFor();
        assert.match(await shown.innerText(), meta);
        assert.match(await shown.innerText(), new RegExp(chip));
        for (const [other, otherWhat] of cases) {
          if (other !== filter && typeof otherWhat === 'string') assert.equal(await row(otherWhat).count(), 0, `${otherWhat} under ${filter}`);
        }
      }
      assert.equal(await content.getByText(/The load log doesn't hold/).count(), 0);
      // On a phone the proof's chip moves into the row's second line.
      await page.setViewportSize({ width: 390, height: 800 });
      await eventually(async () => assert.match(await row('POST api.tagger.test').locator('.st-meta').innerText(), /Tovrin Compute\s+Job signed$/));
      await page.setViewportSize({ width: 1280, height: 820 });

      // One changed character in the load log's second line.
      const log = join(dir, 'runner', 'load.log');
      const lines = readFileSync(log, 'utf8').split('\n');
      lines[1] = lines[1].replace(/"at":(\d)/, (_, d) => `"at":${(Number(d) + 1) % 10}`);
      writeFileSync(log, lines.join('\n'));
      await page.reload();
      await content.getByText("The load log doesn't hold at line 2: a line was changed or dropped after it was written").waitFor(WAIT);
      assert.deepEqual(await policyViolations(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await server.stop();
    await server.remove();
  }
});
