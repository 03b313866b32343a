// A space's settings in headless chromium against the real stand-in notes server: renaming in General (kept after a
// reload), switching the AI model through its confirmation, deleting another space (the open one can't be), a new
// space set up with AI on, and a plugin's model placement and a waiting effect answered, each checked on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, eventually, createOp, enrol } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const WAIT = { timeout: 30_000 };
const post = (server, path, body) => server.api(path, { method: 'POST', body: JSON.stringify(body) });

/**
 * The app at `hash` (or the hash made from what `setup` returned) against a fresh notes server prepared by `setup`;
 * `fn` gets {page, server, data}.
 */
function withApp(hash, fn, options) {
  const url = typeof hash === 'function' ? (data) => `${site.url}${hash(data)}` : `${site.url}${hash}`;
  return withServerApp(
    chrome.browser,
    url,
    async (app) => {
      await app.page.setViewportSize({ width: 1280, height: 820 });
      await fn(app);
    },
    options,
  );
}

test('General renames the space and deletes another one; the AI model switches after its confirmation', async () => {
  const setup = async (server) => {
    const { current } = await server.api('/api/spaces');
    const archive = (await post(server, '/api/spaces', { name: 'Archive', open: false })).space.id;
    await post(server, '/api/ops', { ops: [createOp('01J00000000000000000000001', null, 'Tide tables')] });
    return { current, archive };
  };
  await withApp(({ current }) => `#/settings/space/${current}/general`, async ({ page, server, data: { current, archive } }) => {
    const name = page.getByLabel('Name', { exact: true });
    await name.waitFor(WAIT);
    await name.fill('Harbour notes');
    await name.press('Enter');
    await eventually(async () => assert.equal((await server.api('/api/spaces')).spaces.find((s) => s.id === current).name, 'Harbour notes'));
    await page.reload();
    await eventually(async () => assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Harbour notes'), WAIT);
    assert.equal(await page.getByRole('button', { name: 'Delete space' }).isDisabled(), true, 'the open space cannot be deleted');
    await page.getByText('Open another space to delete this one').waitFor();

    await page.getByRole('tab', { name: 'AI', exact: true }).click();
    await page.getByRole('button', { name: /^AI model/ }).click(WAIT);
    await page.getByRole('menuitemcheckbox', { name: 'Tovrin private AI' }).click();
    const confirm = page.getByRole('dialog', { name: 'Switch Harbour notes to Tovrin private AI?' });
    await confirm.getByText('Its 1 note will be read again.').waitFor(WAIT);
    assert.equal((await server.api(`/api/spaces/${current}/ai`)).kind, 'off', 'nothing changes before the confirmation');
    await confirm.getByRole('button', { name: 'Switch' }).click();
    await confirm.waitFor({ state: 'detached', ...WAIT });
    await eventually(async () => assert.equal((await server.api(`/api/spaces/${current}/ai`)).kind, 'tovrin'));
    await page.getByText('Not running on this device: This notes server runs no AI models.').waitFor(WAIT);

    await page.evaluate((id) => (location.hash = `#/settings/space/${id}/general`), archive);
    await page.getByRole('button', { name: 'Open this space' }).waitFor(WAIT);
    await page.getByRole('button', { name: 'Delete space' }).click();
    const sure = page.getByRole('dialog', { name: 'Delete Archive?' });
    await sure.getByText("Its notes and files leave this device. This can't be undone.").waitFor();
    await sure.getByRole('button', { name: 'Delete space' }).click();
    await eventually(async () => assert.deepEqual((await server.api('/api/spaces')).spaces.map((s) => s.id), [current]));
    await page.getByText('Archive is deleted from this device.').waitFor(WAIT);
  }, { setup });
});

test("the open space's General settings never offer to delete it while the page is still learning which space is open", async () => {
  const setup = async (server) => (await server.api('/api/spaces')).current;
  await withApp((current) => `#/settings/space/${current}/general`, async ({ page }) => {
    await page.getByRole('button', { name: 'Delete space' }).waitFor(WAIT);
    // The space status (which space is open) waits for the sync state; the space itself is listed meanwhile.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/api\/sync(\?|$)/, async (route) => {
      await held;
      await route.continue();
    });
    await page.reload();
    await page.getByRole('tablist').waitFor(WAIT);
    const offered = page.getByRole('button', { name: 'Delete space' });
    assert.equal((await offered.count()) === 0 || (await offered.isDisabled()), true, 'the open space cannot be deleted');
    release();
    await page.getByText('Open another space to delete this one').waitFor(WAIT);
    assert.equal(await offered.isDisabled(), true);
  }, { setup });
});

test('a new space set up with Tovrin private AI gets its AI settings on the server', async () => {
  await withApp('#/', async ({ page, server }) => {
    await page.getByRole('button', { name: 'Switch space' }).first().click(WAIT);
    await page.getByRole('menuitem', { name: 'New space' }).click();
    const setup = page.getByRole('dialog', { name: 'New space' });
    await setup.getByLabel('Name').fill('Field notes');
    await setup.getByRole('button', { name: /^AI/ }).click();
    await setup.getByText('Tovrin private AI', { exact: true }).click();
    await setup.getByRole('button', { name: 'Done' }).click();
    await setup.getByRole('button', { name: 'Create' }).click();
    await page.getByText('Field notes is ready').waitFor(WAIT);
    const listing = await server.api('/api/spaces');
    const field = listing.spaces.find((s) => s.name === 'Field notes');
    assert.equal(listing.current, field.id);
    const ai = await server.api(`/api/spaces/${field.id}/ai`);
    assert.deepEqual([ai.kind, ai.settings.runsOn, ai.settings.cloud, ai.settings.fallback], ['tovrin', 'any', 'off', 'wait']);
  }, { setup: (server) => enrol(server, 'ada@example.com') });
});

test("a plugin's model placement is saved, and a waiting effect is answered", async () => {
  const setup = async (server) => {
    await server.fixture({
      plugins: [
        {
          id: 'harbour.mail',
          name: 'Harbour mail',
          source: 'local',
          enabled: true,
          loaded: false,
          work: { kinds: ['effect'], callsPerDay: null },
          runner: { here: true, line: 'Runs on this computer' },
        },
      ],
    });
    const { current } = await server.api('/api/spaces');
    await post(server, '/api/test/effects', { plugin: 'harbour.mail', label: 'the booking e-mail' });
    return current;
  };
  await withApp('#/plugins/space/harbour.mail', async ({ page, server, data: current }) => {
    await page.getByRole('button', { name: /^Model/ }).click(WAIT);
    await page.getByText('Its effects wait until you choose one device to send from').waitFor();
    await page.getByRole('button', { name: /^Sends from\s*Choose…/ }).waitFor();
    await page.getByRole('menuitemcheckbox', { name: 'Tovrin private AI' }).click();
    await eventually(async () =>
      assert.deepEqual((await server.api(`/api/spaces/${current}/ai`)).settings.plugins['harbour.mail'].profile, { write: 'tinfoil:gpt-oss-120b' }),
    );
    await page.getByRole('button', { name: /^Model\s*Tovrin private AI/ }).waitFor(WAIT);

    await page.evaluate(() => (location.hash = '#/plugins/space'));
    const row = page.locator('.st-row', { hasText: 'Did the booking e-mail happen?' });
    await row.getByText(/^Harbour mail · /).waitFor(WAIT);
    await row.getByRole('button', { name: 'Yes', exact: true }).click();
    await row.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(await server.api(`/api/spaces/${current}/effects`), { effects: [] });
  }, { server: { testMode: true }, setup });
});

test('the Devices page says which other device the open synced space hears from', async () => {
  const setup = async (server) => {
    await enrol(server, 'ada@example.com');
    const { holder } = await post(server, '/api/test/other-device', { action: 'enrol', name: 'Studio PC', platform: 'windows' });
    const { current } = await server.api('/api/spaces');
    await post(server, `/api/spaces/${current}/sync`, {});
    await post(server, '/api/test/other-device', { action: 'presence', holder, online: true });
    return holder;
  };
  await withApp('#/settings/devices', async ({ page, server, data: holder }) => {
    const row = page.locator(`[id="holder-${holder}"]`);
    await row.getByText('Online', { exact: true }).waitFor(WAIT);
    await post(server, '/api/test/other-device', { action: 'presence', holder, online: false });
    await page.reload();
    await row.getByText('Offline', { exact: true }).waitFor(WAIT);
  }, { server: { testMode: true }, setup });
});
