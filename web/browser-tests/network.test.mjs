// The Privacy section's Network and Activity tabs in headless chromium against the real stand-in notes server
// (test mode, two listed plugins and the requests the plugin host recorded for them): blocking a host for one plugin
// shows it blocked, reaches the server and is kept after a reload; the activity tab lists the recorded requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, eventually } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const plugins = [
  { id: 'you.weather', name: 'Weather', asks: { read: { all: true }, net: [{ host: 'api.weather.test', why: 'Forecasts' }] } },
  { id: 'you.maps', name: 'Maps', asks: { net: [{ host: 'api.weather.test', why: 'Rain radar' }] } },
];

test('a host blocked for one plugin shows blocked, is kept after a reload, and the activity lists what was recorded', async () => {
  const now = Date.now();
  const setup = (server) =>
    server.fixture({
      plugins,
      requests: [
        { plugin: 'you.weather', host: 'api.weather.test', status: 200, bytes_out: 12_345, at: now - 60_000 },
        { plugin: 'you.maps', host: 'tiles.other.test', code: 'not-granted', at: now - 30_000 },
      ],
    });
  await withServerApp(chrome.browser, `${site.url}#/settings/privacy/network`, async ({ server, page }) => {
    await page.setViewportSize({ width: 1280, height: 820 });
    const content = page.locator('.st-page');
    const weather = content.getByRole('button', { name: /^api\.weather\.test\s+Weather · Forecasts · 1 request, 12 KB sent/ });
    const maps = content.getByRole('button', { name: /^api\.weather\.test\s+Maps · Rain radar · Not reached from here/ });
    await weather.waitFor({ timeout: 60_000 });
    assert.match(await weather.innerText(), /Allowed/);
    await weather.click();
    await page.getByRole('menuitemcheckbox', { name: 'Blocked in this space' }).click();
    await eventually(async () => assert.match(await weather.innerText(), /Blocked in space/), { timeout: 60_000 });
    assert.match(await maps.innerText(), /Allowed/);
    const view = await server.api('/api/network');
    assert.deepEqual(view.blocks, [{ host: 'api.weather.test', plugin: 'you.weather', where: 'space' }]);

    // Moving it to this device unblocks in the space first.
    await weather.click();
    await page.getByRole('menuitemcheckbox', { name: 'Blocked on this device' }).click();
    await eventually(async () => assert.match(await weather.innerText(), /Blocked here/), { timeout: 60_000 });
    assert.deepEqual((await server.api('/api/network')).blocks, [{ host: 'api.weather.test', plugin: 'you.weather', where: 'device' }]);

    await page.reload();
    await weather.waitFor({ timeout: 60_000 });
    assert.match(await weather.innerText(), /Blocked here/);
    assert.match(await maps.innerText(), /Allowed/);
    // The refusal row names the plugin, the host and why.
    const refused = content.getByRole('link', { name: /^Refused\s+Maps tried tiles\.other\.test/ });
    assert.equal(await refused.getAttribute('title'), "the host isn't in its grant; nothing was sent");

    await refused.click();
    await content.getByText('Tried tiles.other.test', { exact: true }).waitFor({ timeout: 60_000 });
    await content.getByText('First contact with api.weather.test (GET)', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Show: All activity' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Refused' }).click();
    await eventually(async () => assert.equal(await content.getByText('First contact with api.weather.test (GET)', { exact: true }).count(), 0));
    await content.getByText('Tried tiles.other.test', { exact: true }).waitFor();
  }, { server: { testMode: true }, setup });
});
