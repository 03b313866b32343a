// A search result deep in a long note, in headless chromium against the real stand-in notes server: the palette's
// Enter opens the note with the found line in the middle of the view, at any depth of a note of 50,000 paragraphs
// whose heights the outline can only estimate until it draws them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appFixture, openApp, eventually, longNote } from './harness.mjs';

const COUNT = 50000;
// The lines searched for: their place in the note and the word only they hold.
const TARGETS = [
  [300, 'amber'],
  [1200, 'birch'],
  [1999, 'cedar'],
  [17500, 'delta'],
  [42000, 'ember'],
  [COUNT - 1, 'fjord'],
];

// One note of 50,000 paragraphs; every seventh wraps over several lines, so that the estimated heights are off, and
// every fifth sits under the paragraph before it.
const app = appFixture(async (server) => {
  const words = new Map(TARGETS);
  const textOf = (i) => (words.has(i) ? `Lookout ${words.get(i)} ${i}` : i % 7 === 0 ? `Long paragraph ${i} `.repeat(30) : `Paragraph ${i}`);
  await longNote(server, COUNT, textOf, { id: 'deep', title: 'Deep note' });
});
before(app.start);
after(app.stop);

/**
 * Where the line is in the main scroller's visible part: its middle's distance from the view's middle as a share of
 * the view's height, or null when it is not drawn or not inside the view; `atEnd` when the scroller can go no lower.
 */
const placeOf = (page, id) =>
  page.evaluate((id) => {
    const scroller = document.querySelector('.main > .scroll');
    const line = document.querySelector(`#root .line[data-block="${id}"]`);
    if (!scroller || !line) return null;
    const view = scroller.getBoundingClientRect();
    const box = line.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom) return null;
    return {
      off: (box.top + box.height / 2 - (view.top + view.height / 2)) / view.height,
      atEnd: scroller.scrollTop >= scroller.scrollHeight - scroller.clientHeight - 1,
    };
  }, id);

test('a search result at any depth of a note of 50,000 paragraphs opens with its line in the middle of the view', { timeout: 600000 }, async () => {
  const { page } = await openApp(app.chrome.browser, `${app.site.url}#/b/deep`, { base: app.server.base, token: app.server.token });
  await page.locator('#root .line[data-block="p0"] .line-text').waitFor({ timeout: 60000 });
  const palette = page.getByRole('dialog', { name: 'Search' });
  const misses = [];
  for (const [at, word] of TARGETS) {
    await page.keyboard.press('Control+K');
    await palette.getByRole('combobox', { name: 'Search' }).waitFor();
    await page.keyboard.type(`lookout ${word}`);
    const row = palette.getByRole('listbox', { name: 'Results' }).getByRole('option', { name: new RegExp(`Lookout ${word}`) });
    await row.waitFor({ timeout: 30000 });
    await eventually(async () => assert.equal(await row.getAttribute('aria-selected'), 'true'));
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    // The line comes to the middle (the last one as far as the note goes: at the bottom of the scroll) and stays
    // there while the rows around it are drawn and measured.
    const settled = (p) => p !== null && (Math.abs(p.off) < 0.1 || p.atEnd);
    let place = null;
    try {
      await eventually(async () => {
        place = await placeOf(page, `p${at}`);
        assert.ok(settled(place));
      }, { timeout: 12000 });
      await new Promise((r) => setTimeout(r, 700));
      place = await placeOf(page, `p${at}`);
      if (!settled(place)) misses.push(`line ${at} moved away to ${JSON.stringify(place)}`);
    } catch {
      misses.push(`line ${at} not in the middle of the view: ${JSON.stringify(place)}`);
    }
  }
  assert.deepEqual(misses, []);
});
