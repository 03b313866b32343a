// The Needs-you panel in headless chromium against the real stand-in notes server, whose test control plays the
// person's other device: a join request from a device without a name, and a device another one approved, reviewed
// from its alert.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, enrol, eventually } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const other = (server, body) => server.api('/api/test/other-device', { method: 'POST', body: JSON.stringify(body) });

test('a device asking to join without a name reads as a computer, and Review on its alert shows the device it added', async () => {
  await withServerApp(
    chrome.browser,
    `${site.url}#/`,
    async ({ server, page }) => {
      const request = await other(server, { action: 'join', name: '', platform: 'windows' });
      const needs = page.getByRole('button', { name: /^Needs you/ });
      await needs.click();
      const panel = page.getByRole('dialog', { name: 'Needs you' });
      await panel.getByText('A computer wants to join', { exact: true }).waitFor();
      assert.equal(await panel.getByText(/^ wants to join/).count(), 0);

      // The other computer approves it: this device hears that a device was added, and Review goes to it.
      await other(server, { action: 'approve', reqId: request.reqId });
      await page.reload();
      await needs.click();
      const alert = panel.locator('.ny-row', { hasText: 'was added to your account' });
      await alert.getByRole('button', { name: 'Review' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings/devices'));
      const added = (await server.api('/api/sync/account')).holders.find((h) => h.kind === 'device' && h.name === '');
      const row = page.locator(`#holder-${added.id}`);
      await eventually(async () => assert.match((await row.getAttribute('class')) ?? '', /\bsec-flash\b/));
    },
    {
      server: { testMode: true },
      setup: async (server) => {
        await enrol(server, 'ada@example.com');
        await other(server, { action: 'enrol', name: 'Office computer' });
      },
    },
  );
});
