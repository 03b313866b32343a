// The developer tools in headless chromium against the real stand-in notes server: with developer mode off the
// route leads to the developer settings; the event log shows an edit typed into a note and pages back with "Older";
// with a folder plugin on the real plugin runner, the types tab lists its type and "Run" and "Re-run all" reach its
// computation on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, policyViolations, serverHas, createOp, repoRoot } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const READING = readFileSync(join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8');
const noRunner = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const developerOn = async (context) => context.addInitScript(() => localStorage.setItem('tovrin.developer', 'on'));

async function withServer(options, hash, fn, prepare) {
  const server = await startNotesServer(options);
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}${hash}`, { base: server.base, token: server.token }, prepare);
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await fn({ server, page });
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

const tabs = (page) => page.getByRole('tablist', { name: 'Developer tools' });
const eventRows = (page) => page.getByRole('tabpanel', { name: 'Events' }).locator('tbody tr');

test('with developer mode off, a developer tools address lands in the developer settings; turned on, its tabs open', async () => {
  await withServer({}, '#/system/types', async ({ page }) => {
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings/developer'));
    await page.locator('.st-title', { hasText: 'Developer' }).waitFor();
    assert.equal(await tabs(page).count(), 0);

    await page.getByRole('switch', { name: 'Developer tools' }).click();
    await page.getByRole('heading', { name: 'Inside Tovrin' }).waitFor();
    await page.getByRole('link', { name: 'Types', exact: true }).click();
    await tabs(page).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#/system/types');
    await page.getByText('No plugin declares a type yet', { exact: true }).waitFor();
    assert.deepEqual(await tabs(page).getByRole('tab').allInnerTexts(), [
      'Types', 'Attributes', 'Computations', 'Usage', 'Events', 'Migrations', 'Views',
    ]);

    // Each tab shows the server's real state.
    await tabs(page).getByRole('tab', { name: 'Attributes' }).click();
    await page.getByRole('heading', { name: 'Core', exact: true }).waitFor();
    await page.getByRole('cell', { name: /^Status core\/status/ }).waitFor();
    await tabs(page).getByRole('tab', { name: 'Computations' }).click();
    await page.getByText('No computations registered', { exact: true }).waitFor();
    await tabs(page).getByRole('tab', { name: 'Usage' }).click();
    await page.getByText('Nothing was asked of a model in this period', { exact: true }).waitFor();
    await page.getByRole('group', { name: 'Period' }).getByRole('button', { name: 'Today' }).click();
    await eventually(async () => assert.equal(await page.locator('.sys-bar').count(), 1));
    await tabs(page).getByRole('tab', { name: 'Migrations' }).click();
    await page.getByText('No plugin has changed its schema yet', { exact: true }).waitFor();
    await tabs(page).getByRole('tab', { name: 'Views' }).click();
    await page.getByRole('cell', { name: 'Table core.table' }).waitFor();
    await page.getByText('Nothing saved yet', { exact: true }).waitFor();

    // Turned off again, the open page goes back to the settings.
    await page.evaluate(() => {
      localStorage.setItem('tovrin.developer', 'off');
      location.hash = '#/system/events';
    });
    await page.reload();
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings/developer'));
  });
});

test('the event log shows an edit typed into a note, filters by kind, and pages back with "Older"', async () => {
  await withServer({}, '#/', async ({ server, page }) => {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.keyboard.type('Groceries');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Eggs and milk');
    await serverHas(server, [{ text: 'Groceries', children: [{ text: 'Eggs and milk', children: [] }] }]);

    await page.goto(`${site.url}#/system/events`);
    const panel = page.getByRole('tabpanel', { name: 'Events' });
    const edit = panel.locator('tbody tr', { hasText: '“Eggs and milk”' }).first();
    await edit.waitFor();
    const cells = (await edit.locator('td').allInnerTexts()).map((c) => c.trim());
    // Typing reaches the server as the paragraph's creation and its updates; the newest carries the whole line.
    assert.match(cells[2], /^block\.(created|updated)$/);
    assert.deepEqual([cells[1], cells[3], cells[4]], ['you', 'Eggs and milk', '“Eggs and milk”']);
    assert.match(await edit.getAttribute('title'), /^#\d+ · tx \d+ · depth 0$/);
    assert.equal(await panel.getByRole('button', { name: 'Older' }).count(), 0, 'a short log has no older page');

    // "On" jumps to the paragraph.
    await edit.getByRole('link', { name: 'Eggs and milk' }).click();
    await eventually(async () => assert.match(await page.evaluate(() => location.hash), /^#\/b\//));
    await page.goBack();

    // 150 more paragraphs: a full page of 100, then "Older" appends the rest and is gone.
    const ops = Array.from({ length: 150 }, (_, i) => createOp(`P${String(i).padStart(25, '0')}`, null, `line ${i}`, `b${String(i).padStart(4, '0')}`));
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
    await panel.getByRole('button', { name: 'Refresh' }).click();
    await eventually(async () => assert.equal(await eventRows(page).count(), 100));
    assert.equal(await eventRows(page).first().locator('td').nth(4).innerText(), '“line 149”');
    // The tab reads its first page again when later changes reach the page, which may come after the click: the
    // older page stays below it all the same.
    const seqsOnServer = async () => (await server.api('/api/system/events?limit=500')).map((e) => `#${e.seq}`);
    const shownSeqs = async () => (await eventRows(page).evaluateAll((rows) => rows.map((r) => r.title))).map((t) => t.split(' ')[0]);
    const all = await seqsOnServer();
    await panel.getByRole('button', { name: 'Older' }).click();
    await eventually(async () => assert.deepEqual(await shownSeqs(), all));
    assert.equal(await panel.getByRole('button', { name: 'Older' }).count(), 0);

    // A later paragraph: the newest page read again puts it on top, and the older rows stay, each once.
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [createOp('P'.padEnd(26, '9'), null, 'line 150', 'b0150')] }) });
    const later = await seqsOnServer();
    assert.ok(later.length > all.length);
    await panel.getByRole('button', { name: 'Refresh' }).click();
    await eventually(async () => assert.deepEqual(await shownSeqs(), later));
    assert.equal(await eventRows(page).first().locator('td').nth(4).innerText(), '“line 150”');

    // Kind: only block changes; none of them is a fact.
    await panel.getByLabel('Kind').selectOption({ label: 'Facts' });
    await panel.getByText('No events match', { exact: true }).waitFor();
  }, developerOn);
});

test('a folder plugin on the real runner: the types tab lists its type, and Run and Re-run all reach its computation', { skip: noRunner }, async () => {
  const prepareData = async (dir) => {
    mkdirSync(join(dir, 'plugins', 'reading'), { recursive: true });
    writeFileSync(join(dir, 'plugins', 'reading', 'background.js'), READING);
  };
  const env = { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME };
  await withServer({ env, prepareData }, '#/', async ({ server, page }) => {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [createOp('N0000000000000000000000001', null, 'Read "Dune" by Frank Herbert')] }) });
    const entry = async () => (await server.api('/api/plugins')).plugins.find((p) => p.id === 'you.reading');
    await eventually(async () => assert.ok(await entry()), { timeout: 90_000 });
    await server.api('/api/plugins/you.reading/grant', { method: 'POST', body: '{}' });
    await eventually(async () => assert.equal((await entry()).runner.state, 'running'), { timeout: 90_000 });
    const computation = async () => (await server.api('/api/computations')).find((c) => c.id === 'reading.detect');
    // It runs on what the person writes from now on.
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: 'N0000000000000000000000001', text: 'Read "Dune" by Frank Herbert, soon' }] }) });
    await eventually(async () => assert.equal((await computation())?.runs, 1), { timeout: 90_000 });

    await page.goto(`${site.url}#/system/types`);
    const book = page.getByRole('region', { name: 'Book' });
    await book.getByText('reading/Book', { exact: true }).waitFor();
    await book.getByText('blocks where has reading/title · set reading/title · you.reading', { exact: true }).waitFor();
    const title = book.locator('tbody tr', { hasText: 'reading/title' });
    assert.deepEqual(await title.locator('td').allInnerTexts(), ['title title', 'reading/title', 'fact']);
    assert.equal(await title.getByText('fact', { exact: true }).getAttribute('title'), 'Stored as a fact');
    await book.getByText('No other type reads it yet', { exact: true }).waitFor();

    await tabs(page).getByRole('tab', { name: 'Computations' }).click();
    const row = page.getByRole('row', { name: 'reading.detect' });
    await row.getByText('reading.detect v1', { exact: true }).waitFor();
    await row.getByText('1 run(s) · 0 skipped', { exact: true }).waitFor();
    await row.getByText('Idle', { exact: true }).waitFor();

    // Each control's request reaches the server and is answered.
    const press = async (name, toast) => {
      const ran = page.waitForResponse((r) => r.url().endsWith('/api/computations/reading.detect/run') && r.request().method() === 'POST');
      await row.getByRole('button', { name, exact: true }).click();
      const answer = await ran;
      assert.equal(answer.status(), 200);
      await page.getByText(toast, { exact: true }).waitFor();
      return JSON.parse(answer.request().postData());
    };
    assert.deepEqual(await press('Run', 'Running now'), { force: false });
    assert.deepEqual(await press('Re-run all', 'Re-running on everything'), { force: true });

    await row.getByRole('button', { name: 'Cache on', exact: true }).click();
    await row.getByRole('button', { name: 'Cache off', exact: true }).waitFor();
    assert.equal((await computation()).ai.cache, false);

    // The plugin's own page draws its declared types the same way.
    await page.goto(`${site.url}#/plugins/space/you.reading`);
    await page.getByRole('button', { name: 'For developers' }).click();
    await page.getByRole('region', { name: 'Book' }).getByText('reading/Book', { exact: true }).waitFor();
  }, developerOn);
});
