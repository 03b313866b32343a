// Link spans in a paragraph line, settled through their panel, in headless chromium against the stand-in server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withNotesApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const TRIP = '01TRIP0000000000000000000A';
const PLANS = '01PLANS000000000000000000A';
const BOOK = '01BOOK0000000000000000000A';
const PACK = '01PACK0000000000000000000A';
const NOTES = [
  create(TRIP, null, 'Lisbon trip'),
  create(PLANS, null, 'Plans', 'a1'),
  create(BOOK, PLANS, 'Book the Lisbon trip flights'),
  create(PACK, PLANS, 'Pack light for the lisbon trip', 'a1'),
];

async function spanOf(server, blockId) {
  const { spans } = await server.api('/api/derived');
  return spans.filter((s) => s.block_id === blockId);
}

test('a suggested link is accepted into a link and another is rejected, both on the server', async () => {
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ server, page }) => {
      await page.goto(`${site.url}#/b/${PLANS}`);
      const book = page.locator(`[data-block="${BOOK}"] .line-text`);
      const suggestion = book.getByRole('button', { name: 'Lisbon trip' });
      await suggestion.waitFor();
      assert.equal(await suggestion.getAttribute('title'), 'Which note did you mean? Click to choose');
      assert.equal(await book.textContent(), 'Book the Lisbon trip flights');

      await suggestion.click();
      const panel = page.getByRole('group', { name: 'Link suggestion' });
      await panel.getByText('“Lisbon trip” — which note did you mean?').waitFor();
      // Clicking the span opened its panel and did not start editing the line.
      assert.equal(await page.locator(`[data-block="${BOOK}"] textarea`).count(), 0);
      await panel.getByRole('button', { name: 'Link' }).click();
      await panel.waitFor({ state: 'detached' });
      const [linked] = await spanOf(server, BOOK);
      assert.deepEqual([linked.status, linked.target_id], ['linked', TRIP]);
      await eventually(async () => assert.equal(await suggestion.getAttribute('title'), 'Links to: Lisbon trip'));

      // A linked span leads to its note.
      await suggestion.click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/b/${TRIP}`));
      await page.goBack();

      const pack = page.locator(`[data-block="${PACK}"] .line-text`);
      await pack.getByRole('button', { name: 'lisbon trip' }).click();
      await page.getByRole('group', { name: 'Link suggestion' }).getByRole('button', { name: 'None of these' }).click();
      await eventually(async () => assert.equal(await pack.locator('[data-span]').count(), 0));
      assert.equal(await pack.textContent(), 'Pack light for the lisbon trip');
      assert.deepEqual(await spanOf(server, PACK), []);
    },
    { ops: NOTES, online: true },
  );
});

test('the link panel of a span on the last line of a long note opens in view', async () => {
  const LONG = '01LONG000000000000000000AA';
  const LAST = '01LAST000000000000000000AA';
  const keys = Array.from({ length: 40 }, (_, i) => `a${String(i).padStart(2, '0')}`);
  const fillers = keys.map((key, i) => create(`01FILL${String(i).padStart(20, '0')}`, LONG, `Packing list item ${i + 1}`, key));
  const ops = [create(TRIP, null, 'Lisbon trip'), create(LONG, null, 'Packing', 'a1'), ...fillers, create(LAST, LONG, 'Print the Lisbon trip tickets', 'a99')];
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ page }) => {
      await page.setViewportSize({ width: 1280, height: 720 });
      await page.goto(`${site.url}#/b/${LONG}`);
      const span = page.locator(`[data-block="${LAST}"] .line-text`).getByRole('button', { name: 'Lisbon trip' });
      await span.waitFor();
      // The person scrolls down until the note's last line has just come into view at the foot of the view.
      const scroller = page.locator('main .scroll');
      const view = await scroller.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: Math.max(r.top, 0), bottom: Math.min(r.bottom, window.innerHeight) };
      });
      await eventually(async () => {
        const line = await span.evaluate((el) => el.getBoundingClientRect().bottom);
        await scroller.evaluate((el, by) => el.scrollBy(0, by), line - view.bottom + 4);
        const box = await span.boundingBox();
        const bottom = box.y + box.height;
        assert.ok(bottom <= view.bottom && bottom > view.bottom - 40, `the last line ends at ${bottom}, the view at ${view.bottom}`);
      });
      await span.press('Enter');
      const panel = page.getByRole('group', { name: 'Link suggestion' });
      await panel.getByText('“Lisbon trip” — which note did you mean?').waitFor();
      await eventually(async () => {
        const box = await panel.boundingBox();
        assert.ok(box.y >= view.top - 1 && box.y + box.height <= view.bottom + 1, `panel ${box.y}..${box.y + box.height} in ${view.top}..${view.bottom}`);
      });
      // Its choices are there to be used where it opened.
      await panel.getByRole('button', { name: 'Close' }).click();
      await panel.waitFor({ state: 'detached' });
    },
    { ops, online: true },
  );
});
