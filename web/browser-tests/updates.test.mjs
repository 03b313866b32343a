// App updates in headless chromium against the real stand-in notes server, with a recording stand-in for the desktop
// shell's commands set the way the desktop sets its command object: the restart pill and the ready card, "Later",
// "Restart now" saving the notes before the shell restarts, and the message after the restart, shown once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, policyViolations, recordingShell, serverOutline } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const READY = {
  checkedAt: 1_700_000_000_000,
  current: '0.4.0',
  downloaded: 2048,
  error: null,
  notes: '- Calmer sync\n- Faster search',
  state: 'ready',
  total: 2048,
  version: '0.5.0',
};

/**
 * Opens the app with the shell reporting `shell.status`; the shell's `restart_to_update` records the server's notes at
 * the moment it is called. Checks for errors and policy violations after.
 */
async function withUpdates(run, status = READY) {
  const server = await startNotesServer();
  const shell = { status, notesAtRestart: null };
  const answer = async (name) => {
    if (name === 'update_status' || name === 'check_for_update') return shell.status;
    if (name === 'restart_to_update') {
      shell.notesAtRestart = await serverOutline(server);
      return null;
    }
    throw new Error(`Command ${name} not found`);
  };
  let calls;
  const { context, page, errors } = await openApp(chrome.browser, site.url, { base: server.base, token: server.token }, async (c) => {
    ({ calls } = await recordingShell(c, answer));
  });
  try {
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await run({ page, shell, calls, server });
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

const readyCard = (page) => page.getByRole('dialog', { name: 'Update ready' });
const pill = (page) => page.getByRole('button', { name: 'Restart to update' });

async function reload(page) {
  await page.reload();
  await page.locator('.app-viewport[data-start="ready"]').waitFor();
}

test('a downloaded update shows the pill and the card; "Later" hides the card for good and keeps the pill', async () => {
  await withUpdates(async ({ page, calls }) => {
    await readyCard(page).waitFor();
    assert.equal(await readyCard(page).getByRole('heading').innerText(), 'Tovrin 0.5.0 is ready');
    assert.deepEqual(await readyCard(page).locator('.update-notes li').allInnerTexts(), ['Calmer sync', 'Faster search']);
    assert.equal(await pill(page).getAttribute('title'), 'Tovrin 0.5.0 is downloaded. Restarting installs it; so does quitting.');
    await readyCard(page).getByRole('button', { name: 'Later' }).last().click();
    await eventually(async () => assert.equal(await readyCard(page).count(), 0));
    assert.equal(await pill(page).isVisible(), true);
    await reload(page);
    await pill(page).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await readyCard(page).count(), 0);
    assert.ok(calls.some((c) => c.name === 'update_status'));
    assert.ok(!calls.some((c) => c.name === 'restart_to_update'));
  });
});

test('"Restart now" saves the notes, shows the overlay and asks the shell to restart; the next start says what changed once', async () => {
  await withUpdates(async ({ page, shell, calls }) => {
    await readyCard(page).waitFor();
    // A note typed just before the restart is on the server when the shell is asked to restart.
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    await page.keyboard.type('Written just before the update');
    await eventually(async () => assert.equal(await page.locator('textarea.editor').inputValue(), 'Written just before the update'));
    await readyCard(page).getByRole('button', { name: 'Restart now' }).click();
    const overlay = page.getByRole('alertdialog', { name: 'Updating Tovrin' });
    await overlay.waitFor();
    assert.equal(await overlay.getByRole('heading').innerText(), 'Updating to Tovrin 0.5.0');
    // The stand-in records the server's notes after the call arrives, so wait for its record, not just the call.
    await eventually(async () =>
      assert.deepEqual(shell.notesAtRestart, [{ text: 'Written just before the update', children: [] }]),
    );

    // The shell restarted into the new version.
    shell.status = { ...READY, current: '0.5.0', state: 'idle', version: null, notes: null };
    await reload(page);
    const card = page.getByRole('status', { name: 'Tovrin was updated' });
    await card.waitFor();
    assert.equal(await card.getByRole('heading').innerText(), "You're on Tovrin 0.5.0");
    assert.deepEqual(await card.locator('.update-notes li').allInnerTexts(), ['Calmer sync', 'Faster search']);
    assert.equal(await pill(page).count(), 0);
    await card.getByRole('button', { name: 'Got it' }).click();
    await eventually(async () => assert.equal(await card.count(), 0));
    await reload(page);
    await page.waitForTimeout(500);
    assert.equal(await page.getByRole('status', { name: 'Tovrin was updated' }).count(), 0);
  });
});

test('About shows the running version and checks for updates through the shell', async () => {
  await withUpdates(async ({ page, calls }) => {
    await page.evaluate(() => (location.hash = '#/settings/about'));
    const row = page.locator('.st-row', { hasText: 'Tovrin 0.4.0' });
    await row.waitFor();
    await eventually(async () => assert.match(await row.locator('.st-meta').innerText(), /^Up to date · checked /));
    const before = calls.filter((c) => c.name === 'check_for_update').length;
    await row.getByRole('button', { name: 'Check' }).click();
    await eventually(async () => assert.equal(calls.filter((c) => c.name === 'check_for_update').length, before + 1));
    assert.equal(await page.locator('.beta-tag').innerText(), 'Beta');
  }, { ...READY, state: 'upToDate', version: null, notes: null });
});
