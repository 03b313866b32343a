// The plugins pages in headless chromium against the real stand-in notes server, the real plugin runner and the
// QuickJS runtime component: a plugin in the plugins folder and a broken folder, the install sheet, approving it,
// its fact on the server, turning it off; a plugin that reads a picked note and needs a secret.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, repoRoot, withNotesApp } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const READING = readFileSync(join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const PICKY = `"use strict";
exports.default = {
  id: "you.covers", name: "Covers", version: "2.0.0", author: "You",
  asks: { read: { picked: "Which note is your reading list?" }, net: [{ host: "covers.example", why: "Book covers" }],
    secrets: [{ name: "token", host: "covers.example", header: "Authorization: Bearer {secret}", why: "Your covers.example token" }] },
  computations: [{ id: "covers.c", version: 1, on: ["block.updated"], load() { return null; }, run() {} }],
};`;

async function withPlugins(folders, fn, env = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-plugins-page-'));
  for (const [name, files] of Object.entries(folders)) {
    mkdirSync(join(dir, 'plugins', name), { recursive: true });
    for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, 'plugins', name, file), text);
  }
  const server = await startNotesServer({ dataDir: dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME, ...env } });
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

    // The store lists the same plugin: its row says it is on here, as its page does.
    await page.getByRole('button', { name: 'Back to Plugins' }).click();
    await page.getByRole('tab', { name: 'Browse' }).click();
    const listed = page.locator('section', { has: page.getByRole('heading', { name: 'The store', exact: true }) }).locator('[data-ui-row]', { hasText: 'Reading list' });
    await listed.getByText('On', { exact: true }).waitFor();
    await listed.click();
    await page.getByRole('switch', { name: /^Reading list/, checked: true }).waitFor();

    // On the server: a grant, a running runner, and the book's facts on the note written next.
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'running'), { timeout: 60_000 });
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: note, text: 'Read "Dune" by Frank Herbert, soon' }] }) });
    await eventually(async () => {
      const facts = (await server.api(`/api/blocks/${note}/facts`)).facts;
      assert.equal(facts.find((f) => f.attribute === 'reading/title')?.value, 'Dune');
    }, { timeout: 60_000 });
    assert.equal((await entry(server, 'you.reading')).enabled, true);

    // In a second tab the person writes a line about a book: its tag shows under the line.
    const notes = await page.context().newPage();
    await notes.goto(`${site.url}#/`);
    await notes.locator('.save-status[data-offline="no"]').waitFor();
    await notes.keyboard.type('Books');
    await notes.locator('textarea.note-title').waitFor();
    await notes.keyboard.press('Enter');
    await notes.keyboard.type('Read "Dune" by Frank Herbert');
    const typed = await eventually(async () => {
      const block = (await server.api('/api/state')).blocks.find((b) => b.text === 'Read "Dune" by Frank Herbert');
      assert.ok(block);
      return block.id;
    });
    const tag = notes.locator(`.line[data-block="${typed}"] .fact-tag`, { hasText: 'Dune' });
    await tag.waitFor({ timeout: 60_000 });
    const titleOf = async () => (await server.api(`/api/blocks/${typed}/facts`)).facts.find((f) => f.attribute === 'reading/title')?.value;
    assert.equal(await titleOf(), 'Dune');

    // Turned off: the runner ends, and the tag leaves the open note at once, as it leaves the server's answers.
    await page.getByRole('switch', { name: /^Reading list/ }).click();
    await page.getByText('Reading list turned off', { exact: true }).waitFor();
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'off'));
    await tag.waitFor({ state: 'detached' });
    assert.equal(await titleOf(), undefined);
    assert.equal((await server.api('/api/derived')).facts.length, 0);

    // On again: the tag is back without an edit.
    await page.getByRole('switch', { name: /^Reading list/ }).click();
    await page.getByText('Reading list turned on', { exact: true }).waitFor();
    await tag.waitFor();
    assert.equal(await titleOf(), 'Dune');
    await notes.close();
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

test('"Build a plugin" loads a plugin put in the folder, and copies a prompt written for that folder', { skip }, async () => {
  await withPlugins({}, async ({ server, page }) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    await page.getByRole('button', { name: 'Build a plugin' }).click();
    const sheet = page.getByRole('dialog', { name: 'Build a plugin' });
    const folder = join(server.dataDir, 'plugins');
    await sheet.getByText(folder, { exact: true }).waitFor();

    // Switching the agent changes only the command shown.
    await sheet.getByText('claude mcp add --scope user tovrin -- tovrin-mcp', { exact: true }).waitFor();
    await sheet.getByRole('tab', { name: 'Codex' }).click();
    await sheet.getByText('codex mcp add tovrin -- tovrin-mcp', { exact: true }).waitFor();

    await sheet.getByRole('button', { name: 'Show' }).click();
    await sheet.getByText(`save the contract below as ${join(folder, '<your-plugin>', 'tovrin-plugin.ts')}`, { exact: false }).waitFor();
    await sheet.locator('[data-ui-row]', { hasText: 'Paste it, then say what you want' }).getByRole('button', { name: 'Copy' }).click();
    await page.getByText('Prompt copied', { exact: true }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.startsWith('You are writing a plugin for Tovrin'));
    assert.ok(copied.includes('## The contract (tovrin-plugin.ts)'));

    mkdirSync(join(folder, 'reading'), { recursive: true });
    writeFileSync(join(folder, 'reading', 'background.js'), READING);
    await sheet.getByRole('button', { name: 'Look for new plugins' }).click();
    await page.getByText('Loaded Reading list', { exact: true }).waitFor({ timeout: 90_000 });
    await sheet.getByRole('button', { name: 'Done' }).click();
    const computer = page.locator('section', { has: page.getByRole('heading', { name: 'On this computer', exact: true }) });
    await computer.getByText('Reading list', { exact: true }).waitFor();
    assert.ok(await entry(server, 'you.reading'));
  });
});

const oneComputation = (id, body) => `"use strict";
exports.default = { id: "${id}", name: "${id}", version: "1.0.0",
  computations: [{ id: "${id}.c", version: 1, on: ["block.created", "block.updated"],
    load(ctx, key) { const b = ctx.host.block(key); return b ? b.text : null; },
    run(ctx, items) { ${body} } }] };`;

test('a plugin stopped by its budget shows why on its row and page; a refused interface shows as its last error', { skip }, async () => {
  const folders = {
    looping: { 'background.js': oneComputation('you.looping', 'for (;;) {}') },
    fetching: { 'background.js': oneComputation('you.fetching', 'ctx.net.fetch("https://example.com/");') },
  };
  await withPlugins(folders, async ({ server, page }) => {
    await eventually(async () => assert.equal((await server.api('/api/plugins')).plugins.length, 2), { timeout: 90_000 });
    for (const id of ['you.looping', 'you.fetching']) await server.api(`/api/plugins/${id}/grant`, { method: 'POST', body: '{}' });
    await eventually(async () => {
      const { plugins } = await server.api('/api/plugins');
      assert.ok(plugins.every((p) => p.runner.state === 'running'));
    }, { timeout: 90_000 });
    await server.api('/api/ops', {
      method: 'POST',
      body: JSON.stringify({ ops: [{ type: 'create', id: 'N0000000000000000000000009', parent_id: null, order_key: 'a0', text: 'anything', entry_id: null }] }),
    });
    const stopped = await eventually(async () => {
      const p = await entry(server, 'you.looping');
      assert.equal(p.runner.state, 'stopped');
      return p;
    }, { timeout: 90_000 });
    await eventually(async () => assert.ok((await entry(server, 'you.fetching')).activity.error), { timeout: 90_000 });

    await page.reload();
    const on = page.locator('section', { has: page.getByRole('heading', { name: 'On in Notes', exact: true }) });
    await on.getByText(stopped.problem, { exact: true }).waitFor();
    await on.getByText('you.looping', { exact: true }).click();
    await page.getByText("Couldn't turn it on", { exact: true }).waitFor();
    // The runs line shows as the "Runs" fact and as the status line. The fact may be cut short, and which budget
    // stops the loop first (fuel or time) depends on the machine's speed, so its start is what is compared.
    assert.match(stopped.runner.line, /^Stopped: it /);
    const runsLine = new RegExp(`^${stopped.runner.line.slice(0, 24).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);
    await eventually(async () => assert.equal(await page.getByText(runsLine).count(), 2));

    await page.goto(`${site.url}#/plugins/space/you.fetching`);
    const lastError = page.locator('[data-ui-row]', { hasText: 'Last error' });
    await lastError.getByText(/net\.fetch: its grant doesn't cover net/).waitFor();
  }, { K3LTO_PLUGIN_TIME_MS: '2000' });
});

test('a plugin stopped for spending its time on host calls says so on its page', { skip }, async () => {
  const spinning = `"use strict";
exports.default = { id: "you.spinner", name: "Spinner", version: "1.0.0",
  computations: [{ id: "spinner.c", version: 1, on: ["block.created"], load(ctx, key) { return key; },
    run(ctx, items) { for (let i = 0; ; i += 1) ctx.host.store.set("spin", i); } }] };`;
  await withPlugins({ spinner: { 'background.js': spinning } }, async ({ server, page }) => {
    await eventually(async () => assert.ok(await entry(server, 'you.spinner')), { timeout: 90_000 });
    await server.api('/api/plugins/you.spinner/grant', { method: 'POST', body: '{}' });
    await eventually(async () => assert.equal((await entry(server, 'you.spinner')).runner.state, 'running'), { timeout: 90_000 });
    await server.api('/api/ops', {
      method: 'POST',
      body: JSON.stringify({ ops: [{ type: 'create', id: 'N0000000000000000000000010', parent_id: null, order_key: 'a0', text: 'anything', entry_id: null }] }),
    });
    await eventually(async () => assert.equal((await entry(server, 'you.spinner')).runner.state, 'stopped'), { timeout: 90_000 });

    await page.goto(`${site.url}#/plugins/space/you.spinner`);
    const why = /^Stopped: it ran past its time of 1000 ms, \d+ ms of it spent answering its host calls$/;
    // The status line gives the reason as a warning.
    await page.getByText(why).first().waitFor();
    assert.match(await page.locator('[data-ui-row].pl-warn', { hasText: why }).first().innerText(), why);
  }, { K3LTO_PLUGIN_TIME_MS: '1000' });
});

test('store rows show what a plugin is and who made it; a plugin without computations is captioned with what it adds', async () => {
  // Listed as the plugins folder's would be: one on with a button and nothing to run, one with nothing to show.
  const plugins = [
    { id: 'you.keep', name: 'Keeper', source: 'local', enabled: true, loaded: true, approval: null, work: { kinds: [] }, runner: null,
      ui: { blockActions: [{ id: 'keep', label: 'Keep', icon: 'bookmark', set: { fact: 'keep/kept', toggle: true } }] } },
    { id: 'you.quiet', name: 'Quiet', source: 'local', enabled: true, loaded: true, approval: null, work: { kinds: [] }, runner: null },
  ];
  await withNotesApp(chrome.browser, `${site.url}#/plugins/browse`, async ({ server, page }) => {
    await server.fixture({ plugins });
    const store = page.locator('section', { has: page.getByRole('heading', { name: 'The store', exact: true }) });
    const tides = store.locator('[data-ui-row]', { hasText: 'Tide times' });
    await tides.getByText("Adds the day's high and low tides to notes that name a harbour.", { exact: true }).waitFor();
    await tides.getByText('Harbour Apps', { exact: true }).waitFor();
    await store.locator('[data-ui-row]', { hasText: 'Reading list' }).getByText('Tovrin Labs', { exact: true }).waitFor();

    await page.goto(`${site.url}#/plugins/space`);
    const on = page.locator('section', { has: page.getByRole('heading', { name: 'On in Notes', exact: true }) });
    await on.locator('[data-ui-row]', { hasText: 'Keeper' }).getByText('Adds a button to each paragraph', { exact: true }).waitFor();
    await on.locator('[data-ui-row]', { hasText: 'Quiet' }).getByText('Built in', { exact: true }).waitFor();
  }, { testMode: true, online: true });
});
