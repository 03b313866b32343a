// The settings in headless chromium against the real stand-in notes server under the desktop's content policy:
// every section of the navigation opens a page, the theme applies at once and survives a reload, Storage shows the
// server's four paths, and the developer switch shows and hides "Developer".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { appFixture, openApp, eventually, policyViolations, resize, signIn, withServerApp } from './harness.mjs';

const app = appFixture();
before(app.start);
after(app.stop);

/** Opens the app at a settings place in a wide window; checks for errors and policy violations after. */
async function withSettings(path, run) {
  const { context, page, errors } = await openApp(app.chrome.browser, `${app.site.url}#/settings/${path}`, {
    base: app.server.base,
    token: app.server.token,
  });
  try {
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await run(page);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const nav = (page) => page.getByRole('navigation', { name: 'Settings' });
const pageTitle = (page) => page.locator('.st-title');

test('every section of the navigation opens its page, and the empty path shows Account', async () => {
  await withSettings('', async (page) => {
    await assert.doesNotReject(pageTitle(page).filter({ hasText: 'Account' }).waitFor());
    assert.equal(await nav(page).locator('[aria-current="page"]').innerText(), 'Account');
    // Signed out: the Account page offers to sign in.
    await assert.doesNotReject(page.locator('.st-page').getByText('For sync and Tovrin private AI').waitFor());
    assert.equal(await page.locator('.st-page').getByText('Sign in', { exact: true }).count(), 1);
    const links = nav(page).locator('a[data-section]');
    const labels = await links.allInnerTexts();
    assert.deepEqual(labels, [
      'Account', 'Devices', 'Private AI & models', 'Cloud jobs', 'Appearance', 'Notifications', 'Privacy', 'Storage',
      'Keyboard', 'About',
    ]);
    for (const label of labels) {
      await nav(page).getByRole('link', { name: label, exact: true }).click();
      await eventually(async () => {
        assert.equal(await nav(page).locator('[aria-current="page"]').innerText(), label);
        // A section shows its own title, or the Privacy frame's, and some content under it.
        const title = await pageTitle(page).innerText();
        assert.equal(title, label);
        const body = await page.locator('.st-page').innerText();
        assert.ok(body.length > title.length + 10, `${label} shows more than its title: ${body}`);
      });
    }
    // The space of the navigation opens its settings.
    const space = nav(page).getByRole('link', { name: /^Notes/ });
    assert.equal(await space.getByRole('img').getAttribute('aria-label'), 'On this device');
    await space.click();
    await eventually(async () => assert.equal(await pageTitle(page).innerText(), 'Notes'));
    assert.match(await page.evaluate(() => location.hash), /^#\/settings\/space\//);
  });
});

test('an old settings place and an unknown one land on real pages', async () => {
  await withSettings('updates', async (page) => {
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings/about'));
    assert.equal(await pageTitle(page).innerText(), 'About');
    await page.evaluate(() => (location.hash = '#/settings/nowhere'));
    await eventually(async () => assert.equal(await pageTitle(page).innerText(), 'Account'));
  });
});

test('a theme change applies at once and survives a reload', async () => {
  await withSettings('appearance', async (page) => {
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const canvas = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--canvas'));
    assert.equal(await theme(), 'light');
    const light = await canvas();
    await page.getByRole('button', { name: 'Black pearl' }).click();
    assert.equal(await theme(), 'dark');
    assert.notEqual(await canvas(), light);
    await page.reload();
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    assert.equal(await theme(), 'dark');
    assert.equal(await page.getByRole('button', { name: 'Black pearl' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Always' }).click();
    assert.equal(await page.getByRole('button', { name: 'Always' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Pearl', exact: true }).click();
    assert.equal(await theme(), 'light');
  });
});

test('Storage shows where the notes server keeps its data', async () => {
  await withSettings('storage', async (page) => {
    const row = (label) => page.locator('.st-row', { hasText: label }).locator('.st-value');
    await eventually(async () => assert.equal(await row('Notes database').innerText(), join(app.server.dataDir, 'db.sqlite')));
    assert.equal(await row('Files').innerText(), join(app.server.dataDir, 'files'));
    assert.equal(await row('Plugins').innerText(), join(app.server.dataDir, 'plugins'));
    assert.equal(await row('Models').innerText(), join(app.server.dataDir, 'models'));
    const info = await app.server.api('/api/info');
    assert.equal(info.db, join(app.server.dataDir, 'db.sqlite'));
  });
});

test('the developer switch shows and hides "Developer" in the navigation', async () => {
  await withSettings('about', async (page) => {
    const developerLink = nav(page).getByRole('link', { name: 'Developer' });
    assert.equal(await developerLink.count(), 0);
    await page.getByRole('switch', { name: 'Developer tools' }).click();
    await developerLink.waitFor();
    await developerLink.click();
    await eventually(async () => assert.equal(await pageTitle(page).innerText(), 'Developer'));
    assert.equal(await page.getByRole('heading', { name: 'Inside Tovrin' }).count(), 1);
    assert.equal(await page.getByRole('link', { name: 'Design system' }).getAttribute('href'), '#/settings/developer/gallery');
    // Still on after a reload: the switch is stored.
    await page.reload();
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await page.getByRole('switch', { name: 'Developer tools', checked: true }).click();
    await eventually(async () => assert.equal(await developerLink.count(), 0));
    assert.equal(await page.getByRole('heading', { name: 'Inside Tovrin' }).count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('tovrin.developer')), 'off');
  });
});

test('Keyboard lists the shortcuts as this platform writes them', async () => {
  await withSettings('keyboard', async (page) => {
    const keys = (label) => page.locator('.st-row', { hasText: label }).locator('.st-kbd');
    assert.equal(await keys('Search').getAttribute('aria-label'), 'Ctrl K');
    assert.equal(await keys('Un-nest a paragraph').getAttribute('aria-label'), 'Shift Tab');
    assert.equal(await page.locator('.st-row', { hasText: 'Continue a note' }).innerText(), 'Continue a note, or start one\nJust type');
  });
});

test('on a phone the settings home lists the sections and a section goes back to "Settings"', async () => {
  await withSettings('', async (page) => {
    await resize(page, { width: 390, height: 800 });
    // The settings home's rows, in the main column: the sidebar's links are still there until the page has redrawn.
    const home = page.getByRole('main');
    await home.getByRole('link', { name: 'Appearance' }).waitFor();
    // The row's value comes with the stored settings, a moment after the row itself.
    await eventually(async () => assert.equal(await home.getByRole('link', { name: /^Appearance/ }).innerText(), 'Appearance\nPearl'));
    await home.getByRole('link', { name: /^Storage/ }).click();
    await page.getByRole('button', { name: 'Back to Settings' }).click();
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings'));
  });
});

test("signed out, the phone's settings home and the AI overview sign in through the setup flow; signed in, setting up comes first", async () => {
  const phone = { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true };
  await withServerApp(
    app.chrome.browser,
    `${app.site.url}#/settings`,
    async ({ server: notes, page }) => {
      await page.getByRole('button', { name: /^Sign in/ }).click();
      await page.getByRole('dialog', { name: 'Set up this device' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/settings');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Set up this device' }).waitFor({ state: 'detached' });

      await page.goto(`${app.site.url}#/settings/ai`);
      await page.getByRole('button', { name: 'Sign in for private AI' }).click();
      await page.getByRole('dialog', { name: 'Sign in' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/settings/ai');
      await page.keyboard.press('Escape');

      await signIn(notes, 'ada@example.com');
      await page.goto(`${app.site.url}#/settings`);
      await page.reload();
      const first = page.locator('main [data-ui-row]').first();
      await eventually(async () => assert.match(await first.innerText(), /^Set up this device/));
    },
    { contextOptions: phone },
  );
});
