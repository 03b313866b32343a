// The frame's global keys and first load in headless chromium, against the real stand-in notes server and under the
// desktop's content policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, withServerApp, eventually, resize } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const WIDE = { width: 1400, height: 900 };
const PHONE = { width: 390, height: 800 };

/** Runs `fn` on the app against a fresh notes server holding one note; checks errors and policy violations after. */
async function withFrame(size, fn, { hash = '', prepare } = {}) {
  const note = { type: 'create', id: 'note1', parent_id: null, order_key: 'a0', text: 'Groceries', entry_id: null };
  const setup = (server) => server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [note] }) });
  await withServerApp(chrome.browser, `${site.url}${hash}`, async ({ page, server }) => {
    await resize(page, size);
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    // The phone layout has no status row to show the connection; the note's title shows the first load came.
    await page.getByText('Groceries').first().waitFor();
    await fn({ page, server });
  }, { setup, prepare });
}

const hashOf = (page) => page.evaluate(() => location.hash);

test('at boot the page asks for the saved views, the conversations and the plugins', async () => {
  await withFrame(WIDE, async ({ server }) => {
    await eventually(() => {
      for (const path of ['/api/state', '/api/views', '/api/conversations', '/api/plugins']) {
        assert.match(server.output(), new RegExp(`GET ${path} 200`));
      }
    });
  });
});

test('a first answer refused by a starting server is asked for again, and the notes show', async () => {
  let refused = 0;
  const prepare = (context) =>
    context.route('**/api/state', (route) => {
      if (route.request().method() !== 'GET' || refused > 0) return route.continue();
      refused++;
      return route.fulfill({ status: 503, headers: { 'access-control-allow-origin': '*' }, body: '{"error":"starting"}' });
    });
  await withFrame(WIDE, async ({ server }) => {
    assert.equal(refused, 1);
    assert.match(server.output(), /GET \/api\/state 200/);
  }, { prepare });
});

test('Ctrl+\\ hides the sidebar, and it stays hidden after a reload', async () => {
  await withFrame(WIDE, async ({ page }) => {
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
    await sidebar.getByRole('button', { name: 'Notes' }).waitFor();
    await page.keyboard.press('Control+Backslash');
    await page.getByRole('button', { name: 'Show sidebar' }).waitFor();
    assert.equal(await sidebar.getByRole('button', { name: 'Notes' }).count(), 0);
    await page.reload();
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await page.getByRole('button', { name: 'Show sidebar' }).waitFor();
    assert.equal(await sidebar.getByRole('button', { name: 'Notes' }).count(), 0);
    await page.keyboard.press('Control+Backslash');
    await sidebar.getByRole('button', { name: 'Notes' }).waitFor();
  });
});

test('Ctrl+. shows and hides the details of the open note', async () => {
  await withFrame(WIDE, async ({ page }) => {
    const details = page.getByRole('button', { name: 'Details', exact: true });
    await details.waitFor();
    assert.equal(await details.getAttribute('aria-pressed'), 'false');
    await page.keyboard.press('Control+Period');
    await eventually(async () => assert.equal(await details.getAttribute('aria-pressed'), 'true'));
    const pane = page.getByRole('complementary', { name: 'Details' });
    await pane.getByText('Select a paragraph').waitFor();
    await page.keyboard.press('Control+Period');
    await eventually(async () => assert.equal(await details.getAttribute('aria-pressed'), 'false'));
    // A closed pane is inert: it leaves the accessibility tree.
    await eventually(async () => assert.equal(await pane.count(), 0));
  }, { hash: '#/b/note1' });
});

test('Ctrl+, opens settings', async () => {
  await withFrame(WIDE, async ({ page }) => {
    await page.keyboard.press('Control+Comma');
    await eventually(async () => assert.equal(await hashOf(page), '#/settings'));
  });
});

test('Ctrl+K opens and closes the command palette, and on a phone-sized window goes to the search page', async () => {
  await withFrame(WIDE, async ({ page }) => {
    const search = page.getByRole('complementary', { name: 'Sidebar' }).getByRole('button', { name: 'Search' });
    assert.equal(await search.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Control+k');
    await eventually(async () => assert.equal(await search.getAttribute('aria-expanded'), 'true'));
    // While the palette is open, typing starts no note.
    await page.keyboard.type('x');
    await page.keyboard.press('Control+k');
    await eventually(async () => assert.equal(await search.getAttribute('aria-expanded'), 'false'));
    assert.equal(await hashOf(page), '');
  });
  await withFrame(PHONE, async ({ page }) => {
    await page.keyboard.press('Control+k');
    await eventually(async () => assert.equal(await hashOf(page), '#/search'));
  });
});

test('the sidebar and the views page offer only views that exist: the system\'s own, not a built-in that is off', async () => {
  await withFrame(WIDE, async ({ page }) => {
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
    // Calendar and Concepts are pinned by default; the default pin of the tasks board names a built-in that is off.
    for (const name of ['Calendar', 'Concepts']) await sidebar.getByRole('button', { name, exact: true }).waitFor();
    assert.equal(await sidebar.getByRole('button', { name: 'Tasks', exact: true }).count(), 0);
    await sidebar.getByRole('button', { name: 'Views' }).click();
    const views = page.locator('.views-page');
    for (const name of ['Calendar', 'Concepts']) await views.getByRole('button', { name, exact: true }).waitFor();
    assert.equal(await views.getByRole('button', { name: 'Tasks', exact: true }).count(), 0);
    await sidebar.getByRole('button', { name: 'Calendar', exact: true }).click();
    await page.locator('.calendar-page').waitFor();
  });
});

test('with the theme set to follow the system, the page is dark while the system is and follows its changes', async () => {
  await withFrame(
    WIDE,
    async ({ page }) => {
      const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, getComputedStyle(document.body).color]);
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.reload();
      await page.locator('.app-viewport[data-start="ready"]').waitFor();
      const [dark, darkInk] = await theme();
      assert.equal(dark, 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await eventually(async () => assert.equal((await theme())[0], 'light'));
      assert.notEqual((await theme())[1], darkInk);
    },
    { prepare: (context) => context.addInitScript(() => localStorage.setItem('k3lto.theme', 'system')) },
  );
});

test('the frame fades in once and then holds no animation, so that typing redraws only what it changed', async () => {
  await withFrame(WIDE, async ({ page }) => {
    // An animation that keeps its last frame keeps the whole frame on a compositing layer of its own.
    const held = await page.evaluate(async () => {
      const frame = document.querySelector('.app-viewport > .frame');
      await Promise.all(frame.getAnimations().map((a) => a.finished));
      return { animations: frame.getAnimations().map((a) => a.animationName), opacity: getComputedStyle(frame).opacity };
    });
    assert.deepEqual(held, { animations: [], opacity: '1' });
  });
});

test('the page bar fades in the note title once the title scrolls away, and then holds no animation', async () => {
  const ops = [{ type: 'create', id: 'long', parent_id: null, order_key: 'a0', text: 'Packing list', entry_id: null }];
  for (let i = 0; i < 80; i++) {
    ops.push({ type: 'create', id: `long-${i}`, parent_id: 'long', order_key: `a${String(i).padStart(3, '0')}`, text: `Item ${i}`, entry_id: 'e1' });
  }
  const setup = (server) => server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
  await withServerApp(chrome.browser, `${site.url}#/b/long`, async ({ page }) => {
    await resize(page, WIDE);
    await page.getByText('Item 0', { exact: true }).waitFor();
    const title = page.locator('.page-bar .bar-title');
    await eventually(async () => {
      await page.locator('.main > .scroll').evaluate((scroller) => scroller.scrollTo(0, scroller.scrollHeight));
      assert.equal(await title.textContent({ timeout: 1000 }), 'Packing list');
    });
    // A finished animation that keeps its last frame keeps its element on a compositing layer of its own, and the
    // window is drawn again at every frame after each change of the page.
    // Only a finished one counts: one that starts meanwhile (the status bar's AI chip changing colour when the first
    // AI summary arrives) is still running, not held.
    const held = await page.evaluate(async () => {
      const finite = () => document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
      await Promise.all(finite().map((a) => a.finished.catch(() => null)));
      return finite()
        .filter((a) => a.playState === 'finished')
        .map((a) => `${a.animationName ?? 'animation'} on ${a.effect?.target?.className}`);
    });
    assert.deepEqual(held, []);
  }, { setup });
});
