// The device's AI settings in headless chromium against the real stand-in notes server: a provider key saved from
// its page shows only its hint (the server's answers, log and SQLite file never hold the key), and a one-click local
// model downloads with visible progress, starts and ends running on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { openBrowser, closeBrowser, withServerApp, eventually } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

async function withAiSettings(path, run) {
  await withServerApp(chrome.browser, `${site.url}#/settings/${path}`, async ({ page, server }) => {
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await run(page, server);
  });
}

/** Every file of the server's data folder as text. */
async function dataText(dir) {
  const names = await readdir(dir, { recursive: true });
  const texts = [];
  for (const name of names) {
    const file = join(dir, name);
    if ((await stat(file)).isFile()) texts.push((await readFile(file)).toString('latin1'));
  }
  return texts.join('\n');
}

const content = (page) => page.locator('.st-page');

test('a saved provider key shows only its hint, on the page and in everything the server keeps', async () => {
  await withAiSettings('ai/keys', async (page, server) => {
    const key = 'sk-ant-api03-TOPSECRETkeyvalue-9f3b';
    await content(page).getByText('None', { exact: true }).waitFor();
    await content(page).getByRole('link', { name: 'Anthropic', exact: true }).click();
    await content(page).getByText('Not set', { exact: true }).waitFor();
    const field = content(page).getByLabel('Add your key');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await field.getAttribute('autocomplete'), 'off');
    assert.equal(await content(page).getByRole('button', { name: 'Save', exact: true }).isDisabled(), true);
    await field.fill(key);
    await field.press('Enter');

    await content(page).getByText('…9f3b', { exact: true }).waitFor({ timeout: 60_000 });
    assert.equal(await content(page).getByLabel('Replace').inputValue(), '');
    assert.ok(!(await page.content()).includes('TOPSECRET'));
    const keys = await server.api('/api/ai/keys');
    assert.equal(keys.anthropic.set, true);
    assert.equal(keys.anthropic.hint, '9f3b');
    assert.ok(!JSON.stringify(keys).includes('TOPSECRET'));
    assert.ok(!(await dataText(server.dataDir)).includes('TOPSECRET'));
    assert.ok(!server.output().includes('TOPSECRET'));

    // The list shows the key by its hint; the device page names it among the models.
    await page.getByRole('button', { name: 'Back to AI keys' }).click();
    await eventually(async () => assert.match(await content(page).getByRole('link', { name: /^Anthropic/ }).innerText(), /…9f3b/));
    await page.getByRole('button', { name: 'Back to Device AI settings' }).click();
    await content(page).getByRole('link', { name: /^AI keys\s+Anthropic$/ }).waitFor();

    // Removing asks first, then the server holds no key.
    await content(page).getByRole('link', { name: /^AI keys/ }).click();
    await content(page).getByRole('link', { name: /^Anthropic/ }).click();
    await content(page).getByRole('button', { name: 'Remove key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove your Anthropic key?' });
    await dialog.getByText('Spaces that use it wait until you add another.').waitFor();
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await content(page).getByText('Not set', { exact: true }).waitFor();
    assert.equal((await server.api('/api/ai/keys')).anthropic.set, false);
  });
});

test('a one-click local model downloads with progress, starts, and ends running', async () => {
  await withAiSettings('ai/local', async (page, server) => {
    const download = content(page).getByRole('button', { name: /^Download · / }).first();
    await download.waitFor();
    await download.click();
    // The progress shows while the server plays the download.
    const bar = content(page).getByRole('progressbar', { name: 'Qwen3 4B download' });
    await bar.waitFor({ timeout: 60_000 });
    await content(page).getByText(/ of \d+\.\d GB · about \d+ min left$/).first().waitFor();
    await content(page).getByText('Running', { exact: true }).first().waitFor({ timeout: 60000 });
    const models = await server.api('/api/ai/local/models');
    assert.equal(models.status.phase, 'running');
    assert.deepEqual(models.status.installed.models.sort(), ['qwen3-0.6b', 'qwen3-4b']);
    await content(page).getByText('Downloaded', { exact: true }).first().waitFor();
    await content(page).getByRole('button', { name: 'Stop', exact: true }).waitFor();

    await page.getByRole('button', { name: 'Back to Device AI settings' }).click();
    await content(page).getByRole('link', { name: /^Local models\s+Qwen3 4B · Running$/ }).waitFor();
    const plugins = content(page).locator('section').filter({ hasText: 'Plugins can use' });
    await plugins.getByText('Qwen3 4B · this device').waitFor();
  });
});
