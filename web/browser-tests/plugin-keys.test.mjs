// Plugin keys and plugins' schema changes in headless chromium against the real stand-in notes server, the real
// plugin runner and the QuickJS runtime component: a key picked on a plugin's install sheet works in the open space
// and its page says which plugin uses it; a plugin whose new version changes its schema without a migration shows
// why it can't run, and with the migration declared the developer tools show the attribute's old name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, repoRoot } from './harness.mjs';

const RUNNER = join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const READING = readFileSync(join(repoRoot, 'plugin-runtime/peer/fixtures/reading.cjs'), 'utf8');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

const WEATHER = `"use strict";
exports.default = {
  id: "you.weather", name: "Weather", version: "1.0.0",
  asks: { read: { picked: "Which note holds your places?" }, net: [{ host: "api.weather.test", why: "Forecasts" }],
    secrets: [{ name: "token", host: "api.weather.test", header: "X-Token: {secret}", why: "Your weather service token" }] },
  computations: [{ id: "weather.c", version: 1, on: ["block.updated"], load() { return null; }, run() {} }],
};`;

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

async function withPlugin(name, source, fn) {
  const server = await startNotesServer({
    env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME },
    prepareData: async (dir) => {
      mkdirSync(join(dir, 'plugins', name), { recursive: true });
      writeFileSync(join(dir, 'plugins', name, 'background.js'), source);
    },
  });
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/plugins/space`, { base: server.base, token: server.token });
  try {
    await page.setViewportSize({ width: 1280, height: 820 });
    await fn({ server, page });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

const entry = async (server, id) => (await server.api('/api/plugins')).plugins.find((p) => p.id === id);

test("a key picked on the install sheet is given the open space, and its page names the plugin that uses it", { skip }, async () => {
  await withPlugin('weather', WEATHER, async ({ server, page }) => {
    const op = { type: 'create', id: 'W0000000000000000000000001', parent_id: null, order_key: 'a0', text: 'Places', entry_id: null };
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [op] }) });
    const made = await server.api('/api/keys', {
      method: 'POST',
      body: JSON.stringify({ name: 'Weather service', value: 'wx-KEYvalue-19', hosts: ['api.weather.test'], auth: { kind: 'header' }, spaces: [] }),
    });
    const { id } = made.keys[0];
    await eventually(async () => assert.ok(await entry(server, 'you.weather')), { timeout: 90_000 });

    await page.goto(`${site.url}#/plugins/space/you.weather`);
    await page.getByRole('switch', { name: /^Weather/ }).click();
    await page.getByRole('dialog', { name: /^Turn on Weather/ }).waitFor({ timeout: 60_000 });
    const sheet = page.getByRole('dialog');
    const secret = sheet.locator('section', { has: page.getByRole('heading', { name: 'Token for api.weather.test', exact: true }) });
    const key = secret.getByRole('radio', { name: /^Weather service/ });
    await key.waitFor({ timeout: 60_000 });
    // The key is the one offered first, and says that it doesn't work in this space yet.
    assert.equal(await key.getAttribute('aria-checked'), 'true');
    await secret.getByText('Picking it adds this space to the key', { exact: true }).waitFor();
    assert.equal(await secret.getByRole('radio', { name: 'A new key' }).getAttribute('aria-checked'), 'false');
    await sheet.getByRole('button', { name: /^Turn on/ }).click();
    await sheet.getByText('It reads Places. Each request it makes shows in its outbound log.', { exact: true }).waitFor({ timeout: 60_000 });
    await sheet.getByRole('button', { name: 'Done' }).click();

    const reply = await server.api('/api/keys');
    assert.deepEqual(reply.keys.map((k) => [k.id, k.spaces, k.usedBy]), [[id, [reply.here], [{ plugin: 'you.weather', secret: 'token' }]]]);

    await page.goto(`${site.url}#/settings/privacy/keys`);
    const content = page.locator('.st-page');
    await content.getByRole('link', { name: /^Weather service/ }).click();
    const usedBy = content.locator('[data-ui-row]', { hasText: 'Used by' });
    await usedBy.waitFor({ timeout: 60_000 });
    assert.match(await usedBy.innerText(), /you\.weather \(token\)/);
    const space = (await server.api('/api/spaces')).spaces.find((s) => s.id === reply.here).name;
    assert.match(await content.locator('[data-ui-row]', { hasText: 'Works in' }).innerText(), new RegExp(space));
    assert.ok(!server.output().includes('wx-KEYvalue-19'));
  });
});

test("a new version that renames an attribute without a migration shows why it can't run; declared, the old name shows as an alias", { skip }, async () => {
  await withPlugin('reading', READING, async ({ server, page }) => {
    await eventually(async () => assert.ok(await entry(server, 'you.reading')), { timeout: 90_000 });
    await server.api('/api/plugins/you.reading/grant', { method: 'POST', body: '{}' });
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'running'), { timeout: 60_000 });
    const renamed = READING.replaceAll('ident: "reading/author"', 'ident: "reading/writer"');
    writeFileSync(join(server.dataDir, 'plugins', 'reading', 'background.js'), renamed);
    await server.api('/api/plugins/reload', { method: 'POST', body: '{}' });

    await page.goto(`${site.url}#/plugins/space/you.reading`);
    const why = 'Its schema changed in ways no migration explains: reading/author is no longer declared. Raise its schemaVersion and add a migration that says what changed.';
    const row = page.locator('[data-ui-row]', { hasText: "Couldn't turn it on" });
    await row.waitFor({ timeout: 60_000 });
    assert.match(await row.innerText(), new RegExp(why.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await page.getByRole('switch', { name: /^Reading list/ }).click();
    const sheet = page.getByRole('dialog');
    await sheet.getByText("It can't be turned on as it stands", { exact: true }).waitFor({ timeout: 60_000 });
    assert.equal(await sheet.getByRole('button', { name: /^(Approve|Turn on)/ }).isDisabled(), true);
    assert.equal((await entry(server, 'you.reading')).runner.state, 'off');
    await page.keyboard.press('Escape');

    // With the rename declared it runs again once approved, and the developer tools show the old name.
    writeFileSync(
      join(server.dataDir, 'plugins', 'reading', 'background.js'),
      renamed.replace('namespace: "reading",', 'namespace: "reading", schemaVersion: 2, migrations: [{ from: 1, to: 2, ops: [{ op: "rename", from: "reading/author", to: "reading/writer" }] }],'),
    );
    await server.api('/api/plugins/reload', { method: 'POST', body: '{}' });
    await server.api('/api/plugins/you.reading/grant', { method: 'POST', body: '{}' });
    await eventually(async () => assert.equal((await entry(server, 'you.reading')).runner.state, 'running'), { timeout: 60_000 });
    await page.evaluate(() => {
      localStorage.setItem('tovrin.developer', 'on');
      location.hash = '#/system/attributes';
    });
    await page.getByRole('cell', { name: 'Author reading/writer · was reading/author', exact: true }).waitFor({ timeout: 60_000 });
  });
});
