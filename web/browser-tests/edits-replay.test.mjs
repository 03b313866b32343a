// Edits the server refuses, edits sent again after a newer change elsewhere, and the save status while the server is
// away, in headless chromium against the real stand-in notes server, with a second client changing the notes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, serverOutline, startNotesServer, openApp, createOp } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const saved = (page) => page.locator('.save-status[data-offline="no"]').waitFor();
const post = (server, ops) => server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });

async function withServer(fn) {
  const server = await startNotesServer();
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  try {
    await saved(page);
    await fn({ server, page, context });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

test('an edit the server refuses for good holds back nothing, and its words are put back on the page', async () => {
  await withServer(async ({ server, page, context }) => {
    await post(server, [createOp('01TRIPNOTE0000000000000000', null, 'Trip')]);
    // The last page left a line it wrote under "Trip" unsent; meanwhile another client deleted "Trip".
    await post(server, [{ type: 'delete', id: '01TRIPNOTE0000000000000000' }]);
    await context.addInitScript(() => {
      if (sessionStorage.getItem('kept') !== null) return;
      sessionStorage.setItem('kept', '1');
      const line = { type: 'create', id: '01TRIPLINE0000000000000000', parent_id: '01TRIPNOTE0000000000000000', order_key: 'a0', text: '', entry_id: null };
      localStorage.setItem('tovrin.edits.ops', JSON.stringify([line, { type: 'update', id: line.id, text: 'pack the tent' }]));
    });
    await page.reload();
    await saved(page);
    // The person goes on writing: fifty lines.
    await page.keyboard.type('Packing list');
    await page.locator('textarea.editor.note-title').waitFor();
    for (let i = 1; i <= 50; i++) {
      await page.keyboard.press('Enter');
      await page.keyboard.type(`item ${i}`);
    }
    const items = Array.from({ length: 50 }, (_, i) => ({ text: `item ${i + 1}`, children: [] }));
    await eventually(async () => {
      const notes = await serverOutline(server);
      assert.deepEqual(notes.find((n) => n.text === 'Packing list')?.children, items);
      // The refused words are a note of their own, since the note they were written in is gone.
      assert.ok(notes.some((n) => n.text === 'pack the tent'), JSON.stringify(notes.map((n) => n.text)));
    });
    await page.getByText(/couldn't save an edit .*Its words are kept in a new note/).waitFor();
    await eventually(async () => assert.equal(await page.locator('.save-status').innerText(), 'Saved'));
  });
});

test('words sent again after a newer change elsewhere do not undo it, nor does a delete undo a later undelete', async () => {
  await withServer(async ({ server, page, context }) => {
    const note = '01GARDEN000000000000000000';
    const line = '01GARDENLINE00000000000000';
    const spare = '01GARDENSPARE0000000000000';
    await post(server, [createOp(note, null, 'Garden'), createOp(line, note, 'first words'), createOp(spare, note, 'spare line', 'a1')]);
    await page.goto(`${site.url}#/b/${note}`);
    await saved(page);
    // The person adds to a line and removes another; the server takes the edits, but their answers are lost, and
    // the window is closed before the page learns that they arrived.
    await page.route('**/api/ops', async (route) => {
      await route.fetch();
      await route.abort('connectionreset');
    });
    await page.getByText('first words').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' typed');
    await page.getByText('spare line').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await eventually(async () => {
      const { blocks } = await server.api('/api/state');
      assert.equal(blocks.find((b) => b.id === line)?.text, 'first words typed');
      assert.equal(blocks.find((b) => b.id === spare), undefined);
    });
    await page.close({ runBeforeUnload: true });

    // Another client rewrites the line and brings the removed one back.
    await post(server, [{ type: 'update', id: line, text: 'newer words' }]);
    await server.api(`/api/blocks/${spare}/undelete`, { method: 'POST', body: '{}' });

    // The next window sends what the last one kept.
    const next = await context.newPage();
    await next.goto(`${site.url}#/b/${note}`);
    await saved(next);
    await next.getByText(/A newer change to .*was kept|Newer changes to .*were kept/).waitFor();
    await eventually(async () => assert.equal(await next.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tovrin.edits.')).length), 0));
    const { blocks } = await server.api('/api/state');
    assert.equal(blocks.find((b) => b.id === line)?.text, 'newer words');
    assert.ok(blocks.some((b) => b.id === spare), 'the undelete stands');
    await next.getByText('newer words').waitFor();
    // The words sent again can be found in the line's history.
    const history = await server.api(`/api/blocks/${line}/history`);
    assert.ok(history.some((e) => e.kind === 'kept' && e.text === 'first words typed'));
  });
});

test('the save status tells within a few seconds that the server is gone, without typing, and when it is back', async () => {
  const server = await startNotesServer();
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  let again;
  try {
    await saved(page);
    const status = page.locator('.save-status');
    await eventually(async () => assert.equal(await status.innerText(), 'Saved'));
    await server.stop();
    await eventually(async () => assert.equal(await status.innerText(), 'Connection unavailable'), { timeout: 5000 });
    assert.equal(await status.getAttribute('data-offline'), 'yes');
    again = await startNotesServer({ dataDir: server.dataDir, token: server.token, port: server.port });
    await eventually(async () => assert.equal(await status.innerText(), 'Saved'), { timeout: 15000 });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await again?.stop();
    await server.stop();
    await server.remove();
  }
});
