// File cards and viewers: files dropped on a line, shown by their viewers, a text file edited as a new version; in
// headless chromium against the real stand-in notes server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tiny_pdf } from '../../server/testing/pdf.mjs';
import { text_png } from '../../server/testing/picture.mjs';
import { openBrowser, closeBrowser, eventually, withNotesApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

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

test("an image's OCR lens boxes each word the server read over the picture", async () => {
  await withDraftLine(async ({ server, page }) => {
    const png = text_png('Garden club minutes\\nNext meeting in May').toString('base64');
    await dropFile(page, DRAFT, 'sign.png', 'image/png', png);
    const card = page.locator(`[data-block="${DRAFT}"] .file-card`);
    const viewers = card.getByRole('group', { name: 'Viewers' });
    // The picture is the primary viewer; the OCR lens is offered beside it and is off until chosen.
    await eventually(async () => assert.equal(await viewers.getByRole('button', { name: 'Image' }).getAttribute('aria-pressed'), 'true'));
    const lens = viewers.getByRole('button', { name: 'OCR', exact: true });
    assert.equal(await lens.getAttribute('aria-pressed'), 'false');
    await lens.click();

    const pane = card.locator('.fv-pane', { has: page.getByRole('list', { name: 'Recognised words' }) });
    const list = pane.getByRole('list', { name: 'Recognised words' });
    const words = list.getByRole('listitem');
    const word = (text) => list.getByRole('listitem', { name: text, exact: true });
    await eventually(async () => assert.equal(await words.count(), 7));
    const status = pane.getByRole('status');
    assert.equal(await status.textContent(), '7 words recognised');
    assert.equal(await pane.locator('pre').textContent(), 'Garden club minutes\nNext meeting in May');

    // Each box lies over its word: "May" ends the second line, to the right of and below "Garden".
    const garden = await word('Garden').boundingBox();
    const may = await word('May').boundingBox();
    const picture = await pane.getByRole('img', { name: 'sign.png' }).boundingBox();
    assert.ok(garden.width > 0 && garden.height > 0);
    assert.ok(may.x > garden.x + garden.width && may.y >= garden.y + garden.height - 1, 'second line, right');
    for (const box of [garden, may]) {
      assert.ok(box.x >= picture.x - 1 && box.x + box.width <= picture.x + picture.width + 1, 'inside the picture');
      assert.ok(box.y >= picture.y - 1 && box.y + box.height <= picture.y + picture.height + 1, 'inside the picture');
    }
    await word('meeting').hover();
    await eventually(async () => assert.match(await status.textContent(), /^“meeting” · \d+% confident$/));

    // The server holds the same reading, every word with its box.
    const [id] = await attachedTo(server, DRAFT);
    const { reps } = await server.api(`/api/files/${id}`);
    const ocr = reps.find((r) => r.kind === 'ocr');
    assert.equal(ocr.status, 'done');
    assert.deepEqual(
      ocr.data.words.map((w) => w.text),
      ['Garden', 'club', 'minutes', 'Next', 'meeting', 'in', 'May'],
    );
  });
});

test("the example local plugin's Stats lens shows a text file's word counts and most frequent terms", async () => {
  await withDraftLine(async ({ server, page }) => {
    const text = 'Pack the tent. Pack the map! The tent is green.';
    await dropFile(page, DRAFT, 'trip.txt', 'text/plain', Buffer.from(text).toString('base64'));
    const card = page.locator(`[data-block="${DRAFT}"] .file-card`);
    const viewers = card.getByRole('group', { name: 'Viewers' });
    // A lens of the local "Word stats" half, offered once the file's words are counted, off until chosen.
    const lens = viewers.getByRole('button', { name: 'Stats', exact: true });
    await lens.waitFor();
    assert.equal(await lens.getAttribute('title'), 'Stats · Word stats');
    assert.equal(await lens.getAttribute('aria-pressed'), 'false');
    await lens.click();
    const pane = card.locator('.fv-pane', { hasText: 'Stats' });
    const counts = pane.locator('.ws-count');
    await eventually(async () => assert.deepEqual(await counts.allInnerTexts(), ['10\nwords', '3\nsentences', '1\nmin read']));
    const terms = pane.getByRole('list', { name: 'Most frequent terms' }).getByRole('listitem');
    assert.deepEqual(await terms.allInnerTexts(), ['pack 2', 'tent 2', 'green 1', 'map 1']);
    await pane.getByText("From the file's text reading.", { exact: true }).waitFor();

    // The server holds the same counts.
    const [id] = await attachedTo(server, DRAFT);
    const stats = (await server.api(`/api/files/${id}`)).reps.find((r) => r.kind === 'stats');
    assert.deepEqual(stats.data, {
      words: 10,
      sentences: 3,
      readingMinutes: 1,
      topTerms: [{ term: 'pack', count: 2 }, { term: 'tent', count: 2 }, { term: 'green', count: 1 }, { term: 'map', count: 1 }],
      source: 'text',
    });
  });
});
