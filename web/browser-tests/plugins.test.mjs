// The plugins pages in headless chromium against the real stand-in notes server, the real plugin runner and the
// QuickJS runtime component: a plugin in the plugins folder and a broken folder, the install sheet, approving it,
// its fact on the server, turning it off; a plugin that reads a picked note and needs a secret.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { serveDist, launchBrowser, startNotesServer, openApp, eventually, repoRoot } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const READING = readFileSync(join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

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

const PICKY = `"use strict";
exports.default = {
  id: "you.covers", name: "Covers", version: "2.0.0", author: "You",
  asks: { read: { picked: "Which note is your reading list?" }, net: [{ host: "covers.example", why: "Book covers" }],
    secrets: [{ name: "token", host: "covers.example", header: "Authorization: Bearer {secret}", why: "Your covers.example token" }] },
  computations: [{ id: "covers.c", version: 1, on: ["block.updated"], load() { return null; }, run() {} }],
};`;

async function withPlugins(folders, fn) {
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-plugins-page-'));
  for (const [name, files] of Object.entries(folders)) {
    mkdirSync(join(dir, 'plugins', name), { recursive: true });
    for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, 'plugins', name, file), text);
  }
  const server = await startNotesServer({ dataDir: dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME } });
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/plugins/space`, { base: server.base, token: server.token });
  try {
    await fn({ server, page });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

const entry = async (server, id) => (await server.api('/api/plugins')).plugins.find((p) => p.id === id);

test('a folder plugin is approved on its install sheet, tags a note on the server, and turns off; a broken folder reloads', { skip }, async () => {
  await withPlugins({ reading: { 'background.js': READING }, broken: { 'background.js': 'exports.default = {' } }, async ({ server, page }) => {
    const note = 'N0000000000000000000000001';
    await server.api('/api/ops', {
      method: 'POST',
      body: JSON.stringify({ ops: [{ type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'Read "Dune" by Frank Herbert', entry_id: null }] }),
    });
    const computer = page.locator('section', { has: page.getByRole('heading', { name: 'On this computer', exact: true }) });
    // The plugins folder is read in the background; the page shows it once it is.
    await eventually(async () => assert.ok(await entry(server, 'you.reading')), { timeout: 90_000 });
    await page.reload();
    await computer.getByText('Reading list', { exact: true }).waitFor();
    await computer.getByText('Asks before it runs', { exact: true }).waitFor();
    await computer.getByText('broken', { exact: true }).waitFor();
    await page.getByText(/Nothing is on in /).waitFor();

    // Reload on the error row asks the server to read the folder again.
    await computer.getByRole('button', { name: 'Reload' }).click();
    await page.getByText('1 plugin folder(s) failed to load', { exact: true }).waitFor();

    await computer.getByText('Reading list', { exact: true }).click();
    await page.getByRole('heading', { name: 'Reading list', level: 1 }).waitFor();
    await page.getByText('Not approved yet', { exact: true }).waitFor();
    await page.getByRole('switch', { name: /^Reading list/ }).click();

    // The sheet's title says what it asks, and then that the plugin is on.
    await page.getByRole('dialog', { name: 'Turn on Reading list in Notes?' }).waitFor();
    const sheet = page.getByRole('dialog');
    await sheet.getByText('It works on this computer, and nothing it reads leaves it.', { exact: true }).waitFor();
    await sheet.getByText('Reads every note', { exact: true }).waitFor();
    await sheet.getByText('2 kinds of facts, never your words', { exact: true }).waitFor();
    await sheet.getByRole('button', { name: /^Turn on/ }).click();
    await sheet.getByText('Nothing it reads leaves this device.', { exact: true }).waitFor();
    await page.getByRole('dialog', { name: 'Reading list is on' }).waitFor();
    await sheet.getByRole('button', { name: 'Done' }).click();
    await page.getByText('What you approved', { exact: true }).waitFor();

    // On the server: a grant, a running runner, and the book's facts on the note written next.
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'running'), { timeout: 60_000 });
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: note, text: 'Read "Dune" by Frank Herbert, soon' }] }) });
    await eventually(async () => {
      const facts = (await server.api(`/api/blocks/${note}/facts`)).facts;
      assert.equal(facts.find((f) => f.attribute === 'reading/title')?.value, 'Dune');
    }, { timeout: 60_000 });
    assert.equal((await entry(server, 'you.reading')).enabled, true);

    await page.getByRole('switch', { name: /^Reading list/ }).click();
    await page.getByText('Reading list turned off', { exact: true }).waitFor();
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'off'));
  });
});

test('a plugin that reads a picked note asks which note and a secret before it can be turned on', { skip }, async () => {
  await withPlugins({ covers: { 'background.js': PICKY } }, async ({ server, page }) => {
    const ops = [
      { type: 'create', id: 'L0000000000000000000000001', parent_id: null, order_key: 'a0', text: 'Books to read', entry_id: null },
      { type: 'create', id: 'L0000000000000000000000002', parent_id: 'L0000000000000000000000001', order_key: 'a0', text: 'Dune', entry_id: null },
      { type: 'create', id: 'L0000000000000000000000003', parent_id: null, order_key: 'a1', text: 'Groceries', entry_id: null },
    ];
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
    await eventually(async () => assert.ok(await entry(server, 'you.covers')), { timeout: 90_000 });
    await page.goto(`${site.url}#/plugins/space/you.covers`);
    await page.getByRole('switch', { name: /^Covers/ }).click();
    await page.getByRole('dialog', { name: /^Turn on Covers/ }).waitFor();
    const sheet = page.getByRole('dialog');
    await sheet.getByRole('heading', { name: 'Which note is your reading list?' }).waitFor();
    const turnOn = sheet.getByRole('button', { name: /^Turn on/ });
    // The first note is picked; the secret has no value yet.
    assert.equal(await sheet.getByRole('radio', { name: /Books to read/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await turnOn.isDisabled(), true);
    await sheet.getByRole('radio', { name: /Groceries/ }).click();
    await sheet.getByLabel('Paste').fill('tok-3f9a');
    await turnOn.click();
    await sheet.getByText('It reads Groceries. Each request it makes shows in its outbound log.', { exact: true }).waitFor();
    const sheetAnswer = await server.api('/api/plugins/you.covers/install');
    assert.deepEqual([sheetAnswer.granted, sheetAnswer.secrets[0].set], [true, true]);
    assert.ok(!server.output().includes('tok-3f9a'));
  });
});
