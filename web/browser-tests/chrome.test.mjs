// The chrome in headless chromium under the desktop's content policy: the frame wide, medium and compact, the note
// actions menu used from the keyboard, and screenshots of both themes kept under browser-tests/artifacts/chrome/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { serveDist, launchBrowser, startNotesServer, openApp, eventually, policyViolations, webRoot, resize } from './harness.mjs';

const artifacts = join(webRoot, 'browser-tests', 'artifacts', 'chrome');

let site;
let chrome;
before(async () => {
  await mkdir(artifacts, { recursive: true });
  site = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await site?.close();
});

async function withNotes(texts) {
  const server = await startNotesServer();
  const ops = texts.map((text, i) => ({
    type: 'create',
    id: `note${i}`,
    parent_id: null,
    order_key: `a${i}`,
    text,
    entry_id: null,
  }));
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
  return server;
}

/** Opens the app at a viewport size; the callback gets the page; checks for errors and policy violations after. */
async function withApp(server, size, run, hash = '') {
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}${hash}`, {
    base: server.base,
    token: server.token,
  });
  try {
    await resize(page, size);
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await run(page);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

/** Screenshots in the light and the dark theme (the saved preference, applied by a reload). */
async function screenshotThemes(page, name) {
  const backgrounds = [];
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('k3lto.theme', t), theme);
    await page.reload();
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await page.locator('.note-link').first().waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });
    backgrounds.push(await page.evaluate(() => getComputedStyle(document.querySelector('.frame-main')).backgroundColor));
  }
  assert.notEqual(backgrounds[0], backgrounds[1], 'the themes paint the main column differently');
}

test('the wide frame: sidebar, page bar and status row, in both themes', async () => {
  const fillers = Array.from({ length: 40 }, (_, i) => `Filler ${String(i).padStart(2, '0')}`);
  const server = await withNotes(['Groceries', 'Reading list', ...fillers]);
  try {
    await withApp(server, { width: 1280, height: 800 }, async (page) => {
      const frame = page.locator('.frame');
      await page.locator('.note-link', { hasText: 'Groceries' }).waitFor();
      assert.equal(await frame.getAttribute('data-layout'), 'wide');
      assert.equal(await frame.getAttribute('data-nav'), 'open');
      assert.equal(await frame.getAttribute('data-tabs'), null);
      const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
      assert.ok((await sidebar.boundingBox()).width > 150, 'the sidebar takes its column');
      const items = await sidebar.locator('.nav-item .nav-label').allTextContents();
      assert.deepEqual(items.slice(0, 2), ['Notes', 'Replies & mentions']);
      assert.deepEqual(items.slice(-2), ['Views', 'Plugins']);
      assert.equal(await sidebar.locator('[aria-current="page"]').getAttribute('data-nav-id'), 'notes');
      const newNote = page.locator('.page-bar button.new-note');
      assert.match(await newNote.getAttribute('title'), /^New note \((Ctrl N|⌘N)\)$/);
      assert.equal(await page.locator('.frame-status .save-status').count(), 1);
      assert.equal(await page.locator('nav.frame-tabs').count(), 0);

      // The page's own title is on screen, so the bar leaves it out until it scrolls under the bar.
      const barTitle = page.locator('.page-bar .bar-title');
      assert.equal(await barTitle.count(), 0);
      const scroller = page.locator('.main > .scroll');
      await scroller.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
      });
      await eventually(async () => assert.equal(await barTitle.textContent(), 'Notes'));
      await scroller.evaluate((el) => {
        el.scrollTop = 0;
      });
      await eventually(async () => assert.equal(await barTitle.count(), 0));

      // The highlight moves with the route.
      await sidebar.locator('[data-nav-id="views"]').click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/views'));
      // The page redraws for the new address a moment after it changes.
      await eventually(async () => assert.equal(await sidebar.locator('[aria-current="page"]').getAttribute('data-nav-id'), 'views'));
      // The views route shows the views page, not the notes.
      await page.locator('.views-page h1', { hasText: 'Views' }).waitFor();
      assert.equal(await page.locator('.note-link').count(), 0);
      await sidebar.locator('[data-nav-id="notes"]').click();
      await page.locator('.note-link', { hasText: 'Groceries' }).waitFor();

      await screenshotThemes(page, 'wide');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('in a 900-pixel window the sidebar is an overlay that Escape and the scrim close; settings keeps it open', async () => {
  const server = await withNotes(['Only note']);
  try {
    await withApp(server, { width: 900, height: 700 }, async (page) => {
      const frame = page.locator('.frame');
      await page.locator('.note-link').first().waitFor();
      assert.equal(await frame.getAttribute('data-layout'), 'medium');
      assert.equal(await frame.getAttribute('data-nav-mode'), 'overlay');
      assert.equal(await frame.getAttribute('data-nav'), 'closed');
      const show = page.getByRole('button', { name: 'Show sidebar' });
      assert.equal(await show.getAttribute('aria-expanded'), 'false');

      await show.click();
      assert.equal(await frame.getAttribute('data-nav'), 'open');
      assert.equal(await show.getAttribute('aria-expanded'), 'true');
      // Focus moves into the overlay; Escape there closes it.
      await eventually(async () =>
        assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.frame-nav'))),
      );
      await page.keyboard.press('Escape');
      assert.equal(await frame.getAttribute('data-nav'), 'closed');
      assert.equal(await page.locator('.frame-scrim').count(), 0);

      await show.click();
      await page.locator('.frame-nav-scrim').click({ position: { x: 800, y: 400 } });
      assert.equal(await frame.getAttribute('data-nav'), 'closed');

      await page.evaluate(() => {
        location.hash = '#/settings';
      });
      await eventually(async () => assert.equal(await frame.getAttribute('data-nav'), 'open'));
      assert.equal(await frame.getAttribute('data-nav-mode'), null);
      assert.equal(await page.getByRole('button', { name: 'Show sidebar' }).count(), 0);
      assert.equal(await page.locator('.frame-scrim').count(), 0);
      await page.keyboard.press('Escape');
      assert.equal(await frame.getAttribute('data-nav'), 'open');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('the compact frame: bottom tabs and the round compose button, in both themes', async () => {
  const server = await withNotes(['Phone note']);
  try {
    await withApp(server, { width: 390, height: 780 }, async (page) => {
      const frame = page.locator('.frame');
      await page.locator('.note-link').first().waitFor();
      assert.equal(await frame.getAttribute('data-layout'), 'compact');
      assert.equal(await frame.getAttribute('data-tabs'), 'shown');
      assert.equal(await frame.getAttribute('data-nav'), 'closed');
      const tabs = page.getByRole('navigation', { name: 'Main navigation' });
      assert.deepEqual(await tabs.locator('.frame-tab-label').allTextContents(), ['Notes', 'Views', 'Search']);
      const compose = page.locator('.frame-compose button.new-note.round');
      assert.equal(await compose.getAttribute('title'), 'New note');
      assert.equal(await page.locator('.page-bar button.new-note').count(), 0);
      assert.equal(await page.locator('.frame-status').count(), 0);
      const box = await tabs.boundingBox();
      assert.ok(box.y + box.height <= 780 && box.y > 650, `the tabs sit at the bottom: ${JSON.stringify(box)}`);

      await tabs.getByRole('button', { name: 'Views' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/views'));
      await eventually(async () => assert.equal(await tabs.locator('[aria-current="page"] .frame-tab-label').textContent(), 'Views'));
      await tabs.getByRole('button', { name: 'Notes' }).click();
      await page.locator('.note-link').first().waitFor();

      await screenshotThemes(page, 'compact');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('the note actions menu works from the keyboard, and deleting a note takes two choices and leaves an undo toast', async () => {
  const server = await withNotes(['Keep me', 'Throw me away']);
  try {
    await withApp(server, { width: 1280, height: 800 }, async (page) => {
      await page.locator('.note-link', { hasText: 'Throw me away' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/note1'));
      const bar = page.locator('.page-bar');
      await eventually(async () => assert.equal(await bar.getByRole('button', { name: 'Back to Notes' }).count(), 1));

      const more = bar.getByRole('button', { name: 'More' });
      await more.focus();
      await page.keyboard.press('Enter');
      const menu = page.getByRole('menu', { name: 'Note actions' });
      await menu.waitFor();
      const labels = await menu.locator('.ui-menu-label').allTextContents();
      assert.deepEqual(labels, ['Facts in margin', 'History', 'Attach files…', 'Copy text', 'Delete note']);
      const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
      assert.equal(await focused(), 'Facts in margin');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'History');
      await page.keyboard.press('End');
      assert.equal(await focused(), 'Delete note');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'Facts in margin', 'the keys wrap around');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), 'Delete note');

      // Escape closes the menu and hands focus back to its button.
      await page.keyboard.press('Escape');
      assert.equal(await menu.count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'More');

      await page.keyboard.press('Enter');
      await menu.waitFor();
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await eventually(async () =>
        assert.equal(await focused(), "Delete note and what's in it", 'the first choice only asks again'),
      );
      assert.equal(await page.evaluate(() => location.hash), '#/b/note1');
      await page.keyboard.press('Enter');

      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/'));
      const toast = page.locator('.toast', { hasText: 'Note moved to History' });
      await toast.waitFor();
      assert.equal(await toast.getByRole('button', { name: 'Undo' }).count(), 1);
      // The list may show its loading rows for a moment after the page changes; wait for the rows themselves.
      await eventually(async () => {
        assert.equal(await page.locator('.note-link', { hasText: 'Keep me' }).count(), 1);
        assert.equal(await page.locator('.note-link', { hasText: 'Throw me away' }).count(), 0);
      });
      await eventually(async () => {
        const state = await server.api('/api/state');
        const alive = (id) => state.blocks.some((b) => b.id === id && !b.deleted);
        assert.deepEqual([alive('note0'), alive('note1')], [true, false]);
      });
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('an undo toast stays above the open palette: its Undo is seen and pressed there, and the note comes back', async () => {
  const server = await withNotes(['Keep me', 'Throw me away']);
  try {
    await withApp(server, { width: 1280, height: 800 }, async (page) => {
      await page.locator('.note-link', { hasText: 'Throw me away' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/note1'));
      await page.locator('.page-bar').getByRole('button', { name: 'More' }).click();
      await page.getByRole('menu', { name: 'Note actions' }).getByText('Delete note').click();
      await page.getByRole('menuitem', { name: "Delete note and what's in it" }).click();
      const undo = page.locator('.toast', { hasText: 'Note moved to History' }).getByRole('button', { name: 'Undo' });
      await undo.waitFor();

      await page.keyboard.press('Control+K');
      const palette = page.getByRole('dialog', { name: 'Search' });
      await palette.getByRole('combobox', { name: 'Search' }).waitFor();
      await page.keyboard.type('keep');
      await palette.getByRole('option', { name: /Keep me/ }).waitFor();
      // What a person sees at the button's middle is the button, not the dialog's scrim.
      const box = await undo.boundingBox();
      const seen = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.textContent, [
        box.x + box.width / 2,
        box.y + box.height / 2,
      ]);
      assert.equal(seen, 'Undo');
      await undo.click();
      await eventually(async () => {
        const state = await server.api('/api/state');
        assert.ok(state.blocks.some((b) => b.id === 'note1' && !b.deleted), 'the note is back on the server');
      });
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('the editing toolbar moves the edited paragraph without taking focus from the editor', async () => {
  const server = await startNotesServer();
  const ops = [
    { type: 'create', id: 'trip', parent_id: null, order_key: 'a0', text: 'Trip', entry_id: null },
    { type: 'create', id: 'tickets', parent_id: 'trip', order_key: 'a0', text: 'Tickets', entry_id: null },
    { type: 'create', id: 'passport', parent_id: 'trip', order_key: 'a1', text: 'Passport', entry_id: null },
  ];
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
  try {
    await withApp(
      server,
      { width: 1280, height: 800 },
      async (page) => {
        await page.getByText('Passport').click();
        const toolbar = page.getByRole('toolbar', { name: 'Editing tools' });
        await toolbar.waitFor();
        const editing = () =>
          page.evaluate(() => {
            const el = document.activeElement;
            return [el?.getAttribute('data-block-id'), el?.selectionStart, el?.selectionEnd];
          });
        await page.keyboard.press('End');
        await page.keyboard.press('Shift+ArrowLeft');
        await page.keyboard.press('Shift+ArrowLeft');
        assert.deepEqual(await editing(), ['passport', 6, 8]);

        await toolbar.getByRole('button', { name: 'Indent' }).click();
        assert.deepEqual(await editing(), ['passport', 6, 8]);
        await eventually(async () => {
          const state = await server.api('/api/state');
          assert.equal(state.blocks.find((b) => b.id === 'passport')?.parent_id, 'tickets');
        });
        await toolbar.getByRole('button', { name: 'Outdent' }).click();
        assert.deepEqual(await editing(), ['passport', 6, 8]);
        await eventually(async () => {
          const state = await server.api('/api/state');
          assert.equal(state.blocks.find((b) => b.id === 'passport')?.parent_id, 'trip');
        });

        await toolbar.getByRole('button', { name: 'Done' }).click();
        await eventually(async () => assert.equal(await toolbar.count(), 0));
        assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'BODY');
      },
      '#/b/trip',
    );
  } finally {
    await server.stop();
    await server.remove();
  }
});
