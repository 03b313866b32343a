// Moving through the page by its hash in headless chromium: back from a note restores the notes list's scroll place,
// and a "Needs you" link leaves the location on the page it was opened over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, eventually } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

/** The app against a fresh notes server holding `count` notes. */
function withNotes(count, url, fn) {
  const ops = [];
  for (let i = 0; i < count; i++) {
    const n = String(i).padStart(3, '0');
    ops.push({ type: 'create', id: `note${n}`, parent_id: null, order_key: `a${n}`, text: `Note ${n}`, entry_id: null });
  }
  const setup = (server) => server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
  return withServerApp(chrome.browser, url, fn, { setup });
}

const setHash = (page, hash) =>
  page.evaluate((h) => {
    location.hash = h;
  }, hash);
const hashOf = (page) => page.evaluate(() => location.hash);

test('back from a note restores the notes list scroll place', async () => {
  await withNotes(80, site.url, async ({ page }) => {
    await page.setViewportSize({ width: 1200, height: 600 });
    const listed = page.getByText('Note 001', { exact: true });
    await listed.waitFor();
    const scroller = page.locator('.main > .scroll');
    await scroller.evaluate((el) => {
      el.scrollTop = 900;
    });
    const saved = await scroller.evaluate((el) => el.scrollTop);
    assert.ok(saved > 0, 'the notes list scrolls');

    await setHash(page, '#/b/note040');
    await listed.waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await scroller.evaluate((el) => el.scrollTop), 0));

    await page.goBack();
    await listed.waitFor();
    assert.ok(['', '#/'].includes(await hashOf(page)));
    await eventually(async () => assert.equal(await scroller.evaluate((el) => el.scrollTop), saved));
  });
});

test('a "Needs you" link opens over the current page and leaves its hash in the location', async () => {
  await withNotes(1, `${site.url}#/needs/job-7`, async ({ page }) => {
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await eventually(async () => assert.equal(await hashOf(page), '#/'));
    await setHash(page, '#/b/note000');
    // The note's page first: a hash set before the page has followed the last one would be read in its place.
    await page.locator('.page-bar').getByRole('button', { name: 'Back to Notes' }).waitFor();
    await setHash(page, '#/needs');
    await eventually(async () => assert.equal(await hashOf(page), '#/b/note000'));
  });
});
