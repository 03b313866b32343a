// One plugin's page in headless chromium against the real stand-in notes server, the real plugin runner and the
// QuickJS runtime component: running it in Tovrin Compute and following a run there, its space picker, its own
// paragraphs and how they show, and what it sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { write_echo_plugin } from '../../server/testing/echo_plugin.mjs';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, repoRoot, enrol, createOp, policyViolations } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';
const WAIT = { timeout: 60_000 };

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const post = (server, path, body) => server.api(path, { method: 'POST', body: JSON.stringify(body) });
const echo = async (server) => (await server.api('/api/plugins')).plugins.find((p) => p.id === 'you.echo');

/** A server with Echo approved and running, and a note it has written its paragraph under. */
async function withEcho(fn) {
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-plugin-page-'));
  write_echo_plugin(dir);
  const server = await startNotesServer({ dataDir: dir, testMode: true, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
  try {
    await eventually(async () => assert.ok(await echo(server)), { timeout: 90_000 });
    await post(server, '/api/plugins/you.echo/grant', {});
    await eventually(async () => assert.equal((await echo(server)).runner.state, 'running'), WAIT);
    const note = 'N0000000000000000000000001';
    await post(server, '/api/ops', { ops: [createOp(note, null, 'hello')] });
    const own = await eventually(async () => {
      const block = (await server.api('/api/state')).blocks.find((b) => b.made_by === 'you.echo');
      assert.equal(block?.text, 'echo: hello');
      return block;
    }, WAIT);
    await fn({ server, note, own });
  } finally {
    await server.stop();
    await server.remove();
  }
}

async function onPage(server, hash, fn) {
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}${hash}`, { base: server.base, token: server.token });
  try {
    await page.setViewportSize({ width: 1280, height: 820 });
    await fn(page);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

test('a plugin moved to Tovrin Compute asks for approval when run, shows the job, comes back to this computer, and turned off in the synced space loses its grant', { skip }, async () => {
  await withEcho(async ({ server }) => {
    await enrol(server, 'ada@example.com');
    const space = (await server.api('/api/spaces')).current;
    await post(server, `/api/spaces/${space}/sync`, {});
    await onPage(server, '#/plugins/space/you.echo', async (page) => {
      const cloud = page.getByRole('switch', { name: 'Run in Tovrin Compute', exact: true });
      await page.getByText('Its hosts and secrets go with it', { exact: true }).waitFor(WAIT);
      assert.equal(await cloud.getAttribute('aria-checked'), 'false');
      await cloud.focus();
      await page.keyboard.press('Space');
      await page.getByText('Runs in Tovrin Compute', { exact: true }).waitFor(WAIT);
      const moved = await echo(server);
      assert.deepEqual([moved.cloud, moved.runner.here], [true, false]);
      assert.equal(await cloud.getAttribute('aria-checked'), 'true');

      // Run now: a cloud job asks this device, and the page shows its approval card in place.
      const jobs = async () => (await server.api('/api/compute')).jobs.filter((j) => j.pendingPlugin?.plugin === 'you.echo');
      await page.getByRole('button', { name: /^Run (now|again)$/ }).click();
      const card = page.getByRole('article', { name: /^Echo: / });
      // The card shows the tile of the plugin that asks, not Tovrin's own.
      await card.locator('.st-glyph.t40').waitFor(WAIT);
      assert.equal(await card.locator('.ui-request-tovrin').count(), 0);
      await card.getByRole('button', { name: 'Approve', exact: true }).click(WAIT);
      const [job] = await eventually(async () => {
        const list = await jobs();
        assert.equal(list.length, 1);
        assert.equal(list[0].state, 'running');
        return list;
      }, WAIT);
      await page.getByRole('status').filter({ hasText: /^Running/ }).waitFor(WAIT);
      await post(server, '/api/test/compute', { action: 'advance', job: job.id, state: 'done' });
      await page.getByText('Ran in Tovrin Compute', { exact: true }).waitFor(WAIT);

      // A device that cannot approve only hears that the run was asked for; the job still reaches the cloud.
      await post(server, '/api/account/signout', {});
      await page.reload();
      await page.getByText('On Tovrin Compute · 1 run', { exact: true }).waitFor(WAIT);
      await page.getByRole('button', { name: 'Run again', exact: true }).click();
      await page.getByText('Asked to run Echo again', { exact: true }).waitFor(WAIT);
      await eventually(async () => assert.equal((await jobs()).length, 2));

      // Off again: it runs on this computer.
      await page.getByRole('switch', { name: 'Run in Tovrin Compute', exact: true }).click();
      await eventually(async () => {
        const back = await echo(server);
        assert.deepEqual([back.cloud, back.runner.here, back.runner.state], [false, true, 'running']);
      }, WAIT);
      await page.getByText(/^(Starting on|Runs on) this computer/).first().waitFor(WAIT);

      // Turned off in the synced space, it has no grant there any more: it asks again before it runs.
      await page.getByRole('switch', { name: 'Echo in Notes', exact: true }).click();
      await page.getByText('Echo is off in Notes', { exact: true }).waitFor(WAIT);
      await page.getByText('Not approved yet', { exact: true }).waitFor(WAIT);
      assert.equal((await server.api('/api/plugins/you.echo/install')).granted, false);
      assert.deepEqual([(await echo(server)).approval, (await echo(server)).runner.state], ['needed', 'off']);
    });
  });
});

test("a plugin's page counts its paragraphs, hides them from the notes, says it sends nothing, and opens another space", { skip }, async () => {
  await withEcho(async ({ server, own }) => {
    // The person makes the plugin's paragraph their words; a second note gets one of its own, untouched.
    await post(server, '/api/ops', { ops: [{ type: 'update', id: own.id, text: 'echo, in my words' }] });
    const second = 'N0000000000000000000000002';
    await post(server, '/api/ops', { ops: [createOp(second, null, 'world', 'a1'), createOp('N0000000000000000000000003', second, 'mine')] });
    const untouched = await eventually(async () => {
      const block = (await server.api('/api/state')).blocks.find((b) => b.made_by === 'you.echo' && b.parent_id === second);
      assert.equal(block?.text, 'echo: world');
      return block;
    }, WAIT);
    const made = await post(server, '/api/spaces', { name: 'Field notes' });
    await onPage(server, '#/plugins/space/you.echo', async (page) => {
      const about = page.locator('section', { has: page.getByRole('heading', { name: 'About Echo', exact: true }) });
      await about.getByText('Sends', { exact: true }).waitFor(WAIT);
      assert.equal(await about.locator('.st-row', { hasText: 'Sends' }).locator('.st-value').textContent(), 'Nothing');
      assert.equal(await about.locator('.st-row', { hasText: 'Reads' }).locator('.st-value').textContent(), 'Your notes');

      // What it did: its runs on this computer, each with its log.
      const logs = page.locator('section', { has: page.getByRole('heading', { name: 'Logs', exact: true }) });
      await logs.getByText('echo.it').first().waitFor(WAIT);

      // Its paragraphs: one, edited by the person; the row opens the search for them.
      const data = page.locator('section', { has: page.getByRole('heading', { name: /^Data in / }) });
      const paragraphs = data.getByRole('button', { name: /^Its paragraphs/ });
      await paragraphs.getByText('1 edited by you', { exact: true }).waitFor(WAIT);
      assert.equal(await paragraphs.locator('.st-value').textContent(), '3');

      // "Hide" keeps its paragraphs out of the person's notes.
      const adds = page.locator('section', { has: page.getByRole('heading', { name: 'What it adds', exact: true }) });
      await adds.getByRole('button', { name: 'Hide', exact: true }).click();
      assert.equal(await adds.getByRole('button', { name: 'Hide', exact: true }).getAttribute('aria-pressed'), 'true');

      await paragraphs.click();
      await eventually(async () => assert.match(decodeURIComponent(page.url()), /#\/search\/by:you\.echo$/));
      await page.getByText('echo, in my words').first().waitFor(WAIT);

      await page.goto(`${site.url}#/b/${second}`);
      await page.locator('.line[data-block="N0000000000000000000000003"]').waitFor(WAIT);
      assert.equal(await page.locator(`.line[data-block="${untouched.id}"]`).count(), 0);

      // The space picker beside its switch opens another space.
      await page.goto(`${site.url}#/plugins/space/you.echo`);
      await page.getByRole('button', { name: /^Space: Notes, On$/ }).click(WAIT);
      await page.getByRole('menuitem', { name: 'Field notes' }).click();
      await eventually(async () => assert.equal((await server.api('/api/spaces')).current, made.space.id), WAIT);
      await page.getByRole('button', { name: 'Switch space' }).filter({ hasText: 'Field notes' }).waitFor(WAIT);
    });
  });
});
