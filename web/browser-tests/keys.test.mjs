// The Privacy section's Keys tab in headless chromium against the real stand-in notes server: a key added through
// the form lists with its hosts and how it signs, its value reaches neither the page, the server's answers, its log
// nor its SQLite file, an edit without a new value keeps it, and removing asks first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { openBrowser, closeBrowser, withServerApp, eventually } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

test('a plugin key is added, edited without its value and removed; its value never leaves the secret store', async () => {
  await withServerApp(chrome.browser, `${site.url}#/settings/privacy/keys`, async ({ server, page }) => {
    await page.setViewportSize({ width: 1280, height: 820 });
    const content = page.locator('.st-page');
    await content.getByText('No keys yet', { exact: true }).waitFor({ timeout: 60_000 });
    await content.getByRole('link', { name: 'Add a key' }).click();
    const add = content.getByRole('button', { name: 'Add key', exact: true });
    await add.waitFor();
    assert.equal(await add.isDisabled(), true);
    await content.getByLabel('Name').fill('Weather API');
    await content.getByLabel('Value').fill('wx-VALUEsecret-77');
    await content.getByLabel('Hosts').fill('api.weather.test,  maps.weather.test');
    await content.getByLabel('Header').fill('Authorization: Bearer {secret}');
    await add.click();

    const row = content.getByRole('link', { name: /^Weather API/ });
    await row.waitFor({ timeout: 60_000 });
    assert.match(await row.innerText(), /api\.weather\.test, maps\.weather\.test · Authorization: Bearer …/);
    const reply = await server.api('/api/keys');
    assert.deepEqual(reply.keys.map((k) => [k.name, k.hosts, k.auth, k.spaces, k.set]), [
      ['Weather API', ['api.weather.test', 'maps.weather.test'], { kind: 'header', template: 'Authorization: Bearer {secret}' }, [reply.here], true],
    ]);
    assert.ok(!JSON.stringify(reply).includes('VALUEsecret'));
    const files = await readdir(server.dataDir, { recursive: true });
    for (const f of files) {
      const p = join(server.dataDir, f);
      if ((await stat(p)).isFile()) assert.ok(!(await readFile(p)).toString('latin1').includes('VALUEsecret'), f);
    }
    assert.ok(!server.output().includes('VALUEsecret'));

    // Edit: change how it signs without pasting a value.
    await row.click();
    await content.getByRole('button', { name: 'Edit' }).click();
    await content.getByRole('button', { name: /^Sent/ }).click();
    await page.getByRole('menuitemcheckbox', { name: "In the URL's query" }).click();
    await content.getByLabel('Query parameter').fill('appid');
    await content.getByRole('button', { name: 'Save', exact: true }).click();
    await content.getByText('In the query as appid=…', { exact: true }).waitFor({ timeout: 60_000 });
    const edited = (await server.api('/api/keys')).keys[0];
    assert.deepEqual([edited.auth, edited.set], [{ kind: 'query', param: 'appid' }, true]);

    await content.getByRole('button', { name: 'Remove key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Weather API?' });
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await content.getByText('No keys yet', { exact: true }).waitFor({ timeout: 60_000 });
    await eventually(async () => assert.deepEqual((await server.api('/api/keys')).keys, []));
  });
});
