// Views in headless chromium against the real stand-in notes server, with the built-in plugins switched on: the
// table edits in place, the board moves cards, the calendar moves dates, "Make a task" makes a card, and Gather
// saves and deletes a gathered page, and a flashcard review grades a card. Each change is checked on the server
// (and after a reload).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withNotesApp, createOp } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const builtIns = async (context) => {
  await context.addInitScript(() => {
    window.__TOVRIN_TEST__ = { builtIns: true };
  });
};

const NOTE = [
  createOp('N1', null, 'Holiday'),
  createOp('T1', 'N1', 'Book the ferry'),
  createOp('T2', 'N1', 'Pack the tent', 'a1'),
  createOp('P1', 'N1', 'Plan the trip to the coast', 'a2'),
];

const withViews = (hash, fn, setup = async () => {}) =>
  withNotesApp(
    chrome.browser,
    `${site.url}${hash}`,
    async ({ server, page }) => {
      await setup(server);
      await page.reload();
      await fn({ server, page });
    },
    { ops: NOTE, online: true, prepare: builtIns },
  );

const setFact = (server, entity, attribute, value) =>
  server.api('/api/facts', { method: 'POST', body: JSON.stringify({ entity, attribute, value }) });
const factOf = async (server, id, attribute) =>
  (await server.api(`/api/blocks/${id}/facts`)).facts.find((f) => f.attribute === attribute && f.source === 'user')?.value;
const tasks = async (server) => {
  await setFact(server, 'T1', 'tasks/task', true);
  await setFact(server, 'T2', 'tasks/task', true);
};

test('the table edits a task\'s status and due date in place; both survive a reload', async () => {
  await withViews('#/lens/type:tasks%2FTask', async ({ server, page }) => {
    const table = page.locator('.table-page');
    await table.getByRole('heading', { name: /Task/ }).waitFor();
    const row = table.locator('tr[data-row="T2"]');
    await row.getByRole('button', { name: 'Pack the tent', exact: true }).waitFor();
    await row.getByRole('combobox', { name: 'Status' }).selectOption('doing');
    await eventually(async () => assert.equal(await factOf(server, 'T2', 'core/status'), 'doing'));

    await row.getByRole('button', { name: 'Set due' }).click();
    await row.getByLabel('Due').fill('2026-05-14');
    await eventually(async () => assert.equal(await factOf(server, 'T2', 'core/due'), '2026-05-14'));

    await page.reload();
    const again = page.locator('.table-page tr[data-row="T2"]');
    await eventually(async () => assert.equal(await again.getByRole('combobox', { name: 'Status' }).inputValue(), 'doing'));
    await again.getByRole('button', { name: /^May 14/ }).waitFor();
  }, tasks);
});

test('a view that cannot run shows its error with "Try again" on the view page', async () => {
  await withViews('#/lens/type:reading%2FBook', async ({ page }) => {
    const alert = page.getByRole('alert');
    await alert.getByText('no type reading/Book here: its plugin may be off or removed').waitFor();
    await alert.getByRole('button', { name: 'Try again' }).waitFor();
    assert.match(page.url(), /#\/lens\/type:reading%2FBook$/);
  });
});

test('Gather "trip", save: the gathered page appears in the sidebar and on the server; Delete removes it', async () => {
  await withViews('#/gather', async ({ server, page }) => {
    const nav = page.getByRole('navigation', { name: 'Navigation' });
    // One item of the sidebar is current at a time: the entry that holds the page.
    const current = async () => nav.locator('[aria-current="page"]').allInnerTexts();
    await eventually(async () => assert.deepEqual(await current(), ['Gather']));
    await page.getByRole('textbox', { name: 'Gather notes about' }).fill('trip');
    await page.keyboard.press('Enter');
    const gathered = page.locator('.gathered');
    await gathered.getByRole('heading', { name: '“trip”' }).waitFor();
    await gathered.getByText('1 paragraph from 1 note', { exact: true }).waitFor();
    await gathered.locator('article.gp-item[data-block="P1"]').getByText('Plan the trip to the coast').waitFor();
    // While it gathers, Gather is the current entry of the sidebar.
    assert.deepEqual(await current(), ['Gather']);

    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await nav.getByRole('button', { name: 'trip', exact: true }).waitFor();
    await eventually(async () => assert.deepEqual((await server.api('/api/views')).map((v) => [v.intent, v.count]), [['trip', 1]]));
    assert.match(page.url(), /#\/view\//);
    await eventually(async () => assert.deepEqual(await current(), ['trip']));
    // The views list is the current item on its own page.
    await nav.getByRole('button', { name: 'Views', exact: true }).click();
    await eventually(async () => assert.deepEqual(await current(), ['Views']));
    await nav.getByRole('button', { name: 'trip', exact: true }).click();

    await page.reload();
    await page.locator('.gathered article.gp-item[data-block="P1"]').waitFor();
    await page.getByRole('button', { name: 'More', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('heading', { name: 'Gather' }).waitFor();
    await eventually(async () => assert.deepEqual(await server.api('/api/views'), []));
    await eventually(async () => assert.equal(await nav.getByRole('button', { name: 'trip', exact: true }).count(), 0));
  });
});

test("Gather's own page says what it does; turned off there, the Gather page names the space and turns it on again", async () => {
  await withViews('#/plugins/space', async ({ server, page }) => {
    const on = page.locator('section', { has: page.getByRole('heading', { name: 'On in Notes', exact: true }) });
    await on.getByRole('link', { name: /^Gather/ }).click();
    await page.getByText('Picks and places your own paragraphs into views you can name, save and pin. It never writes a word.', { exact: true }).waitFor();
    await page.getByText('Every note in Notes', { exact: true }).waitFor();
    await page.getByText('Gather notes about…', { exact: true }).waitFor();

    await page.getByRole('switch', { name: 'Gather in Notes' }).click();
    await page.getByText('Gather turned off', { exact: true }).waitFor();
    await eventually(async () => assert.deepEqual((await server.api('/api/plugins')).states['core.gather'], { enabled: false }));
    await page.goto(`${site.url}#/gather`);
    await page.getByText('Gather is off in Notes', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Turn on' }).click();
    await page.getByRole('switch', { name: 'Gather in Notes' }).click();
    await page.getByText('Gather turned on', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Open Gather' }).click();
    await page.getByRole('textbox', { name: 'Gather notes about' }).waitFor();
    assert.equal((await server.api('/api/plugins')).states['core.gather'], undefined);
  });
});

/** Drags with the mouse from the middle of one element to the middle of another, in steps, as a person does. */
async function dragCard(page, from, to, { below = false } = {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + 12);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 10, a.y + 20, { steps: 3 });
  const y = below ? b.y + b.height - 6 : b.y + 10;
  await page.mouse.move(b.x + b.width / 2, y, { steps: 8 });
  await page.waitForFunction(() => document.documentElement.dataset.dragging === 'card');
  await page.mouse.up();
}

const column = (page, value) => page.locator(`.board-column[data-column="${value}"]`);
const cardsIn = async (page, value) => column(page, value).locator('[data-card]').evaluateAll((els) => els.map((e) => e.dataset.card));

test('the board moves a card between columns by dragging and by its menu; the server keeps it across a reload', async () => {
  await withViews('#/lens/tasks.board', async ({ server, page }) => {
    await column(page, 'todo').locator('[data-card="T2"]').waitFor();
    assert.deepEqual(await cardsIn(page, 'todo'), ['T1', 'T2']);

    await dragCard(page, column(page, 'todo').locator('[data-card="T1"]'), column(page, 'done').locator('.board-cards'), { below: true });
    await column(page, 'done').locator('[data-card="T1"]').waitFor();
    await eventually(async () => assert.equal(await factOf(server, 'T1', 'core/status'), 'done'));

    await page.getByRole('button', { name: 'Pack the tent actions' }).click();
    await page.getByRole('menu', { name: 'Card actions' }).getByRole('menuitem', { name: 'Move to Doing' }).click();
    await eventually(async () => assert.equal(await factOf(server, 'T2', 'core/status'), 'doing'));

    await page.reload();
    await column(page, 'done').locator('[data-card="T1"]').waitFor();
    assert.deepEqual([await cardsIn(page, 'todo'), await cardsIn(page, 'doing'), await cardsIn(page, 'done')], [[], ['T2'], ['T1']]);
  }, tasks);
});

test('dragging a calendar item to another day changes its date fact; it stays there after a reload', async () => {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const month = `${now.getFullYear()}-${pad(now.getMonth() + 1)}`;
  await withViews('#/lens/core.calendar', async ({ server, page }) => {
    const item = page.locator(`.cal-day[data-day="${month}-10"] [data-item="T1"]`);
    await item.waitFor();
    await item.dragTo(page.locator(`.cal-day[data-day="${month}-20"]`));
    await eventually(async () => assert.equal(await factOf(server, 'T1', 'core/due'), `${month}-20`));
    await page.reload();
    await page.locator(`.cal-day[data-day="${month}-20"] [data-item="T1"]`).getByText('Book the ferry').waitFor();
  }, async (server) => setFact(server, 'T1', 'core/due', `${month}-10`));
});

test('"Make a task" on a line gives a board card that can be dragged to done', async () => {
  await withViews('#/b/N1', async ({ server, page }) => {
    const line = page.locator('.line[data-block="P1"]');
    await line.waitFor();
    await line.hover();
    await line.locator('.tray-line').getByRole('button', { name: 'Make a task' }).click();
    await page.getByText('Added to Tasks').waitFor();
    await eventually(async () => assert.equal((await server.api('/api/blocks/P1/facts')).facts.find((f) => f.attribute === 'tasks/task')?.value, true));

    await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Tasks', exact: true }).click();
    const card = column(page, 'todo').locator('[data-card="P1"]');
    await card.waitFor();
    await dragCard(page, card, column(page, 'done').locator('.board-cards'), { below: true });
    await column(page, 'done').locator('[data-card="P1"]').waitFor();
    await eventually(async () => assert.equal(await factOf(server, 'P1', 'core/status'), 'done'));

    // The card's details offer "Move to" the other columns.
    await page.getByRole('button', { name: 'Plan the trip to the coast', exact: true }).click();
    const pane = page.getByRole('complementary', { name: 'Details' });
    await pane.getByRole('button', { name: 'Move to' }).click();
    await page.getByRole('menu', { name: 'Move to' }).getByRole('menuitem', { name: 'Doing' }).click();
    await column(page, 'doing').locator('[data-card="P1"]').waitFor();
    await eventually(async () => assert.equal(await factOf(server, 'P1', 'core/status'), 'doing'));
  });
});

test('the palette offers views by name and gathering notes about what was typed', async () => {
  await withViews('#/', async ({ page }) => {
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.keyboard.press('Control+k');
    const results = page.getByRole('listbox', { name: 'Results' });
    await page.getByRole('combobox', { name: 'Search' }).fill('tasks');
    await results.getByRole('option', { name: /^Tasks/ }).waitFor();
    await page.getByRole('combobox', { name: 'Search' }).fill('trip');
    await results.getByRole('option', { name: /Gather notes about “trip”/ }).click();
    await page.locator('.gathered').getByRole('heading', { name: '“trip”' }).waitFor();
    await page.locator('.gathered article.gp-item[data-block="P1"]').waitFor();
  });
});

/** The local date `days` from now, as the page computes it. */
const localDay = (page, days) =>
  page.evaluate((n) => {
    const d = new Date();
    const at = new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
    return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, '0')}-${String(at.getDate()).padStart(2, '0')}`;
  }, days);

test('a flashcard review shows the due card, grades it "Good" and schedules its next review on the server', async () => {
  const cards = async (server) => {
    await setFact(server, 'T1', 'cards/card', true);
    await setFact(server, 'T1', 'cards/front', 'When does the ferry go?');
    await setFact(server, 'T2', 'cards/card', true);
    await setFact(server, 'T2', 'cards/due', '2999-01-01');
  };
  await withViews('#/lens/cards.review', async ({ server, page }) => {
    await page.getByRole('heading', { name: 'Review' }).waitFor();
    await page.getByText('1 due today · 2 cards', { exact: true }).waitFor();
    await page.getByText('When does the ferry go?', { exact: true }).waitFor();
    await page.getByText('new', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Show answer' }).click();
    const good = page.getByRole('button', { name: 'Good 1d' });
    assert.equal(await good.getAttribute('title'), 'Recalled it (next in 1 d)');
    assert.deepEqual(await page.locator('.review-grades button').allTextContents(), ['Again 1d', 'Hard 1d', 'Good 1d', 'Easy 4d']);
    await good.click();

    const tomorrow = await localDay(page, 1);
    await eventually(async () => {
      assert.equal(await factOf(server, 'T1', 'cards/interval'), 1);
      assert.equal(await factOf(server, 'T1', 'cards/due'), tomorrow);
      assert.equal(await factOf(server, 'T1', 'cards/reviews'), 1);
      assert.equal(await factOf(server, 'T1', 'cards/ease'), 2.5);
    });
    await page.getByText('Nothing due', { exact: true }).waitFor();
    await page.getByText("You're through today's cards.", { exact: true }).waitFor();
    await page.getByText('0 due today · 2 cards', { exact: true }).waitFor();
  }, cards);
});
