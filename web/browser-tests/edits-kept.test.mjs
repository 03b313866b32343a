// Edits the notes server never took outlive the page, in headless chromium against the real stand-in notes server:
// the server goes away, the person types on, the page is reloaded while the server is still away, and once the
// server is back the line is there, on the server and on the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, serverOutline, startNotesServer, openApp } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

test('a line typed while the server is away survives a reload made before it came back', async () => {
  let server = await startNotesServer();
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  try {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    const k = page.keyboard;
    await k.type('Trip');
    await page.locator('textarea.editor.note-title').waitFor();
    await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'Trip', children: [] }]));

    await server.stop();
    await k.type(' to Oslo');
    await k.press('Enter');
    await k.type('pack socks');
    await page.reload();
    // The page comes back without its server: it waits for it, and says so.
    await page.locator('.save-status[data-offline="yes"]').waitFor();

    server = await startNotesServer({ dataDir: server.dataDir, token: server.token, port: server.port });
    const want = [{ text: 'Trip to Oslo', children: [{ text: 'pack socks', children: [] }] }];
    await eventually(async () => assert.deepEqual(await serverOutline(server), want));
    await page.getByText('pack socks').waitFor();
    // Sent once: another reload sends nothing more and changes nothing.
    const { seq } = await server.api('/api/state');
    await page.reload();
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.getByText('pack socks').waitFor();
    assert.equal((await server.api('/api/state')).seq, seq);
    assert.deepEqual(await serverOutline(server), want);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});

test('edits kept for a server that already took them change nothing when they are sent again', async () => {
  const server = await startNotesServer();
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  try {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.keyboard.type('Groceries');
    await page.locator('textarea.editor.note-title').waitFor();
    await page.keyboard.press('Enter');
    await page.keyboard.type('milk');
    const want = [{ text: 'Groceries', children: [{ text: 'milk', children: [] }] }];
    await eventually(async () => assert.deepEqual(await serverOutline(server), want));
    // The page went before it knew that the server took them (its keep-alive request arrived): the edits are
    // still kept, and the next load sends them again.
    const { blocks, seq } = await server.api('/api/state');
    const note = blocks.find((b) => b.text === 'Groceries');
    const line = blocks.find((b) => b.text === 'milk');
    const ops = [
      { type: 'create', id: note.id, parent_id: null, order_key: note.order_key, text: '', entry_id: note.entry_id },
      { type: 'update', id: note.id, text: 'Groceries' },
      { type: 'create', id: line.id, parent_id: note.id, order_key: line.order_key, text: '', entry_id: line.entry_id },
      { type: 'update', id: line.id, text: 'milk' },
    ];
    // Written as the next page starts, after this page's last save on its way out.
    await context.addInitScript((kept) => {
      if (sessionStorage.getItem('kept') !== null) return;
      sessionStorage.setItem('kept', '1');
      localStorage.setItem('tovrin.edits.ops', JSON.stringify(kept));
    }, ops);
    const sends = () => (server.output().match(/POST \/api\/ops 200/g) ?? []).length;
    const sentBefore = sends();
    await page.reload();
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => localStorage.getItem('tovrin.edits.ops')), null));
    assert.equal(sends(), sentBefore + 1, 'the kept edits were sent again, once');
    assert.equal((await server.api('/api/state')).seq, seq, 'nothing changed on the server');
    assert.deepEqual(await serverOutline(server), want);
    await page.getByText('milk').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});
