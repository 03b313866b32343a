// The plugin store in headless chromium against the real stand-in notes server, which plays the store from its
// catalogue, with the real plugin runner and the QuickJS runtime component: browsing, installing and approving a
// plugin whose fact then shows on a line, updating it to a version that asks for more, removing it; a plugin that
// fails to install; and the install sheet as a phone shows it, worked with touch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, closeBrowser, withServerApp, eventually, repoRoot } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';
const WAIT = { timeout: 60_000 };

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const entry = async (server, id) => (await server.api('/api/plugins')).plugins.find((p) => p.id === id) ?? null;

const withStore = (hash, fn, contextOptions = {}) =>
  withServerApp(chrome.browser, `${site.url}${hash}`, fn, {
    server: { testMode: true, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } },
    contextOptions,
  });

test('a plugin from the store is installed, approved, tags a line, updated to a version that asks for more, and removed', { skip }, async () => {
  await withStore('#/plugins/browse', async ({ server, page }) => {
    const shop = page.locator('section', { has: page.getByRole('heading', { name: 'The store', exact: true }) });
    for (const [name, words] of [
      ['Reading list', 'Turns notes about books you mean to read into a reading list.'],
      ['Open questions', 'Marks the paragraphs where you ask a question, so none gets lost.'],
      ['Tide times', "Adds the day's high and low tides to notes that name a harbour."],
    ]) {
      await shop.getByRole('link', { name: new RegExp(`^${name}`) }).getByText(words, { exact: true }).waitFor();
    }

    await shop.getByRole('link', { name: /^Open questions/ }).click();
    await page.getByRole('heading', { name: 'Open questions', level: 1 }).waitFor();
    const can = page.locator('section', { has: page.getByRole('heading', { name: 'What it can do', exact: true }) });
    await can.getByText('It works on this computer, and nothing it reads leaves it.', { exact: true }).waitFor();
    await can.getByText('Reads every note', { exact: true }).waitFor();
    await can.getByText('From the Tovrin store', { exact: true }).waitFor();

    // Switching it on installs it from the store, then asks on its sheet.
    await page.getByRole('switch', { name: 'Open questions in Notes' }).click();
    const sheet = page.getByRole('dialog', { name: 'Turn on Open questions in Notes?' });
    await sheet.getByRole('button', { name: 'Turn on in Notes' }).waitFor(WAIT);
    const granting = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/tovrin.questions/grant'), WAIT);
    await sheet.getByRole('button', { name: 'Turn on in Notes' }).click();
    // The approval names the space the sheet was shown for.
    assert.equal(JSON.parse((await granting).postData()).space, (await server.api('/api/spaces')).current);
    await page.getByRole('dialog', { name: 'Open questions is on' }).getByRole('button', { name: 'Done' }).click();
    await page.getByText('What you approved', { exact: true }).waitFor();
    const installed = await eventually(async () => {
      const e = await entry(server, 'tovrin.questions');
      assert.deepEqual([e?.source, e?.enabled, e?.runner.state], ['store', true, 'running']);
      return e;
    }, WAIT);
    assert.equal(installed.version, '1.0.0');

    // In a second tab the person asks a question in a note: its tag shows under the line.
    const notes = await page.context().newPage();
    await notes.goto(`${site.url}#/`);
    await notes.locator('.save-status[data-offline="no"]').waitFor();
    await notes.keyboard.type('Summer');
    await notes.locator('textarea.note-title').waitFor();
    await notes.keyboard.press('Enter');
    await notes.keyboard.type('Where did the summer go?');
    const line = await eventually(async () => {
      const block = (await server.api('/api/state')).blocks.find((b) => b.text === 'Where did the summer go?');
      assert.ok(block);
      return block.id;
    });
    await notes.locator(`.line[data-block="${line}"] .fact-tag`, { hasText: 'Question' }).waitFor(WAIT);
    await notes.close();

    // The store publishes 1.1.0, which asks for the space's AI too; pulling the list down asks the store again.
    await server.api('/api/test/store', { method: 'POST', body: JSON.stringify({ publish: 'tovrin.questions' }) });
    await page.goto(`${site.url}#/plugins/browse`);
    await page.getByRole('button', { name: 'Refresh plugins' }).click();
    await page.getByText('Plugins refreshed', { exact: true }).waitFor();
    await shop.getByRole('link', { name: /^Open questions/ }).getByText('Update', { exact: true }).waitFor();
    await shop.getByRole('link', { name: /^Open questions/ }).click();
    await page.getByText('Update to 1.1.0', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Update', exact: true }).click();
    const more = page.getByRole('dialog', { name: 'Open questions asks for more' });
    await more.getByText('Keeps paragraphs of its own, Uses the space\u2019s AI · until you approve, it runs as before', { exact: true }).waitFor();
    await more.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('This version asks for more', { exact: true }).waitFor();
    await page.getByText('Until you approve, it runs as before', { exact: true }).waitFor();
    const waiting = await entry(server, 'tovrin.questions');
    assert.deepEqual([waiting.version, waiting.approval, waiting.runner.state], ['1.0.0', 'more', 'running']);

    await page.getByRole('button', { name: 'Review' }).click();
    await more.getByRole('button', { name: 'Approve' }).click();
    await page.getByText('Its runner gets it from the store.', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByText('What you approved', { exact: true }).waitFor();
    await eventually(async () => {
      const e = await entry(server, 'tovrin.questions');
      assert.deepEqual([e.version, e.approval, e.runner.state], ['1.1.0', null, 'running']);
    }, WAIT);

    await page.getByRole('button', { name: 'Remove from this device' }).click();
    await page.getByRole('dialog', { name: 'Remove Open questions?' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Open questions is removed', { exact: true }).waitFor();
    // The switch is drawn again off once the store's listing has heard of the removal.
    await page.getByRole('switch', { name: 'Open questions in Notes', checked: false }).waitFor();
    assert.equal(await entry(server, 'tovrin.questions'), null);
  });
});

test('on a phone the install sheet is a bottom sheet worked by touch, and a plugin that fails to install says why', { skip }, async () => {
  const phone = { viewport: { width: 390, height: 800 }, hasTouch: true, isMobile: true };
  await withStore('#/plugins/browse/tovrin.tides', async ({ server, page }) => {
    await page.getByRole('switch', { name: 'Tide times in Notes' }).tap();
    const failed = "Couldn't install Tide times: it's built for host API 1, and this Tovrin has 0";
    await page.getByText(failed, { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Try again' }).tap();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await page.getByText(failed, { exact: true }).waitFor();
    assert.equal((await server.api('/api/store')).plugins.find((p) => p.id === 'tovrin.tides').installed, null);

    await page.goto(`${site.url}#/plugins/browse/you.reading`);
    const turnOn = page.getByRole('switch', { name: 'Reading list in Notes' });
    await turnOn.tap();
    const sheet = page.getByRole('dialog', { name: 'Turn on Reading list in Notes?' });
    await sheet.getByRole('button', { name: 'Turn on in Notes' }).waitFor();
    // A bottom sheet: pulled down by its grab handle, it closes. It slides up as it opens, and its content can be
    // there before it has arrived: the handle is aimed at once its place holds still.
    const handle = await eventually(async () => {
      const box = await sheet.locator('.ui-sheet-handle').boundingBox();
      await page.waitForTimeout(150);
      assert.deepEqual(await sheet.locator('.ui-sheet-handle').boundingBox(), box);
      return box;
    });
    const cdp = await page.context().newCDPSession(page);
    const at = (y) => [{ x: handle.x + handle.width / 2, y }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(handle.y + 10) });
    for (let i = 1; i <= 6; i++) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(handle.y + 10 + i * 40) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await sheet.waitFor({ state: 'detached' });

    // A tap outside closes it too; nothing is approved. The browser may take a tap soon after the drag as the drag's
    // double tap, which clicks nothing, so the person taps again.
    await eventually(async () => {
      await turnOn.tap();
      await sheet.getByRole('button', { name: 'Turn on in Notes' }).waitFor({ timeout: 2000 });
    });
    await page.touchscreen.tap(195, 20);
    await sheet.waitFor({ state: 'detached' });
    assert.equal((await entry(server, 'you.reading')).approval, 'needed');

    await turnOn.tap();
    await sheet.getByRole('button', { name: 'Turn on in Notes' }).tap();
    await page.getByRole('dialog', { name: 'Reading list is on' }).getByRole('button', { name: 'Done' }).tap();
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).enabled, true), WAIT);
  }, phone);
});
