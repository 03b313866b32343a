// The coding-agent bridge in headless chromium against the real stand-in notes server: a person turns developer
// tools on, switches the bridge on, copies the agent's connection settings (checked against what the server holds)
// and switches it off again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, launchBrowser, withServerApp, eventually } from './harness.mjs';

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

test('the bridge switched on copies a connection holding the server\'s token; switched off, the connection is gone', async () => {
  await withServerApp(chrome.browser, `${site.url}#/settings/developer`, async ({ server, page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();

    await page.getByRole('switch', { name: 'Developer tools', exact: true }).click();
    const group = page.locator('section', { has: page.getByRole('heading', { name: 'Coding agent', exact: true }) });
    await group.getByText('No access to your notes or keys', { exact: true }).waitFor();
    const bridgeSwitch = group.getByRole('switch', { name: 'Plugin tools for agents', exact: true });
    await eventually(async () => assert.equal(await bridgeSwitch.isEnabled(), true), { timeout: 30_000 });
    assert.equal(await bridgeSwitch.getAttribute('aria-checked'), 'false');
    assert.equal(await group.getByText('Agent connection', { exact: true }).count(), 0);

    await group.getByRole('button', { name: 'Learn about the bridge', exact: true }).click();
    await group.getByText('The connection is an MCP server configuration for this session; turning the bridge off invalidates its token.', { exact: true }).waitFor();

    await bridgeSwitch.click();
    const connection = group.locator('[data-ui-row]', { hasText: 'Agent connection' });
    await connection.getByText('This session only', { exact: true }).waitFor();
    const state = await server.api('/api/developer/bridge');
    assert.equal(state.on, true);

    await connection.getByRole('button', { name: 'Copy', exact: true }).click();
    await connection.getByRole('button', { name: 'Copied', exact: true }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.deepEqual(JSON.parse(copied), {
      mcpServers: {
        'tovrin-dev': {
          command: 'tovrin-mcp',
          args: [],
          env: { TOVRIN_DEV_URL: server.base, TOVRIN_DEV_TOKEN: state.token },
        },
      },
    });
    assert.match(state.token, /^[0-9a-f]{64}$/);

    await bridgeSwitch.click();
    await connection.waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await bridgeSwitch.getAttribute('aria-checked'), 'false'), { timeout: 30_000 });
    assert.deepEqual(await server.api('/api/developer/bridge'), { ...state, on: false, token: null });
  });
});
