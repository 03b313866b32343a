// Keys typed and clicks on a note's painted first screen, before the app's script has run, in headless chromium
// against the real stand-in notes server: once the app runs they reach the note, in order, and the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withServerApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const NOTE = '01KEYSNOTE0000000000000000';
const FERRY = '01KEYSFERRY000000000000000';

/** Holds the app's script back until `release()`; `asked()` tells whether the page has asked for it. */
function holdAppScript() {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked = false;
  const prepare = async (context) => {
    await context.route(/\/assets\/(index|appStart)-[^/]*\.js$/, async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
  };
  return { prepare, release, asked: () => asked };
}

const seed = (server) =>
  server.api('/api/ops', {
    method: 'POST',
    body: JSON.stringify({ ops: [create(NOTE, null, 'Trip'), create('01KEYSLINE0000000000000000', NOTE, 'Pack the tent', 'a0'), create(FERRY, NOTE, 'Book the ferry tickets', 'a1')] }),
  });

/** The note's lines on the server, in order. */
const linesOf = async (server) => {
  const { blocks } = await server.api('/api/state');
  return blocks.filter((b) => b.parent_id === NOTE).sort((a, b) => (a.order_key < b.order_key ? -1 : 1)).map((b) => b.text);
};

test('keys typed on the painted first screen reach the note in order once the app runs', async () => {
  const app = holdAppScript();
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ server, page }) => {
      // Painted while the app's script is held back; the person starts typing at once.
      await page.getByText('Pack the tent', { exact: true }).waitFor();
      assert.equal(app.asked(), true);
      assert.equal(await page.getByRole('textbox').count(), 0, 'the app has not drawn yet');
      await page.keyboard.type('buy gas');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('s');
      await page.keyboard.press('Enter');
      await page.keyboard.type('and maps');
      app.release();
      await eventually(async () => assert.deepEqual(await linesOf(server), ['Pack the tent', 'Book the ferry tickets', 'buy gas', 'and maps']));
      await page.getByRole('textbox', { name: 'Paragraph' }).waitFor();
    },
    { setup: seed, prepare: app.prepare, waitUntil: 'commit' },
  );
});

for (const how of ['click', 'tap']) {
  test(`a ${how} in the middle of a painted line puts the caret there once the app runs, and the keys typed after it go there`, async () => {
    const app = holdAppScript();
    await withServerApp(
      chrome.browser,
      `${site.url}#/b/${NOTE}`,
      async ({ server, page }) => {
        const line = page.getByText('Book the ferry tickets', { exact: true });
        await line.waitFor();
        assert.equal(app.asked(), true);
        // Where "ferry" is drawn: the person aims at the left half of its "f".
        const f = await line.evaluate((el) => {
          const range = document.createRange();
          const text = el.firstChild;
          range.setStart(text, text.data.indexOf('ferry'));
          range.setEnd(text, text.data.indexOf('ferry') + 1);
          const r = range.getBoundingClientRect();
          return { x: r.left + 1, y: r.top + r.height / 2 };
        });
        if (how === 'tap') await page.touchscreen.tap(f.x, f.y);
        else await page.mouse.click(f.x, f.y);
        // The painted copy is not editable yet: no field, no focus, no caret in it.
        assert.equal(await page.getByRole('textbox').count(), 0);
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
        await page.keyboard.type('car ');
        app.release();
        const field = page.getByRole('textbox', { name: 'Paragraph' });
        await eventually(async () => assert.equal(await field.inputValue(), 'Book the car ferry tickets'));
        // The caret stays after the typed words: the next key goes on from there.
        await page.keyboard.type('and ');
        await eventually(async () => assert.deepEqual(await linesOf(server), ['Pack the tent', 'Book the car and ferry tickets']));
      },
      { setup: seed, prepare: app.prepare, waitUntil: 'commit', contextOptions: how === 'tap' ? { hasTouch: true } : {} },
    );
  });
}
