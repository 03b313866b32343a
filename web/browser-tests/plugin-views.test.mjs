// A plugin's manifest views and the built-in library in headless chromium against the real stand-in notes server, the real plugin runner and
// the QuickJS runtime component: the views page lists the folder plugin's views; "Marked" shows the paragraphs the
// plugin marked, grouped by their mark; "Find" takes a word in its ask form, and the request's page shows the
// paragraphs the plugin answered with, checked against the server; forgetting the request removes it. The Library
// shows the book the sample plugin found in a note.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { write_viewed_plugin } from '../../server/testing/viewed_plugin.mjs';
import { serveDist, launchBrowser, startNotesServer, openApp, eventually, repoRoot, createOp } from './harness.mjs';

const RUNNER = process.env.TOVRIN_RUNNER ?? join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
// The sample plugin, with its title and author aligned with the library's.
const READING = readFileSync(join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8').replace(
  'exports.default = plugin;',
  'plugin.aligns = { "reading/title": { with: "library/title", match: "exact" }, "reading/author": { with: "library/author", match: "exact" } };\nexports.default = plugin;',
);
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

let site;
let chrome;
before(async () => {
  if (skip) return;
  site = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await site?.close();
});

test('a folder plugin\'s views open as lists of its rows, and its ask form makes a request the runner answers', { skip, timeout: 240_000 }, async () => {
  const server = await startNotesServer({
    env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME },
    prepareData: (dir) => write_viewed_plugin(dir),
  });
  const post = (path, body) => server.api(path, { method: 'POST', body: JSON.stringify(body) });
  const listing = async () => (await server.api('/api/plugins')).plugins.find((p) => p.id === 'you.marks');
  try {
    await eventually(async () => assert.ok(await listing()), { timeout: 60_000 });
    await post('/api/plugins/you.marks/grant', {});
    await eventually(async () => assert.equal((await listing()).runner.state, 'running'), { timeout: 90_000 });
    await post('/api/ops', {
      ops: [
        createOp('N1', null, 'Trip'),
        createOp('P1', 'N1', 'Book the ferry #travel'),
        createOp('P2', 'N1', 'Call the bank #money', 'a1'),
        createOp('P3', 'N1', 'Buy a map', 'a2'),
      ],
    });
    // The plugin marks the two paragraphs on the runner.
    const marked = async () => (await post('/api/view/run', { spec: { type: 'core.plugin-view', settings: { plugin: 'you.marks', view: 'marked' } } })).model.rows;
    await eventually(async () => assert.equal((await marked()).length, 2), { timeout: 60_000 });

    const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/views`, { base: server.base, token: server.token });
    try {
      // The sidebar lists the plugin's views; so does the views page.
      await page.getByRole('main').getByRole('button', { name: 'Find', exact: true }).waitFor();
      await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Marked', exact: true }).click();
      await page.getByRole('heading', { name: /^Marked/, level: 1 }).waitFor();
      // Grouped by the mark, each row with its note's title and its words, a click away from the paragraph.
      await page.getByRole('heading', { name: 'travel', exact: true }).waitFor();
      await page.getByRole('heading', { name: 'money', exact: true }).waitFor();
      await page.getByRole('button', { name: /Book the ferry #travel/ }).waitFor();
      assert.match(await page.getByRole('button', { name: /Call the bank #money/ }).textContent(), /^Trip/);
      assert.equal(await page.getByText('Buy a map').count(), 0);
      assert.equal(await page.locator('.pv-row').count(), 2);

      await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Find', exact: true }).click();
      await page.getByRole('heading', { name: 'Find', level: 1 }).waitFor();
      await page.getByText('Nothing asked yet', { exact: true }).waitFor();
      const ask = page.getByRole('button', { name: 'Ask', exact: true });
      assert.equal(await ask.isDisabled(), true);
      await page.getByLabel('Find in your notes').fill('the');
      await ask.click();

      // The request's page: titled with the question, filled once the runner answered.
      await page.getByRole('heading', { name: 'the', level: 1 }).waitFor();
      await page.getByText('Book the ferry #travel', { exact: true }).waitFor({ timeout: 60_000 });
      await page.getByText('Call the bank #money', { exact: true }).waitFor();
      // Each card carries the plugin's reason.
      assert.equal(await page.getByRole('article').getByText('says the at 5', { exact: true }).count(), 2);
      const request = (await listing()).ui.asks.find((a) => a.view === 'find');
      assert.equal(request.text, 'the');
      assert.notEqual(request.done, null);
      const answered = (await post('/api/view/run', { spec: { type: 'core.plugin-view', settings: { plugin: 'you.marks', view: 'find', request: request.id } } })).model;
      assert.deepEqual(answered.rows.map((r) => r.block).sort(), ['P1', 'P2']);

      // Back home the request is listed; "Forget this feed" removes it here and on the server.
      await page.goto(`${site.url}#/lens/you.marks%2Ffind`);
      await page.getByRole('button', { name: /^the/ }).waitFor();
      await page.getByText(/^Refreshed /).waitFor();
      await page.getByRole('button', { name: 'More for the' }).click();
      await page.getByRole('menuitem', { name: 'Forget this feed' }).click();
      await page.getByText('Nothing asked yet', { exact: true }).waitFor();
      assert.deepEqual((await listing()).ui.asks, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('the Library shows the book the sample plugin found in a note, and the reading list moves it', { skip, timeout: 240_000 }, async () => {
  const server = await startNotesServer({
    env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME },
    prepareData: (dir) => {
      mkdirSync(join(dir, 'plugins', 'reading'), { recursive: true });
      writeFileSync(join(dir, 'plugins', 'reading', 'background.js'), READING);
    },
  });
  const post = (path, body) => server.api(path, { method: 'POST', body: JSON.stringify(body) });
  const listing = async () => (await server.api('/api/plugins')).plugins.find((p) => p.id === 'you.reading');
  try {
    await eventually(async () => assert.ok(await listing()), { timeout: 60_000 });
    await post('/api/plugins/you.reading/grant', {});
    await eventually(async () => assert.equal((await listing()).runner.state, 'running'), { timeout: 90_000 });
    await post('/api/ops', { ops: [createOp('N1', null, 'Books'), createOp('B1', 'N1', 'Read "Dune" by Frank Herbert'), createOp('B2', 'N1', 'Water the plants', 'a1')] });
    await eventually(async () => {
      const facts = (await server.api('/api/blocks/B1/facts')).facts;
      assert.equal(facts.find((f) => f.attribute === 'reading/author')?.value, 'Frank Herbert');
    }, { timeout: 60_000 });

    const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/views`, { base: server.base, token: server.token }, async (c) => {
      await c.addInitScript(() => {
        window.__TOVRIN_TEST__ = { builtIns: true };
      });
    });
    try {
      await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByRole('heading', { name: /^Library/, level: 1 }).waitFor();
      const row = page.locator('tr[data-row="B1"]');
      await row.getByRole('button', { name: 'Dune', exact: true }).waitFor();
      // Found by the plugin, editable as the library's own field.
      assert.equal(await row.getByRole('textbox', { name: 'Author', exact: true }).inputValue(), 'Frank Herbert');
      assert.equal(await page.locator('tr.table-row').count(), 1);

      // The reading list: the book starts in "Want to read"; "Move to" takes it to "Reading", kept on the server.
      await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Reading list', exact: true }).click();
      await page.getByRole('heading', { name: /^Reading list/, level: 1 }).waitFor();
      const column = (value) => page.locator(`.board-column[data-column="${value}"]`);
      await column('want').locator('[data-card="B1"]').waitFor();
      assert.equal(await page.getByRole('region', { name: 'Want to read' }).count(), 1);
      await page.getByRole('button', { name: 'Dune actions' }).click();
      await page.getByRole('menu', { name: 'Card actions' }).getByRole('menuitem', { name: 'Move to Reading' }).click();
      await column('reading').locator('[data-card="B1"]').waitFor();
      await eventually(async () => {
        const facts = (await server.api('/api/blocks/B1/facts')).facts;
        assert.deepEqual(facts.filter((f) => f.attribute === 'library/status').map((f) => [f.value, f.source]), [['reading', 'user']]);
      });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await server.stop();
    await server.remove();
  }
});
