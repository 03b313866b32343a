// Spaces and cloud jobs in headless chromium against the real stand-in notes server: the first-run welcome, a new
// space made through the space menu (the page reloads into it and its notes stay its own, checked on the server),
// and a cloud job's approval request played by the server's test control: the Needs-you count, the shell's
// notification, Approve, the Cloud jobs page, copying the job's run log and cancelling the job.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, eventually, recordingShell, enrol } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const WAIT = { timeout: 30_000 };
const texts = async (server) => (await server.api('/api/state')).blocks.map((b) => b.text).filter((t) => t !== '').sort();

test('the welcome opens the first space; a new space from the menu reloads into it and keeps its own notes', async () => {
  await withServerApp(chrome.browser, site.url, async ({ server, page }) => {
    await page.setViewportSize({ width: 1280, height: 820 });
    const welcome = page.getByRole('dialog', { name: 'Welcome to Tovrin' });
    await welcome.getByRole('button', { name: 'Start writing' }).click(WAIT);
    await welcome.waitFor({ state: 'detached', ...WAIT });
    await eventually(async () => assert.deepEqual(await server.api('/api/welcome'), { show: false }));
    await page.keyboard.type('Harbour walk');
    await eventually(async () => assert.deepEqual(await texts(server), ['Harbour walk']));
    const first = (await server.api('/api/spaces')).current;

    await page.getByRole('button', { name: 'Switch space' }).first().click();
    await page.getByRole('menuitem', { name: 'New space' }).click();
    const setup = page.getByRole('dialog', { name: 'New space' });
    await setup.getByLabel('Name').fill('Field notes');
    await setup.getByRole('button', { name: 'Create' }).click();
    // Opening the new space reloads the page; the draft carries on and finishes there.
    await page.getByText('Field notes is ready').waitFor(WAIT);
    await page.getByText('Field notes is ready').waitFor({ state: 'detached', ...WAIT });
    const listing = await server.api('/api/spaces');
    const field = listing.spaces.find((s) => s.name === 'Field notes');
    assert.ok(field, JSON.stringify(listing));
    assert.equal(listing.current, field.id);
    assert.equal(listing.spaces.length, 2);
    const bar = page.locator('.statusbar');
    await eventually(async () => assert.match(await bar.innerText(), /On this device/));
    assert.deepEqual(await texts(server), [], "nothing of the first space shows in the new one");

    await page.keyboard.type('Moss on the north side');
    await eventually(async () => assert.deepEqual(await texts(server), ['Moss on the north side']));

    // Back to the first space through the menu: the page reloads on its notes only.
    await page.getByRole('button', { name: 'Switch space' }).first().click();
    const reloaded = page.waitForEvent('load', WAIT);
    await page.getByRole('menuitem', { name: /^Notes/ }).click();
    await reloaded;
    await page.goto(`${site.url}#/`);
    await page.getByText('Harbour walk', { exact: true }).waitFor(WAIT);
    assert.equal(await page.getByText('Moss on the north side', { exact: true }).count(), 0);
    assert.equal((await server.api('/api/spaces')).current, first);
    assert.deepEqual(await texts(server), ['Harbour walk']);
  }, { server: { welcome: true } });
});

test('a cloud job asks: Needs-you counts it, the shell notifies, Approve runs it, its log copies and cancel reaches the server', async () => {
  const shellStatus = {
    permission: 'granted',
    enabled: true,
    delivery: 'while-open',
    settingsLabel: 'Notification settings',
    canOpenSettings: true,
    detail: 'Shown by your desktop while Tovrin runs.',
  };
  let calls;
  const prepare = async (c) => {
    await c.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    ({ calls } = await recordingShell(c, async (name) => {
      if (name === 'notification_status') return shellStatus;
      if (name === 'show_notification') return null;
      if (name === 'update_status') return null;
      throw new Error(`Command ${name} not found`);
    }));
  };
  const setup = (server) => enrol(server, 'ada@example.com');
  await withServerApp(chrome.browser, site.url, async ({ server, page }) => {
    const job = async (id) => (await server.api('/api/compute')).jobs.find((j) => j.id === id);
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    const asked = await server.api('/api/test/compute', {
      method: 'POST',
      body: JSON.stringify({ action: 'request', kind: 'plugins', why: 'Read the harbour notes', plugins: [{ id: 'harbour', hosts: ['tides.example'] }] }),
    });
    const needs = page.getByRole('button', { name: 'Needs you, 1' });
    await needs.waitFor(WAIT);
    await eventually(() => assert.deepEqual(calls.filter((c) => c.name === 'show_notification').map((c) => c.args), [{ kind: 'cloud-job' }]), WAIT);

    await needs.click();
    const card = page.getByRole('article', { name: 'harbour: Read the harbour notes' });
    await card.getByText('Reaches tides.example; reads the files attached to the notes it reads').waitFor();
    await card.getByRole('button', { name: 'Approve', exact: true }).click();
    await eventually(async () => assert.equal((await job(asked.job)).state, 'running'));
    await needs.waitFor({ state: 'detached', ...WAIT });
    assert.equal(calls.filter((c) => c.name === 'show_notification').length, 1, 'a request is notified once');

    await server.api('/api/test/compute', {
      method: 'POST',
      body: JSON.stringify({ action: 'advance', job: asked.job, state: 'running', log: { plugin: 'harbour', computation: 'tides', lines: [{ t: 250, level: 'info', text: 'started' }] } }),
    });
    await page.evaluate(() => (location.hash = '#/settings/jobs'));
    const row = page.locator('.st-row', { hasText: 'Read the harbour notes' });
    await row.getByText('Running', { exact: true }).waitFor(WAIT);
    await row.click();
    await page.getByRole('button', { name: /^tides/ }).click(WAIT);
    await page.getByRole('region', { name: 'tides log' }).waitFor();
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Copied', exact: true }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^harbour · tides · \d{4}-\d\d-\d\dT[\d:.]+Z · Tovrin Compute\n\+0\.250s info   started$/);

    // An approved job is stopped by revoking its keys; one still waiting is cancelled.
    await page.getByRole('button', { name: /^Revoke its keys/ }).click();
    await eventually(async () => assert.equal((await job(asked.job)).state, 'cancelled'));
    assert.deepEqual((await server.api('/api/compute')).grants, []);
    const waiting = await server.api('/api/test/compute', { method: 'POST', body: JSON.stringify({ action: 'request', why: 'Sort the tide tables' }) });
    await page.evaluate((id) => (location.hash = `#/settings/jobs/${id}`), waiting.job);
    await page.getByRole('button', { name: 'Cancel this job' }).click(WAIT);
    await eventually(async () => assert.equal((await job(waiting.job)).state, 'cancelled'));
  }, { server: { testMode: true }, setup, prepare });
});

test('a new space whose AI needs a key takes it on its key step, and runs that AI in Tovrin Compute once it is ready', async () => {
  const draft = {
    entry: 'space',
    phase: 'configure',
    request: '3f1c9a52-7d4e-4b8a-9c21-5e6f7a8b9c0d',
    lesson: 0,
    name: 'Research',
    sync: true,
    ai: 'anthropic',
    run: 'any',
    device: null,
    space: null,
    account: null,
  };
  // The draft as a space setup the person had started; set once, since opening the new space reloads the page.
  const prepare = (context) =>
    context.addInitScript((text) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('tovrin.journey.v1', text);
    }, JSON.stringify(draft));
  await withServerApp(
    chrome.browser,
    site.url,
    async ({ server, page }) => {
      const setup = page.getByRole('dialog', { name: 'New space' });
      await setup.getByRole('button', { name: 'Create' }).click(WAIT);
      await setup.getByText("Stored by this device's credential service.", { exact: true }).waitFor(WAIT);
      await setup.getByLabel('Anthropic API key (sk-ant-…)').fill('sk-ant-test-4f2a');
      await setup.getByRole('button', { name: 'Save key' }).click();
      await page.getByText('Research is ready').waitFor(WAIT);
      assert.equal((await server.api('/api/ai/keys')).anthropic.set, true);
      const listing = await server.api('/api/spaces');
      const made = listing.spaces.find((s) => s.name === 'Research');
      assert.deepEqual([listing.current, made.kind], [made.id, 'synced']);
      const { settings } = await server.api(`/api/spaces/${made.id}/ai`);
      assert.deepEqual([settings.models, settings.runsOn, settings.cloud], [{ kind: 'own-key', provider: 'anthropic' }, 'cloud-only', 'approval']);
    },
    { setup: (server) => enrol(server, 'ada@example.com'), prepare },
  );
});
