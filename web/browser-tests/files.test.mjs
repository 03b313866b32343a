// File cards and viewers: files dropped on a line, shown by their viewers, a text file edited as a new version; in
// headless chromium against the real stand-in notes server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tiny_pdf } from '../../server/testing/pdf.mjs';
import { serveDist, launchBrowser, eventually, withNotesApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => {
  site = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await site?.close();
});

const NOTE = '01FILES000000000000000000A';
const PICTURE = '01PICTURE0000000000000000A';
const DRAFT = '01DRAFT000000000000000000A';
const NOTES = [create(NOTE, null, 'Files'), create(PICTURE, NOTE, 'A picture'), create(DRAFT, NOTE, 'A draft', 'a1')];
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

/** Drops one file on a line the way a person's drag from the desktop does. */
async function dropFile(page, blockId, name, type, base64) {
  await page.locator(`[data-block="${blockId}"]`).evaluate(
    (line, { name, type, base64 }) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], name, { type }));
      line.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      line.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    { name, type, base64 },
  );
}

async function attachedTo(server, blockId) {
  const { attachments } = await server.api('/api/state');
  return attachments.filter((a) => a.block_id === blockId).map((a) => a.asset_id);
}

test('a dropped PNG becomes an image card whose download link saves the file', async () => {
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ server, page }) => {
      // Raw-file addresses carry the access token: the page sends no referrer with what it loads.
      const referrers = [];
      page.on('request', (r) => {
        if (r.url().includes('/raw')) referrers.push(r.headers().referer ?? null);
      });
      await page.goto(`${site.url}#/b/${NOTE}`);
      await page.locator(`[data-block="${PICTURE}"]`).waitFor();
      await dropFile(page, PICTURE, 'dot.png', 'image/png', PNG);
      const card = page.locator(`[data-block="${PICTURE}"] .file-card`);
      await card.getByTitle('Open dot.png').waitFor();
      const [id] = await eventually(async () => {
        const ids = await attachedTo(server, PICTURE);
        assert.equal(ids.length, 1);
        return ids;
      });
      assert.equal(await card.getAttribute('data-file'), id);
      // The image viewer is the primary one, shown in its pane, with its toggle pressed.
      const image = card.getByRole('img', { name: 'dot.png' });
      await image.waitFor();
      assert.equal(await image.evaluate((img) => img.complete && img.naturalWidth), 1);
      assert.ok(referrers.length > 0);
      assert.deepEqual(referrers.filter((r) => r !== null && r !== ''), []);
      assert.equal(await card.getByRole('group', { name: 'Viewers' }).getByRole('button', { name: 'Image' }).getAttribute('aria-pressed'), 'true');
      assert.equal(await card.locator('.fc-size').textContent(), '70 B');

      const href = await card.getByRole('link', { name: 'Download' }).getAttribute('href');
      const url = new URL(href);
      assert.equal(url.searchParams.get('download'), '1');
      assert.equal(url.pathname, `/api/files/${id}/raw`);
      const res = await fetch(href);
      assert.match(res.headers.get('content-disposition'), /^attachment;/);
      assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
      assert.equal(Buffer.from(await res.arrayBuffer()).toString('base64'), PNG);
    },
    { ops: NOTES, online: true },
  );
});

/** Runs `fn` on the files note opened at its draft line, against a fresh server. */
const withDraftLine = (fn) =>
  withNotesApp(
    chrome.browser,
    site.url,
    async ({ server, page }) => {
      await page.goto(`${site.url}#/b/${NOTE}`);
      await page.locator(`[data-block="${DRAFT}"]`).waitFor();
      await fn({ server, page });
    },
    { ops: NOTES, online: true },
  );

test('a text file is edited in its viewer and saved as a new version with a new id', async () => {
  await withDraftLine(async ({ server, page }) => {
    await dropFile(page, DRAFT, 'notes.txt', 'text/plain', Buffer.from('first version\n').toString('base64'));
    const card = page.locator(`[data-block="${DRAFT}"] .file-card`);
    const pane = card.locator('.fv-pane', { hasText: 'Text' });
    await pane.getByText('first version').waitFor();
    const [old] = await attachedTo(server, DRAFT);

    await pane.getByRole('button', { name: 'Edit' }).click();
    const editor = pane.getByRole('textbox', { name: 'Text of notes.txt' });
    const save = pane.getByRole('button', { name: 'Save as new version' });
    assert.equal(await save.isDisabled(), true, 'nothing to save before a change');
    await editor.fill('second version\n');
    await save.click();
    await pane.getByText('second version').waitFor();
    // Saving leaves editing: the card now shows the new version, read-only until Edit again.
    await eventually(async () => assert.equal(await card.getByRole('textbox').count(), 0));
    assert.equal(await card.count(), 1);

    const [now] = await eventually(async () => {
      const ids = await attachedTo(server, DRAFT);
      assert.notEqual(ids[0], old);
      return ids;
    });
    await eventually(async () => assert.equal(await card.getAttribute('data-file'), now));
    const raw = async (id) => (await fetch(`${server.base}/api/files/${id}/raw?t=${server.token}`)).text();
    assert.equal(await raw(now), 'second version\n');
    assert.equal(await raw(old), 'first version\n', 'the old version stays');
  });
});

test("a PDF's page text opens as a lens beside the PDF, and stays on for every PDF", async () => {
  await withDraftLine(async ({ server, page }) => {
    const pdf = tiny_pdf(['Minutes of the garden club', '', 'Next meeting in May']).toString('base64');
    await dropFile(page, DRAFT, 'minutes.pdf', 'application/pdf', pdf);
    const card = page.locator(`[data-block="${DRAFT}"] .file-card`);
    const viewers = card.getByRole('group', { name: 'Viewers' });
    // The PDF itself is the primary viewer; the page text is a lens, offered once the server has read the pages.
    await eventually(async () => assert.equal(await viewers.getByRole('button', { name: 'PDF' }).getAttribute('aria-pressed'), 'true'));
    const lens = viewers.getByRole('button', { name: 'Page text' });
    await lens.waitFor();
    assert.equal(await lens.getAttribute('aria-pressed'), 'false');
    assert.equal(await card.locator('.fv-pane').count(), 1);

    await lens.click();
    const pane = card.locator('.fv-pane', { hasText: 'Page text' });
    const pages = pane.getByRole('region');
    await eventually(async () => assert.equal(await pages.count(), 3));
    assert.equal(await pane.getByRole('region', { name: 'Page 1' }).locator('pre').textContent(), 'Minutes of the garden club');
    assert.equal(await pane.getByRole('region', { name: 'Page 2' }).locator('pre').textContent(), '(no text on this page)');
    assert.equal(await pane.getByRole('region', { name: 'Page 3' }).locator('pre').textContent(), 'Next meeting in May');
    assert.equal(await lens.getAttribute('aria-pressed'), 'true');
    // The choice is kept for PDFs as such.
    const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem('k3lto.viewers')));
    assert.deepEqual(prefs['application/pdf'].on, ['core.pdf/pages']);

    // The server holds the same reading.
    const [id] = await attachedTo(server, DRAFT);
    const { reps } = await server.api(`/api/files/${id}`);
    assert.deepEqual(
      reps.find((r) => r.kind === 'pages').data.pages.map((p) => p.text),
      ['Minutes of the garden club', '', 'Next meeting in May'],
    );
  });
});
