// The opened note's first screen, painted from the early answer before the app's script has run, and the app's
// editor taking its place: in headless chromium against the real stand-in notes server, with the app's script held
// back until the painted screen has been looked at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withServerApp, createOp as create } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const NOTE = '01FIRSTSCREENNOTE000000000';
const FOLDED = '01FIRSTSCREENFOLDED0000000';
const NOTES = [
  create(NOTE, null, 'Trip to the coast'),
  create('01FIRSTSCREENTENT000000000', NOTE, 'Pack the tent', 'a0'),
  create('01FIRSTSCREENFERRY00000000', NOTE, 'Book the ferry', 'a1'),
  create('01FIRSTSCREENBIKES00000000', '01FIRSTSCREENFERRY00000000', 'Ask about bikes on board', 'a0'),
  create(FOLDED, NOTE, 'Rainy-day plans', 'a2'),
  create('01FIRSTSCREENMUSEUM0000000', FOLDED, 'The harbour museum', 'a0'),
  create('01FIRSTSCREENLAST000000000', NOTE, 'Buy sunscreen', 'a3'),
];
const SHOWN = ['Trip to the coast', 'Pack the tent', 'Book the ferry', 'Ask about bikes on board', 'Rainy-day plans', 'Buy sunscreen'];

/** Holds the app's main script back until `release` is called; `asked` tells whether the page has asked for it. */
function holdAppScript() {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const state = { asked: false, release };
  const prepare = async (context) => {
    // The person folded "Rainy-day plans" on an earlier visit.
    await context.addInitScript((id) => localStorage.setItem('k3lto.collapsed', JSON.stringify([id])), FOLDED);
    // The app's code: its entry script, and the app's own script where the page runs it with the page.
    await context.route(/\/assets\/(index|appStart)-[^/]*\.js$/, async (route) => {
      state.asked = true;
      await held;
      await route.continue();
    });
  };
  return { state, prepare };
}

const seed = async (server) => {
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: NOTES }) });
};

/** Where each text's line stands on the screen, as the person sees it. */
const boxesOf = (page, texts) => Promise.all(texts.map((t) => page.getByText(t, { exact: true }).boundingBox()));

for (const viewport of [{ width: 1280, height: 820 }, { width: 1000, height: 760 }]) {
  test(`at ${viewport.width} px the note's title and first lines show before the app's script has run, and the app's editor takes their place without moving them`, async () => {
    const { state, prepare } = holdAppScript();
    await withServerApp(
      chrome.browser,
      `${site.url}#/b/${NOTE}`,
      async ({ server, page }) => {
        // Painted while the app's script is still held back.
        await page.getByText('Buy sunscreen', { exact: true }).waitFor();
        assert.equal(state.asked, true);
        assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), 0, 'the app has not drawn yet');
        for (const text of SHOWN) assert.equal(await page.getByText(text, { exact: true }).isVisible(), true, text);
        // The folded line's children are hidden, as the editor hides them.
        assert.equal(await page.getByText('The harbour museum').count(), 0);
        const before = await boxesOf(page, SHOWN);
        // Nested under "Book the ferry", indented as the editor indents it.
        assert.ok(before[3].x > before[2].x + 10, `${before[3].x} against ${before[2].x}`);
        // Read-only: no field, and nothing has the focus (a click on it is kept for the app: first-screen-keys).
        assert.equal(await page.getByRole('textbox').count(), 0);
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);

        state.release();
        // The app's own lines (each with its zoom button) in the painted ones' place, each text once.
        await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length));
        await eventually(async () => assert.equal(await page.locator('.app-viewport[data-first-screen]').count(), 0));
        for (const text of SHOWN) assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
        assert.equal(await page.getByText('The harbour museum').count(), 0);
        const after = await boxesOf(page, SHOWN);
        after.forEach((box, i) => {
          for (const k of ['x', 'y', 'width', 'height']) {
            assert.ok(Math.abs(box[k] - before[i][k]) < 0.5, `${SHOWN[i]}: ${k} ${before[i][k]} became ${box[k]}`);
          }
        });
        // The app's frame shows at once, without fading in over the lines that were already there.
        assert.equal(await page.locator('.app.frame').evaluate((el) => getComputedStyle(el).animationName), 'none');

        // The lines are the editor's now: a click and the keyboard edit one, and the edit reaches the server.
        await page.getByText('Buy sunscreen', { exact: true }).click();
        const field = page.getByRole('textbox', { name: 'Paragraph' });
        await field.waitFor();
        await page.keyboard.press('End');
        await page.keyboard.type(' and hats');
        await page.keyboard.press('Escape');
        await eventually(async () => {
          const { blocks } = await server.api('/api/state');
          assert.equal(blocks.find((b) => b.id === '01FIRSTSCREENLAST000000000').text, 'Buy sunscreen and hats');
        });
      },
      { setup: seed, prepare, contextOptions: { viewport }, waitUntil: 'commit' },
    );
  });
}

test("the app's own code is fetched with the page, before the script that starts it has run", async () => {
  const { state, prepare: hold } = holdAppScript();
  const asked = [];
  const prepare = async (context) => {
    await hold(context);
    context.on('request', (request) => asked.push(new URL(request.url()).pathname));
  };
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ page }) => {
      await page.getByText('Buy sunscreen', { exact: true }).waitFor();
      assert.equal(state.asked, true);
      // The start (the page's entry script) is held back, and the app's code has been asked for all the same: the
      // page links it for preloading, so the start does not wait for it to be fetched once it runs.
      const appCode = () => asked.filter((path) => /^\/assets\/[^/]+\.js$/.test(path) && !/\/index-[^/]*\.js$/.test(path));
      await eventually(async () => assert.notDeepEqual(appCode(), [], asked.join(', ')));
      state.release();
      await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length));
      assert.equal(await page.locator('.app-viewport[data-first-screen]').count(), 0);
    },
    { setup: seed, prepare, waitUntil: 'commit' },
  );
});

test("on a later start the painted dates are spelled from the app's record of the locale, as the formatters spell them", async () => {
  const dates = (page, scope) => page.locator(`${scope} :is(.line-stamp, .thread-meta)`).allTextContents();
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ page, context }) => {
      // The first start: the app draws the note with formatters and records how the locale spells its dates.
      await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length));
      const spelled = await dates(page, '#root');
      assert.ok(spelled.some((d) => /\d/.test(d)), spelled.join(' | '));
      await eventually(async () => assert.notEqual(await page.evaluate(() => localStorage.getItem('k3lto.datePatterns')), null), { timeout: 10000 });

      // The next start, its app's script held back: the painter builds no formatter, and spells the same dates.
      const { state, prepare } = holdAppScript();
      await prepare(context);
      await context.addInitScript(() => {
        const Real = Intl.DateTimeFormat;
        window.__formattersBuilt = 0;
        Intl.DateTimeFormat = new Proxy(Real, {
          construct(target, args) {
            window.__formattersBuilt++;
            return Reflect.construct(target, args);
          },
        });
      });
      const later = await context.newPage();
      await later.goto(`${site.url}#/b/${NOTE}`, { waitUntil: 'commit' });
      await later.getByText('Buy sunscreen', { exact: true }).waitFor();
      assert.equal(await later.getByRole('button', { name: 'Zoom in' }).count(), 0, 'the app has not drawn yet');
      assert.deepEqual(await dates(later, '[data-first-screen]'), spelled);
      assert.equal(await later.evaluate(() => window.__formattersBuilt), 0);
      state.release();
      await eventually(async () => assert.equal(await later.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length));
      assert.deepEqual(await dates(later, '#root'), spelled);
      await later.close();
    },
    {
      setup: seed,
      // As on the later start: "Rainy-day plans" folded.
      prepare: (context) => context.addInitScript((id) => localStorage.setItem('k3lto.collapsed', JSON.stringify([id])), FOLDED),
      waitUntil: 'commit',
    },
  );
});

test('on a first start the painted dates are spelled once the locale is set up aside, as the app then spells them', async () => {
  const dates = (page, scope) => page.locator(`${scope} :is(.line-stamp, .thread-meta)`).allTextContents();
  const { state, prepare } = holdAppScript();
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ page }) => {
      await page.getByText('Buy sunscreen', { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('k3lto.datePatterns')), null, 'a first start');
      // The app's script is still held back: what spells the copy's dates is the painter's.
      let painted = [];
      await eventually(async () => {
        painted = await dates(page, '[data-first-screen]');
        assert.ok(painted.length > 1 && painted.every((d) => /\d/.test(d)), painted.join(' | '));
      });
      assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), 0, 'the app has not drawn yet');
      state.release();
      await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length));
      assert.deepEqual(await dates(page, '#root'), painted);
    },
    { setup: seed, prepare, waitUntil: 'commit' },
  );
});

test('a line added elsewhere while the app is still loading shows once it has started', async () => {
  const { state, prepare } = holdAppScript();
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ server, page }) => {
      await page.getByText('Buy sunscreen', { exact: true }).waitFor();
      // Another device adds a line after the page's first answer, before the app listens for the server's news.
      const late = create('01FIRSTSCREENLATE000000000', NOTE, 'Check the tide times', 'a4');
      await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [late] }) });
      state.release();
      await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Zoom in' }).count(), SHOWN.length + 1), { timeout: 8000 });
      assert.equal(await page.getByText('Check the tide times', { exact: true }).isVisible(), true);
    },
    { setup: seed, prepare, waitUntil: 'commit' },
  );
});

test('on a page that is not a note nothing is painted, and the app starts as before, with the page', async () => {
  const { state, prepare: hold } = holdAppScript();
  const prepare = async (context) => {
    await hold(context);
    // Whether the app had started (it marks the page's platform first thing) when the page finished parsing.
    await context.addInitScript(() =>
      document.addEventListener('DOMContentLoaded', () => (window.__startedWithPage = document.documentElement.hasAttribute('data-platform'))),
    );
  };
  await withServerApp(
    chrome.browser,
    `${site.url}#/history`,
    async ({ page }) => {
      // The early answer is in, and the app's script is still held back.
      await eventually(async () => {
        const done = await page.evaluate(
          () => performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/state'))?.responseEnd ?? 0,
        );
        assert.ok(done > 0 && state.asked);
      });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await page.locator('.app-viewport[data-first-screen]').count(), 0);
      assert.equal(await page.getByText('Trip to the coast').count(), 0);
      state.release();
      await page.getByRole('heading', { name: 'History' }).first().waitFor();
      // Its code ran in the task that ended the page's parsing, as a page script does, not in a later one.
      assert.equal(await page.evaluate(() => window.__startedWithPage), true);
      // Going to the note from here draws it once, by the app.
      await page.evaluate((id) => (location.hash = `#/b/${id}`), NOTE);
      await eventually(async () => assert.equal(await page.getByText('Pack the tent', { exact: true }).count(), 1));
    },
    { setup: seed, prepare, waitUntil: 'commit' },
  );
});

test("an answer that comes after the app's frame is up paints nothing over it", async () => {
  // The answer is held until the app has stopped waiting for it and shows its frame (after 1.5 s).
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const prepare = async (context) => {
    await context.addInitScript(() => {
      window.__painted = false;
      new MutationObserver(() => {
        if (document.querySelector('.app-viewport[data-first-screen]')) window.__painted = true;
      }).observe(document, { childList: true, subtree: true });
    });
    await context.route('**/api/state', async (route) => {
      await held;
      await route.continue();
    });
  };
  await withServerApp(
    chrome.browser,
    `${site.url}#/b/${NOTE}`,
    async ({ page }) => {
      await page.locator('.app-viewport[data-start="ready"] > .app.frame').waitFor();
      await page.keyboard.press('Control+K');
      const palette = page.getByRole('dialog', { name: 'Search' });
      await palette.waitFor();
      release();
      await page.getByText('Pack the tent', { exact: true }).waitFor();
      // The person's palette stays in front, with nothing painted over it or the frame.
      assert.equal(await palette.isVisible(), true);
      assert.equal(await page.evaluate(() => window.__painted), false);
      assert.equal(await page.getByText('Pack the tent', { exact: true }).count(), 1);
    },
    { setup: seed, prepare, waitUntil: 'commit' },
  );
});
