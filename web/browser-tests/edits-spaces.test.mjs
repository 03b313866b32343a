// Edits belong to the space they were typed in, in headless chromium against the real stand-in notes server: a person
// types in one space and switches to another at once (from the spaces menu, and from the palette while the edits
// cannot be sent); the words land in the first space (now, or when it is opened again) and nothing of them in the
// other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, serverOutline, startNotesServer, openApp } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const saved = (page) => page.locator('.save-status[data-offline="no"]').waitFor();
// The switcher reads "Opening …" with the space's name while the server switches: the server is asked until it has.
const openSpaceIs = (server, id) => eventually(async () => assert.equal((await server.api('/api/spaces')).current, id));

/** The server's notes and a second space, "Birds", besides the first, "Notes". */
async function twoSpaces() {
  const server = await startNotesServer();
  const { current: notes } = await server.api('/api/spaces');
  const { space } = await server.api('/api/spaces', { method: 'POST', body: JSON.stringify({ name: 'Birds', open: false }) });
  return { server, notes, birds: space.id };
}

/** Runs `steps` on a page of the app against a server of two spaces, then closes both. */
async function inTwoSpaces(steps) {
  const { server, notes, birds } = await twoSpaces();
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token });
  try {
    await steps({ server, notes, birds, page, errors });
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

/** Switches from the spaces menu, as a person does, and waits for the page of the other space. */
async function switchFromMenu(page, name) {
  await page.getByRole('button', { name: 'Switch space' }).first().click();
  await page.getByRole('menu', { name: 'Spaces' }).getByRole('menuitem', { name: new RegExp(`^${name}`) }).click();
  await page.locator('.switcher-name', { hasText: name }).waitFor();
  await saved(page);
}

test('words typed just before a switch stay in their space, and the other space saves its own', async () => {
  for (const delay of [0, 100, 400]) {
    await inTwoSpaces(async ({ server, notes, birds, page, errors }) => {
      await saved(page);
      // The server's answers to the edits are slow: the switch's reload comes before them.
      await page.route('**/api/ops', async (route) => {
        const response = await route.fetch();
        await new Promise((resolve) => setTimeout(resolve, 1500));
        await route.fulfill({ response }).catch(() => undefined);
      });
      await page.keyboard.type('private note of A');
      await page.locator('textarea.editor.note-title').waitFor();
      await page.keyboard.type(', more');
      if (delay > 0) await page.waitForTimeout(delay);
      await switchFromMenu(page, 'Birds');
      await openSpaceIs(server, birds);
      await page.unroute('**/api/ops');

      // The page opened on the note of the other space, which this one does not hold: back to the notes.
      await page.getByRole('complementary', { name: 'Sidebar' }).getByRole('button', { name: 'Notes' }).click();
      await page.keyboard.type('note in B');
      await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'note in B', children: [] }]));
      await page.reload();
      await saved(page);
      await page.getByText('note in B').waitFor();
      // Nothing kept for this space is left to send, and nothing of the other space came in.
      await eventually(async () => assert.equal(await page.evaluate((id) => localStorage.getItem(`tovrin.edits.ops.${id}`), birds), null));
      assert.deepEqual(await serverOutline(server), [{ text: 'note in B', children: [] }], `delay ${delay}`);
      assert.equal(await page.getByText('private note of A').count(), 0);

      // Back in the first space, its words are there (sent now if they had not arrived before the switch).
      await switchFromMenu(page, 'Notes');
      await openSpaceIs(server, notes);
      await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'private note of A, more', children: [] }]));
      assert.deepEqual(errors, []);
    });
  }
});

test('words typed while an earlier save of the line is on its way, and sent as the page switches, are not set aside', async () => {
  await inTwoSpaces(async ({ server, notes, birds, page, errors }) => {
    await saved(page);
    // The answer to the save of the first words is held until the page, switching, has sent the words typed after
    // them (as it leaves, before it asks the server to open the other space).
    let sawFirst;
    const firstSent = new Promise((resolve) => (sawFirst = resolve));
    let switching;
    const switched = new Promise((resolve) => (switching = resolve));
    await page.route('**/api/ops', async (route) => {
      const response = await route.fetch();
      if ((route.request().postData() ?? '').includes('"private note of A"')) {
        sawFirst();
        await switched;
      }
      await route.fulfill({ response }).catch(() => undefined);
    });
    await page.route('**/api/spaces/*/open', async (route) => {
      switching();
      await route.continue();
    });
    await page.keyboard.type('private note of A');
    await page.locator('textarea.editor.note-title').waitFor();
    await firstSent;
    await page.keyboard.type(', more');
    await switchFromMenu(page, 'Birds');
    await openSpaceIs(server, birds);
    await page.unroute('**/api/ops');
    await page.unroute('**/api/spaces/*/open');

    await switchFromMenu(page, 'Notes');
    await openSpaceIs(server, notes);
    await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'private note of A, more', children: [] }]));
    await page.getByText('private note of A, more').waitFor();
    assert.deepEqual(errors, []);
  });
});

test('"Switch to" in the palette switches at once while the edits cannot be sent, and keeps them for their space', async () => {
  await inTwoSpaces(async ({ server, notes, birds, page, errors }) => {
    await saved(page);
    await page.keyboard.type('field notes');
    await page.locator('textarea.editor.note-title').waitFor();
    await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'field notes', children: [] }]));
    // The edits stop reaching the server (the rest of it still answers).
    await page.route('**/api/ops', (route) => route.abort('connectionrefused'));
    await page.keyboard.type(', wet');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('Switch to Birds');
    await page.getByRole('option', { name: /Switch to Birds/ }).waitFor();
    await page.keyboard.press('Enter');
    // Opened at once, without waiting for the edits to go out.
    await eventually(async () => openSpaceIs(server, birds), { timeout: 5000 });
    await page.locator('.switcher-name', { hasText: 'Birds' }).waitFor({ timeout: 5000 });
    assert.deepEqual(await serverOutline(server), []);

    await page.unroute('**/api/ops');
    await saved(page);
    await switchFromMenu(page, 'Notes');
    await openSpaceIs(server, notes);
    await eventually(async () => assert.deepEqual(await serverOutline(server), [{ text: 'field notes, wet', children: [] }]));
    assert.deepEqual(errors, []);
  });
});
