import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

test('the built page loads and renders its root without host', async () => {
  const page = await chrome.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(site.url);
  assert.equal(await page.title(), 'Tovrin');
  await page.locator('#root .app-viewport').waitFor({ timeout: 60_000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the first paint is the dark canvas when the saved theme is system and the system is dark', async () => {
  const context = await chrome.browser.newContext({ colorScheme: 'dark' });
  await context.addInitScript(() => localStorage.setItem('k3lto.theme', 'system'));
  const page = await context.newPage();
  // Block the module so that only the inline first paint runs.
  await page.route('**/assets/*.js', (route) => route.abort());
  await page.goto(site.url);
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(theme, 'dark');
  assert.equal(bg, 'rgb(20, 20, 22)');
  await context.close();
});
