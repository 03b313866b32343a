// The space menu, the picker of all spaces, the tour and the phone's approval switches in headless chromium against
// the real stand-in notes server: with many spaces the menu shows five and "All spaces…", whose picker filters and
// switches (checked on the server); the compact menu is a sheet with its own rows and the account; the settings open
// a space's settings from the same picker; the tour changes its words with the built-in plugins and follows a swipe;
// a phone turns on asking for approval and background approval, kept by the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, policyViolations, enrol, resize } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const WAIT = { timeout: 30_000 };
const OTHERS = ['Allotment', 'Birds', 'Cooking', 'Drafts', 'Evenings', 'Fieldwork', 'Garden'];

/** A server holding the first space and seven more, each opened once so that their order is known. */
async function serverWithSpaces(options = {}) {
  const server = await startNotesServer(options);
  const first = (await server.api('/api/spaces')).current;
  for (const name of OTHERS) {
    const { space } = await server.api('/api/spaces', { method: 'POST', body: JSON.stringify({ name }) });
    await server.api(`/api/spaces/${space.id}/open`, { method: 'POST', body: '{}' });
    // Distinct opening times, so that the newest-first order is the reverse of this list.
    await new Promise((r) => setTimeout(r, 5));
  }
  await server.api(`/api/spaces/${first}/open`, { method: 'POST', body: '{}' });
  return { server, first };
}

async function withApp(server, { hash = '', size = { width: 1280, height: 820 }, host = {}, prepare } = {}, run) {
  const { context, page, errors } = await openApp(chrome.browser, `${site.url}${hash}`, { base: server.base, token: server.token, ...host }, prepare);
  try {
    await resize(page, size);
    await page.locator('.app-viewport[data-start="ready"]').waitFor(WAIT);
    await run(page, context);
    assert.deepEqual(await policyViolations(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const currentSpace = async (server) => {
  const { spaces, current } = await server.api('/api/spaces');
  return spaces.find((s) => s.id === current)?.name;
};

test('with seven other spaces the menu shows five and "All spaces…", whose picker filters and switches', async () => {
  const { server } = await serverWithSpaces();
  try {
    await withApp(server, {}, async (page) => {
      await page.getByRole('button', { name: 'Switch space' }).first().click();
      const menu = page.getByRole('menu', { name: 'Spaces' });
      const names = ['Garden', 'Fieldwork', 'Evenings', 'Drafts', 'Cooking'];
      for (const name of names) await menu.getByRole('menuitem', { name: new RegExp(`^${name}`) }).waitFor(WAIT);
      for (const name of ['Birds', 'Allotment']) assert.equal(await menu.getByRole('menuitem', { name: new RegExp(`^${name}`) }).count(), 0);
      // Signed out: the account row offers to sign in.
      await menu.getByRole('menuitem', { name: 'Sign in', exact: true }).waitFor();
      assert.equal(await menu.getByRole('menuitem', { name: 'Replies & mentions' }).count(), 0, 'only in the compact layout');

      await menu.getByRole('menuitem', { name: 'All spaces…' }).click();
      const picker = page.getByRole('dialog', { name: 'Spaces' });
      const filter = picker.getByRole('combobox', { name: 'Filter spaces' });
      await filter.waitFor();
      assert.equal(await picker.getByRole('option').count(), 8);
      await page.keyboard.type('bir');
      await eventually(async () => assert.deepEqual(await picker.getByRole('option').allInnerTexts(), ['Birds\nOn this device']));
      const reloaded = page.waitForEvent('load', WAIT);
      await page.keyboard.press('Enter');
      await reloaded;
      assert.equal(await currentSpace(server), 'Birds');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('the compact menu is a sheet with the inbox, the plugins and the signed-in account', async () => {
  const { server } = await serverWithSpaces();
  await enrol(server, 'ada@example.com');
  try {
    await withApp(server, { size: { width: 390, height: 800 } }, async (page) => {
      const open = async () => {
        await page.getByRole('button', { name: 'Switch space' }).first().click();
        const sheet = page.getByRole('dialog', { name: 'Spaces' });
        await sheet.waitFor(WAIT);
        return sheet;
      };
      let sheet = await open();
      assert.equal(await page.getByRole('menu', { name: 'Spaces' }).count(), 0);
      await sheet.getByRole('menuitem', { name: 'Replies & mentions' }).click();
      await sheet.waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/inbox'));

      sheet = await open();
      await sheet.getByRole('menuitem', { name: 'Add a device' }).waitFor();
      const account = sheet.getByRole('menuitem', { name: /^ada@example\.com/ });
      assert.equal(await account.innerText(), 'ada@example.com\nSigned in');
      await account.click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings/account'));

      // "All spaces…" opens the picker as a sheet too; picking the open space only closes it.
      await page.evaluate(() => (location.hash = '#/'));
      sheet = await open();
      await sheet.getByRole('menuitem', { name: 'All spaces…' }).click();
      const picker = page.locator('.ui-picker-sheet');
      await picker.getByRole('option', { name: /^Notes/ }).click(WAIT);
      await picker.waitFor({ state: 'detached' });
      assert.equal(await currentSpace(server), 'Notes');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

test('"All spaces…" in the settings opens a space\'s settings, as a popover and on a phone as a sheet', async () => {
  const { server, first } = await serverWithSpaces();
  const garden = (await server.api('/api/spaces')).spaces.find((s) => s.name === 'Garden');
  try {
    await withApp(server, { hash: '#/settings/account' }, async (page) => {
      const nav = page.getByRole('navigation', { name: 'Settings' });
      await nav.getByRole('button', { name: 'All spaces…' }).click(WAIT);
      const picker = page.getByRole('dialog', { name: 'Spaces' });
      await picker.getByRole('option', { name: /^Garden/ }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/settings/space/${garden.id}`));
      // The navigation now lists the open space and the one being viewed; nothing was opened on the server.
      await nav.getByRole('link', { name: /^Garden/ }).waitFor();
      assert.equal((await server.api('/api/spaces')).current, first);

      await page.evaluate(() => (location.hash = '#/settings'));
      await resize(page, { width: 390, height: 800 });
      // The settings home's row, in the main column: the sidebar's button is still there until the page has redrawn.
      await page.getByRole('main').getByRole('button', { name: 'All spaces…' }).click(WAIT);
      const sheet = page.locator('.ui-picker-sheet');
      await sheet.getByRole('option', { name: /^Cooking/ }).click();
      const cooking = (await server.api('/api/spaces')).spaces.find((s) => s.name === 'Cooking');
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/settings/space/${cooking.id}`));
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});

/** Swipes across the page with one finger, from x0 to x1 (and down by dy), through the browser's touch input. */
async function swipe(page, cdp, x0, x1, y = 400, dy = 0) {
  const point = (x, yy) => [{ x, y: yy, id: 1 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: point(x0, y) });
  for (let i = 1; i <= 4; i += 1) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: point(x0 + ((x1 - x0) * i) / 4, y + (dy * i) / 4) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

test('the tour names a date or, with the built-in plugins, a task, and a swipe moves between its scenes', async () => {
  const server = await startNotesServer();
  try {
    for (const [builtIns, add, fact, view] of [
      [false, 'Add a date', 'Saturday', 'Calendar'],
      [true, 'Mark as a task', 'Task', 'Tasks'],
    ]) {
      const prepare = async (context) => {
        if (builtIns) await context.addInitScript(() => { window.__TOVRIN_TEST__ = { builtIns: true }; });
      };
      await withApp(server, { prepare }, async (page) => {
        await page.keyboard.press('Control+K');
        await page.keyboard.type('take the tour');
        await page.getByRole('option', { name: /^Take the tour/ }).waitFor();
        await page.keyboard.press('Enter');
        const tour = page.getByRole('dialog', { name: 'Tour', exact: true });
        await tour.getByRole('heading', { name: 'Write' }).waitFor(WAIT);
        await page.keyboard.press('ArrowRight');
        await tour.getByRole('heading', { name: 'Facts' }).waitFor();
        await tour.getByRole('button', { name: add }).click();
        await tour.getByRole('button', { name: `${fact} · You` }).click();
        await tour.getByText(`The paragraph is unchanged. It shows in ${view}.`).waitFor();

        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
        await swipe(page, cdp, 300, 230);
        await tour.getByRole('heading', { name: 'Find' }).waitFor();
        const search = tour.getByRole('textbox', { name: 'Search' });
        assert.equal(await search.getAttribute('placeholder'), `Try cabin, ${view.toLowerCase()} or notifications`);
        await search.fill(view.toLowerCase());
        await tour.getByText(`${view} View`).waitFor();
        // Too short, or more down than across: the scene stays; a long swipe to the right goes back.
        await swipe(page, cdp, 300, 350);
        await swipe(page, cdp, 300, 400, 400, 80);
        await swipe(page, cdp, 300, 370, 300, 10);
        await tour.getByRole('heading', { name: 'Facts' }).waitFor();
        await tour.getByRole('heading', { name: 'Find' }).waitFor({ state: 'detached' });
      });
    }
  } finally {
    await server.stop();
    await server.remove();
  }
});

test("a phone asks for approval here and approves in the background once set up; the server keeps both", async () => {
  const server = await startNotesServer();
  try {
    await withApp(server, { hash: '#/settings/jobs', size: { width: 390, height: 800 }, host: { phone: true } }, async (page) => {
      const ask = page.getByRole('switch', { name: 'Ask for approval here' });
      const auto = page.getByRole('switch', { name: 'Approve in the background' });
      await ask.waitFor(WAIT);
      assert.equal(await ask.getAttribute('aria-checked'), 'false');
      assert.equal(await auto.isDisabled(), true);
      // Not set up: turning it on starts setting up this device, and nothing reaches the server.
      await page.getByRole('button', { name: /^Set up this device/ }).waitFor();
      await ask.click();
      const setup = page.getByRole('dialog', { name: 'Set up this device' });
      await setup.waitFor(WAIT);
      await page.keyboard.press('Escape');
      await setup.waitFor({ state: 'detached' });
      assert.deepEqual(await server.api('/api/compute/phone'), { settings: { ask: false, auto: false } });

      await enrol(server, 'ada@example.com');
      await page.reload();
      await eventually(async () => assert.equal(await page.getByRole('button', { name: /^Set up this device/ }).count(), 0), WAIT);
      await ask.click();
      await eventually(async () => assert.equal(await auto.isDisabled(), false), WAIT);
      await auto.click();
      await eventually(async () => assert.deepEqual(await server.api('/api/compute/phone'), { settings: { ask: true, auto: true } }));
      await page.reload();
      await eventually(async () => assert.equal(await auto.getAttribute('aria-checked'), 'true'), WAIT);
      assert.equal(await ask.getAttribute('aria-checked'), 'true');
    });
  } finally {
    await server.stop();
    await server.remove();
  }
});
