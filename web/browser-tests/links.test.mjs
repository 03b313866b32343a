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
