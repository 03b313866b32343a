// The design-system and settings-patterns galleries in headless chromium, in both themes, under the desktop's
// content policy: every topic renders, the surfaces open and close, and the sample controls behave as the kits say.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { serveDist, launchBrowser, startNotesServer, openApp, eventually, policyViolations, webRoot } from './harness.mjs';

const artifacts = join(webRoot, 'browser-tests', 'artifacts', 'galleries');

let site;
let chrome;
let server;
before(async () => {
  await mkdir(artifacts, { recursive: true });
  site = await serveDist();
  chrome = await launchBrowser();
  server = await startNotesServer();
});
after(async () => {
  await server?.stop();
  await server?.remove();
  await chrome?.close();
  await site?.close();
});

const TOPICS = [
  'Color and surfaces', 'Typography', 'Spacing', 'Actions', 'Patterns', 'Fields and preferences',
  'Status and feedback', 'Menus, dialogs and sheets', 'Groups and dividers', 'Motion', 'Touch interactions',
];

async function withGallery(path, theme, run) {
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/settings/${path}`, {
    base: server.base,
    token: server.token,
  });
  try {
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.evaluate((t) => localStorage.setItem('k3lto.theme', t), theme);
    await page.reload();
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await run(page);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

for (const theme of ['light', 'dark']) {
  test(`the design-system gallery renders every topic and its surfaces in the ${theme} theme`, async () => {
    await withGallery('developer/gallery', theme, async (page) => {
      await page.locator('.design-gallery').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Back to Developer' }).count(), 1);
      assert.deepEqual(await page.locator('.design-section > h2.type-heading').allInnerTexts(), TOPICS);
      assert.equal(await page.locator('.design-type .type-display').innerText(), 'A quiet place to think');
      assert.equal(await page.locator('.design-caption', { hasText: /^body · / }).innerText(), 'body · 14px / 1.55 · weight 400');
      await page.screenshot({ path: join(artifacts, `design-${theme}.png`), fullPage: true });

      // The preview theme is the app's theme: changing it changes the whole page and is stored.
      const other = theme === 'light' ? 'dark' : 'light';
      await page.getByRole('combobox', { name: 'Preview theme' }).selectOption(other);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), other);
      assert.equal(await page.evaluate(() => localStorage.getItem('k3lto.theme')), other);

      // The async action starts once however often it is pressed.
      const busy = page.getByRole('button', { name: 'Async action' });
      await busy.click();
      const saving = page.getByRole('button', { name: 'Saving example…' });
      assert.equal(await saving.isDisabled(), true);
      await eventually(async () => assert.equal(await busy.isEnabled(), true));

      // A dialog closes on an outside click; a sheet and a menu close with Escape, focus going back.
      await page.getByRole('button', { name: 'Open dialog' }).click();
      const dialog = page.getByRole('dialog', { name: 'Example dialog' });
      await dialog.waitFor();
      await page.mouse.click(10, 10);
      await eventually(async () => assert.equal(await dialog.count(), 0));
      await page.getByRole('button', { name: 'Open sheet' }).click();
      await page.getByRole('dialog', { name: 'Example sheet' }).waitFor();
      await page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await page.getByRole('dialog', { name: 'Example sheet' }).count(), 0));
      await page.getByRole('button', { name: 'Open menu' }).click();
      const menu = page.getByRole('menu', { name: 'Example actions' });
      await menu.waitFor();
      assert.equal(await menu.getByRole('menuitem', { name: 'Unavailable action' }).isDisabled(), true);
      await page.keyboard.press('Escape');
      await eventually(async () => assert.equal(await menu.count(), 0));
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Open menu');
      await page.getByRole('button', { name: 'Open long sheet' }).click();
      const list = page.getByRole('dialog', { name: 'Example list' });
      await list.waitFor();
      assert.equal(await list.getByRole('button', { name: /^Example choice / }).count(), 20);
      await list.getByRole('button', { name: 'Close example list' }).click();

      // The field explains what it needs; the feedback block shows its states.
      await page.getByRole('button', { name: 'Validate example' }).click();
      assert.equal(await page.getByRole('alert').filter({ hasText: 'Enter a name to continue.' }).count(), 1);
      await page.getByRole('button', { name: 'Show error' }).click();
      assert.equal(await page.getByRole('alert').filter({ hasText: 'The example could not load.' }).count(), 1);
      await page.getByRole('button', { name: 'Try again' }).click();
      assert.equal(await page.getByText('Example loaded.').count(), 1);
      await page.getByRole('button', { name: 'Show toast' }).click();
      await page.getByRole('status').filter({ hasText: 'Example saved.' }).waitFor();
    });
  });

  test(`the settings-patterns gallery renders its rows and decisions in the ${theme} theme`, async () => {
    await withGallery('appearance/gallery-settings', theme, async (page) => {
      await page.getByRole('heading', { name: 'Settings patterns' }).waitFor();
      await page.screenshot({ path: join(artifacts, `patterns-${theme}.png`), fullPage: true });
      assert.deepEqual(await page.locator('.st-gh').allInnerTexts(), [
        'Rows', 'Status tags', 'Controls', 'One of several', 'A list of plugins', 'Loading', 'An error', 'Signed out',
        'Empty', 'Warning caption', 'Decisions',
      ]);

      // A switch that fails snaps back and says why.
      const failing = page.getByRole('switch', { name: 'A switch that fails' });
      await failing.click();
      await page.getByRole('alert').filter({ hasText: "Couldn't reach this device's engine" }).waitFor();
      assert.equal(await failing.getAttribute('aria-checked'), 'false');

      // A field that fails keeps what was typed; Escape puts the stored value back.
      const field = page.getByRole('textbox', { name: 'A field that fails' });
      await field.fill('Something else');
      await field.press('Enter');
      await page.getByRole('alert').filter({ hasText: 'That name is taken' }).waitFor();
      assert.equal(await field.inputValue(), 'Something else');
      await field.focus();
      await field.press('Escape');
      assert.equal(await field.inputValue(), 'Leave me');

      // A choice row opens a menu of its options.
      await page.getByRole('button', { name: /^Model/ }).click();
      await page.getByRole('menuitemcheckbox', { name: 'Off' }).click();
      assert.match(await page.getByRole('button', { name: /^Model/ }).innerText(), /Off/);

      // A confirmation with a figure, and a danger row that asks first.
      await page.getByRole('button', { name: 'Confirm with a figure' }).click();
      const confirm = page.getByRole('dialog', { name: 'Switch Field notes to Tovrin private AI?' });
      await confirm.getByRole('button', { name: 'Switch' }).click();
      await eventually(async () => assert.equal(await confirm.count(), 0));
      await page.getByRole('button', { name: 'Delete space' }).click();
      const danger = page.getByRole('dialog', { name: 'Delete Field notes?' });
      await danger.getByRole('button', { name: 'Cancel' }).click();
      await eventually(async () => assert.equal(await danger.count(), 0));

      // The disclosure holds the developer table.
      await page.getByRole('button', { name: 'For developers' }).click();
      assert.deepEqual(await page.locator('.st-table th').allInnerTexts(), ['Kind', 'Name', 'Details']);
    });
  });
}
