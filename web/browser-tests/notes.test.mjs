// The page in headless chromium against the real stand-in notes server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openBrowser,
  closeBrowser,
  startNotesServer,
  openApp,
  eventually,
  serverHas,
  withNotesApp,
} from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const withApp = (fn, options) => withNotesApp(chrome.browser, site.url, fn, options);

test('the page boots with HostInfo and a note typed in is there after a reload', async () => {
  await withApp(async ({ server, page }) => {
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await page.locator('.save-status[data-offline="no"]').waitFor();
    // Typing with nothing focused starts a note; the first character lands in it.
    await page.keyboard.type('Hello');
    const title = page.locator('textarea.note-title');
    await title.waitFor();
    assert.equal(await title.inputValue(), 'Hello');
    assert.match(await page.evaluate(() => location.hash), /^#\/b\//);
    await page.keyboard.press('Enter');
    await page.keyboard.type('first paragraph');
    await serverHas(server, [{ text: 'Hello', children: [{ text: 'first paragraph', children: [] }] }]);

    await page.goto(`${site.url}#/`);
    await page.reload();
    await page.locator('.note-link', { hasText: 'Hello' }).click();
    // Paragraphs not being edited show as text; a click puts them back into a text area.
    const paragraph = page.locator('.thread-body .line-text');
    await paragraph.waitFor();
    assert.equal(await paragraph.textContent(), 'first paragraph');
  });
});

test('typing on while the first load is still on its way stays in one note, after the notes the server had', async () => {
  const op = { type: 'create', id: 'n0', parent_id: null, order_key: 'a0', text: 'Older', entry_id: null };
  // The first state answer is held until released: read from the server at once, or only once the typed note has
  // reached the server (then the answer holds it already, with the order key it was made with).
  for (const readAfterTyping of [false, true]) {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    let read;
    const fetched = new Promise((resolve) => (read = resolve));
    let held = false;
    const hold = (context) =>
      context.route('**/api/state', async (route) => {
        if (held) return route.fulfill({ response: await route.fetch() });
        held = true;
        if (readAfterTyping) await released;
        const response = await route.fetch();
        read();
        await released;
        await route.fulfill({ response });
      });
    const typeAcrossTheFirstLoad = async ({ server, page }) => {
      await page.locator('.app-viewport').waitFor();
      if (!readAfterTyping) await fetched;
      await page.keyboard.type('Groce');
      const title = page.locator('textarea.note-title');
      await eventually(async () => assert.equal(await title.inputValue(), 'Groce'));
      if (readAfterTyping) {
        await eventually(async () => assert.ok((await server.api('/api/state')).blocks.some((b) => b.text === 'Groce')));
      }
      const answered = page.waitForResponse('**/api/state');
      release();
      await answered;
      await page.keyboard.type('ries');
      // One new note, moved after the server's notes once they were known.
      await serverHas(server, [
        { text: 'Older', children: [] },
        { text: 'Groceries', children: [] },
      ]);
      assert.equal(await title.inputValue(), 'Groceries');
    };
    await withApp(typeAcrossTheFirstLoad, { ops: [op], prepare: hold });
  }
});

test('edits made while the server is down reach it in order once it is back', async () => {
  let server = await startNotesServer();
  const { base, token, port, dataDir } = server;
  const { context, page } = await openApp(chrome.browser, site.url, { base, token });
  try {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.locator('button.new-note').click();
    await page.keyboard.type('Trip');
    await serverHas(server, [{ text: 'Trip', children: [] }]);

    await server.stop();
    await page.keyboard.press('Enter');
    await page.keyboard.type('pack bags');
    await page.keyboard.press('Enter');
    await page.keyboard.type('book train');
    await page.keyboard.press('Tab');
    await page.locator('.save-status[data-offline="yes"]').waitFor({ timeout: 60_000 });
    // More typing while offline joins the queue behind the failed batch.
    await page.keyboard.type(' at 9');

    server = await startNotesServer({ dataDir, token, port });
    await serverHas(server, [
      {
        text: 'Trip',
        children: [{ text: 'pack bags', children: [{ text: 'book train at 9', children: [] }] }],
      },
    ]);
    await page.locator('.save-status[data-offline="no"][data-saving="no"]').waitFor();
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});

test('a page whose event stream dropped catches up on a note made while it was away', async () => {
  let server = await startNotesServer();
  const { base, token, port, dataDir } = server;
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base, token });
  try {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.keyboard.type('Trip');
    await serverHas(server, [{ text: 'Trip', children: [] }]);
    await page.goto(`${site.url}#/`);
    await page.locator('.note-link', { hasText: 'Trip' }).waitFor();

    // The server goes away; while the page cannot hear it, another client adds a note through a run of the
    // server on another port, which no stream of the page ever hears from.
    await server.stop();
    const elsewhere = await startNotesServer({ dataDir, token });
    await elsewhere.api('/api/ops', {
      method: 'POST',
      body: JSON.stringify({
        ops: [{ type: 'create', id: '01KATCHUP0000000000000000A', parent_id: null, order_key: 'b0', text: 'Packing list', entry_id: null }],
      }),
    });
    await elsewhere.stop();

    // Back on its port, the server hears the page's stream reconnect and tells it to fetch what it missed.
    server = await startNotesServer({ dataDir, token, port });
    await page.locator('.note-link', { hasText: 'Packing list' }).waitFor({ timeout: 60_000 });
    await page.locator('.note-link', { hasText: 'Trip' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});

test('a warning notice from the server shows an error toast', async () => {
  const server = await startNotesServer({ broker: true });
  const { context, page } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  try {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    const toast = page.locator('.toast[data-kind="error"]');
    // The event stream may still be connecting: repeat the incomplete snapshot until the notice arrives.
    const incomplete = JSON.stringify({ v: 2, complete: false, legacy: {}, secrets: {} });
    await eventually(async () => {
      if ((await toast.count()) === 0) server.writeLine(incomplete);
      assert.equal(await toast.count(), 1);
    }, { timeout: 60_000, every: 250 });
    assert.match(await toast.locator('.toast-text').textContent(), /couldn.t read all of this device.s secrets/);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});
