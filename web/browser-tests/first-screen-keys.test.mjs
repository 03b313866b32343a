// Keys typed on a note's painted first screen, before the app's script has run, in headless chromium against the
// real stand-in notes server: once the app runs they reach the note, in order, and the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withServerApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const NOTE = '01KEYSNOTE0000000000000000';

test('keys typed on the painted first screen reach the note in order once the app runs', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked = false;
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ server, page }) => {
      // Painted while the app's script is held back; the person starts typing at once.
      await page.getByText('Pack the tent', { exact: true }).waitFor();
      assert.equal(asked, true);
      assert.equal(await page.getByRole('textbox').count(), 0, 'the app has not drawn yet');
      await page.keyboard.type('buy gas');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('s');
      await page.keyboard.press('Enter');
      await page.keyboard.type('and maps');
      release();
      const lines = async () => {
        const { blocks } = await server.api('/api/state');
        return blocks.filter((b) => b.parent_id === NOTE).sort((a, b) => (a.order_key < b.order_key ? -1 : 1)).map((b) => b.text);
      };
      await eventually(async () => assert.deepEqual(await lines(), ['Pack the tent', 'buy gas', 'and maps']));
      await page.getByRole('textbox', { name: 'Paragraph' }).waitFor();
    },
    {
      setup: (server) => server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [create(NOTE, null, 'Trip'), create('01KEYSLINE0000000000000000', NOTE, 'Pack the tent')] }) }),
      prepare: async (context) => {
        await context.route(/\/assets\/(index|appStart)-[^/]*\.js$/, async (route) => {
          asked = true;
          await held;
          await route.continue();
        });
      },
      waitUntil: 'commit',
    },
  );
});
