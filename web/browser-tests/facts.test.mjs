// Facts, details, things, history, the actions tray, the save status and coach marks in headless chromium against
// the real stand-in notes server (in its test mode, whose fixture lists a plugin the way the plugins' listing will).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, startNotesServer, openApp, eventually, serverHas, withNotesApp, enrol } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const create = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });
const NOTE = [create('N1', null, 'Reading'), create('P1', 'N1', 'Middlemarch by George Eliot'), create('P2', 'N1', 'Bleak House', 'a1')];

/** A plugin as the listing shows it: its attributes, its tag settings and its paragraph buttons. */
const SHELF = {
  id: 'test.shelf',
  name: 'Shelf',
  attributes: [
    { ident: 'shelf/on', valueType: 'ref', cardinality: 'one', label: 'On shelf', display: '{label}' },
    { ident: 'shelf/read', valueType: 'bool', label: 'Read', display: '{label}' },
    { ident: 'shelf/stars', valueType: 'number', label: 'Stars', display: '{value} stars' },
    { ident: 'shelf/lent', valueType: 'bool', label: 'Lent' },
  ],
  ui: {
    blockTags: [{ fact: 'shelf/read', label: 'Read', icon: 'check', show: 'tag' }],
    blockActions: [
      { id: 'favourite', label: 'Favourite', icon: 'star', set: { fact: 'shelf/on', value: 'E_FAV' } },
      { id: 'read', label: 'Mark read', icon: 'bookmark', activeLabel: 'Read', activeIcon: 'bookmark-check', set: { fact: 'shelf/read', toggle: true } },
      { id: 'lend', label: 'Lend', icon: 'heart', set: { fact: 'shelf/lent', toggle: true } },
      { id: 'later', label: 'Later', set: { fact: 'shelf/lent', value: false } },
    ],
  },
};

const lineOf = (page, id) => page.locator(`.line[data-block="${id}"]`);
const details = (page) => page.getByRole('complementary', { name: 'Details' });
const factsOf = async (server, id) => (await server.api(`/api/blocks/${id}/facts`)).facts;

const withShelf = (fn) =>
  withNotesApp(
    chrome.browser,
    `${site.url}#/b/N1`,
    async ({ server, page }) => {
      await server.fixture({ plugins: [SHELF], entities: [{ id: 'E_FAV', kind: 'shelf', label: 'Favourites' }] });
      await page.reload();
      // The app's own line (in #root), not the first screen's copy painted before the app has started: the app's
      // event stream must be open before the tests change facts on the server.
      await page.locator('#root .line[data-block="P1"]').waitFor();
      await fn({ server, page });
    },
    { ops: NOTE, online: true, testMode: true },
  );

test('Mod+. on a paragraph shows who wrote it; a fact set from the pane tags the line, survives a reload and shows on its thing\'s page', async () => {
  await withShelf(async ({ server, page }) => {
    await lineOf(page, 'P1').locator('.line-text').click();
    await page.locator('textarea.editor').waitFor();
    await page.keyboard.press('Control+Period');
    const pane = details(page);
    await pane.getByText(/^Written .+ by you$/).waitFor();
    assert.equal(await pane.locator('.detail-quote').textContent(), 'Middlemarch by George Eliot');
    await pane.getByText('Nothing known yet').waitFor();

    await pane.getByRole('group', { name: 'Actions for this paragraph' }).getByRole('button', { name: 'Favourite' }).click();
    const tag = lineOf(page, 'P1').locator('.fact-tag');
    await tag.waitFor();
    assert.equal(await tag.textContent(), 'On shelf');
    assert.match(await tag.getAttribute('title'), /^On shelf · You$/);
    await eventually(async () =>
      assert.deepEqual((await factsOf(server, 'P1')).map((f) => [f.attribute, f.ref, f.source]), [['shelf/on', 'E_FAV', 'plugin:test.shelf']]),
    );

    await page.reload();
    await lineOf(page, 'P1').locator('.fact-tag', { hasText: 'On shelf' }).waitFor();
    // The tag opens the details of its paragraph.
    await lineOf(page, 'P1').locator('.fact-tag').click();
    await details(page).locator('.detail-quote', { hasText: 'Middlemarch' }).waitFor();

    await page.goto(`${site.url}#/e/E_FAV`);
    await page.getByRole('heading', { name: /Favourites/ }).waitFor();
    const mentioned = page.locator('.ui-list-section', { hasText: 'Mentioned in' });
    await mentioned.getByRole('button', { name: 'Middlemarch by George Eliot' }).click();
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/N1'));
  });
});

test('a thing merged into another of its kind: its notes are mentioned by the other, and its page says where it went', async () => {
  await withShelf(async ({ server, page }) => {
    await server.fixture({
      entities: [{ id: 'E_TOP', kind: 'shelf', label: 'Top picks' }],
      facts: [{ entity: 'P1', attribute: 'shelf/on', value: 'E_FAV', ref: 'E_FAV', source: 'user' }],
    });
    await page.goto(`${site.url}#/e/E_FAV`);
    await page.getByRole('heading', { name: /Favourites/ }).waitFor();
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menu', { name: 'Item actions' }).getByRole('menuitem', { name: 'Merge into…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Merge “Favourites” into…' });
    const merge = dialog.getByRole('button', { name: 'Merge' });
    await dialog.getByRole('combobox', { name: 'Choose a shelf' }).waitFor();
    assert.equal(await merge.isDisabled(), true);
    await dialog.getByRole('combobox', { name: 'Choose a shelf' }).selectOption({ label: 'Top picks' });
    await merge.click();

    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/e/E_TOP'));
    await page.getByRole('heading', { name: /Top picks/ }).waitFor();
    await page.locator('.ui-list-section', { hasText: 'Mentioned in' }).getByRole('button', { name: 'Middlemarch by George Eliot' }).waitFor();
    assert.equal((await server.api('/api/entities/E_FAV')).mergedInto, 'E_TOP');
    assert.deepEqual((await factsOf(server, 'P1')).map((f) => f.ref), ['E_TOP']);

    await page.goto(`${site.url}#/e/E_FAV`);
    await page.getByText('Merged into another shelf').waitFor();
    assert.equal(await page.getByRole('button', { name: 'More' }).count(), 0, 'a merged thing offers no item actions');
    await page.getByRole('button', { name: 'Open it' }).click();
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/e/E_TOP'));
  });
});

test('the fact rows: the person changes a number and clears what they set; found facts show how sure and who found them', async () => {
  await withShelf(async ({ server, page }) => {
    await server.fixture({
      facts: [
        { entity: 'P2', attribute: 'shelf/stars', value: 3, source: 'computation:shelf.rate@1', confidence: 0.74, anchor: { start: 0, end: 5, quote: 'Bleak' } },
        { entity: 'P2', attribute: 'shelf/read', value: true, source: 'user' },
      ],
    });
    await lineOf(page, 'P2').locator('.fact-tag', { hasText: '3 stars' }).click();
    const pane = details(page);
    const stars = pane.locator('.detail-fact', { hasText: 'Stars' });
    await stars.waitFor();
    assert.match(await stars.getAttribute('class'), /\bfound\b/);
    await stars.getByText('74% sure').waitFor();
    await stars.getByText('Tovrin · from “Bleak”').waitFor();

    await stars.getByRole('button', { name: /Stars/ }).click();
    await stars.getByRole('button', { name: 'Not this…' }).click();
    const field = stars.getByRole('spinbutton', { name: 'Your Stars' });
    await field.fill('5');
    await stars.getByRole('button', { name: 'Set' }).click();
    await page.getByText('Changed').waitFor();
    await eventually(async () => {
      const facts = await factsOf(server, 'P2');
      assert.deepEqual(facts.filter((f) => f.attribute === 'shelf/stars').map((f) => [f.value, f.source]), [[5, 'user']]);
    });
    await pane.getByText(/^Stars: was 3 · Tovrin · replaced just now$/).waitFor();
    await lineOf(page, 'P2').locator('.fact-tag', { hasText: '5 stars' }).waitFor();

    const read = pane.locator('.detail-fact', { hasText: 'Read' });
    await read.getByRole('button', { name: /Read/ }).click();
    await read.getByRole('button', { name: 'Clear mine' }).click();
    await page.getByText('Cleared what you set').waitFor();
    await eventually(async () => assert.ok(!(await factsOf(server, 'P2')).some((f) => f.attribute === 'shelf/read')));
  });
});

test('the actions tray: three of a plugin\'s buttons on the line, all of them in the paragraph menu, a toggle that follows the facts', async () => {
  await withShelf(async ({ server, page }) => {
    const line = lineOf(page, 'P2');
    await line.hover();
    const tray = line.locator('.tray-line');
    await tray.getByRole('button', { name: 'Favourite' }).waitFor();
    assert.deepEqual(await tray.getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label') ?? e.textContent)), [
      'Favourite',
      'Mark read',
      'Lend',
    ]);

    await line.getByRole('button', { name: 'More' }).click();
    const menu = page.getByRole('menu', { name: 'Paragraph actions' });
    for (const name of ['Favourite', 'Mark read', 'Lend', 'Later']) await menu.getByRole('menuitem', { name: new RegExp(name) }).waitFor();
    await page.keyboard.press('Escape');

    // The toggle turns on, shows its active label, and turns off again; the server follows each press.
    await line.hover();
    await tray.getByRole('button', { name: 'Mark read' }).click();
    const active = tray.getByRole('button', { name: 'Read', exact: true });
    await active.waitFor();
    assert.equal(await active.getAttribute('aria-pressed'), 'true');
    await eventually(async () => assert.ok((await factsOf(server, 'P2')).some((f) => f.attribute === 'shelf/read' && f.value === true)));
    await line.locator('.fact-tag', { hasText: 'Read' }).waitFor();
    await active.click();
    await tray.getByRole('button', { name: 'Mark read' }).waitFor();
    await eventually(async () => assert.ok(!(await factsOf(server, 'P2')).some((f) => f.attribute === 'shelf/read')));
    // The button turns back at once (it is optimistic); the tag goes once the page has the server's facts again.
    await line.locator('.fact-tag').waitFor({ state: 'detached' });
    await tray.getByRole('button', { name: 'Mark read' }).waitFor();
  });
});

/** A plugin whose type has things (not paragraphs) as its members: the authors its notes mention. */
const AUTHORS = {
  id: 'test.authors',
  name: 'Authors',
  attributes: [
    { ident: 'authors/author', valueType: 'bool', label: 'Author' },
    { ident: 'authors/by', valueType: 'ref', label: 'Written by', display: '{label}: {value}' },
    { ident: 'authors/born', valueType: 'number', label: 'Born', display: 'born {value}' },
  ],
  types: [{ id: 'authors/Author', label: 'Author', where: { fact: 'authors/author', is: true }, fields: { name: { text: 'firstLine', label: 'Name' }, born: { fact: 'authors/born' } } }],
};

test('a view row that is a thing shows the thing in the details pane, without tabs, and leads to its page and its note', async () => {
  await withNotesApp(
    chrome.browser,
    `${site.url}#/b/N1`,
    async ({ server, page }) => {
      await server.fixture({
        plugins: [AUTHORS],
        entities: [{ id: 'E_ELIOT', kind: 'person', label: 'George Eliot' }],
        facts: [
          { entity: 'E_ELIOT', attribute: 'authors/author', value: true, source: 'user' },
          { entity: 'E_ELIOT', attribute: 'authors/born', value: 1819, source: 'user' },
          { entity: 'P1', attribute: 'authors/by', value: 'E_ELIOT', ref: 'E_ELIOT', source: 'user' },
        ],
      });
      await page.goto(`${site.url}#/lens/${encodeURIComponent('type:authors/Author')}`);
      await page.reload();
      await page.getByRole('button', { name: 'George Eliot', exact: true }).click();
      const pane = details(page);
      await pane.locator('.detail-quote', { hasText: 'George Eliot' }).waitFor();
      assert.equal(await pane.locator('.detail-kind-line').textContent(), 'person');
      assert.equal(await pane.getByRole('tab').count(), 0, 'no Facts and History tabs for a thing');
      // Its facts list: what is known about the thing itself.
      assert.match(await pane.locator('.detail-fact', { hasText: 'Born' }).textContent(), /1819/);
      // The note that mentions it, then the thing's own page.
      await pane.getByRole('button', { name: 'Open note' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/N1'));
      await page.goBack();
      await page.getByRole('button', { name: 'George Eliot', exact: true }).click();
      await details(page).getByRole('button', { name: 'Open page' }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/e/E_ELIOT'));
      await page.getByRole('heading', { name: /George Eliot/ }).waitFor();
    },
    { ops: NOTE, online: true, testMode: true },
  );
});

/** A plugin that runs in Tovrin Compute, with one open request from its button on P1. */
const harbour = (since) => ({
  id: 'test.harbour',
  name: 'Harbour',
  runner: { here: false, line: 'Runs in Tovrin Compute' },
  ui: {
    blockActions: [{ id: 'tides', label: 'Check tides', icon: 'clock', set: { fact: 'harbour/checked' }, run: 'tides' }],
    asks: [{ id: 'ask-1', action: 'tides', key: 'P1', done: null, since }],
  },
});

test('a button waiting on a cloud job says how the job stands, and leads to its approval or to the job', async () => {
  await withNotesApp(
    chrome.browser,
    `${site.url}#/b/N1`,
    async ({ server, page }) => {
      await enrol(server, 'ada@example.com');
      const compute = (body) => server.api('/api/test/compute', { method: 'POST', body: JSON.stringify(body) });
      const asked = await compute({ action: 'request', kind: 'plugins', why: 'Check the tides', ask: 'ask-1', plugins: [{ id: 'test.harbour' }] });
      await server.fixture({ plugins: [harbour(Date.now())] });
      await page.reload();
      const line = lineOf(page, 'P1');
      await line.waitFor();
      await line.hover();
      // The job waits for the person: the button says so and opens the Needs-you panel on its approval.
      const needs = line.getByRole('button', { name: 'Check tides, needs your approval', exact: true });
      await needs.click({ timeout: 30_000 });
      await page.getByRole('article', { name: 'Harbour: Check the tides' }).waitFor();
      await page.keyboard.press('Escape');

      // The job failed: the button gives the standing and its reason, in the pane too, and opens the job's page.
      await compute({ action: 'advance', job: asked.job, state: 'failed', error: 'lease-lost' });
      await line.hover();
      const failed = line.getByRole('button', { name: 'Check tides, failed: The container went silent', exact: true });
      await failed.waitFor({ timeout: 30_000 });
      await line.locator('.line-text').click();
      await page.keyboard.press('Control+Period');
      const tray = details(page).getByRole('group', { name: 'Actions for this paragraph' });
      await tray.getByRole('button', { name: 'Check tides: failed: The container went silent', exact: true }).click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/settings/jobs/${asked.job}`));

      // Done: the request is simply waiting for the plugin to finish.
      await compute({ action: 'advance', job: asked.job, state: 'done' });
      await page.goto(`${site.url}#/b/N1`);
      await line.hover();
      const waiting = line.getByRole('button', { name: 'Check tides, waiting', exact: true });
      await waiting.waitFor({ timeout: 30_000 });
      assert.equal(await waiting.isDisabled(), true);
    },
    { ops: NOTE, online: true, testMode: true },
  );
});

test('a paragraph\'s history shows the word diff of its versions, and Restore brings the older text back on the server', async () => {
  await withNotesApp(
    chrome.browser,
    `${site.url}#/`,
    async ({ server, page }) => {
      // Edits more than a minute apart are versions of their own: the server's clock is moved on between them.
      await server.fixture({ advance_clock_ms: 120_000 });
      await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: 'P1', text: 'The slow brown fox' }] }) });
      await page.goto(`${site.url}#/b/N1`);
      const line = lineOf(page, 'P1');
      await line.hover();
      await line.locator('.line-stamp').click();
      const pane = details(page);
      await pane.getByRole('tab', { name: 'History', selected: true }).waitFor();
      await pane.getByText('2 versions · 0 other changes').waitFor();
      const newest = pane.locator('.ver').first();
      assert.deepEqual(await newest.locator('ins.ins').allTextContents(), ['slow', 'brown ']);
      assert.deepEqual(await newest.locator('del.del').allTextContents(), ['quick']);
      assert.equal(await newest.locator('.hist-diff').textContent(), 'The quickslow brown fox');
      // On screen the replaced word and its replacement stand apart, as the words around them do.
      const gaps = await newest.locator('.hist-diff').evaluate((diff) => {
        const box = (el) => el.getBoundingClientRect();
        const [del] = diff.querySelectorAll('del.del');
        const [slow, brown] = diff.querySelectorAll('ins.ins');
        return { replaced: box(slow).left - box(del).right, kept: box(brown).left - box(slow).right };
      });
      assert.ok(gaps.replaced >= 3, `"quick" and "slow" are ${gaps.replaced} px apart`);
      assert.ok(gaps.kept >= 3, `"slow" and "brown" are ${gaps.kept} px apart`);
      await newest.getByText('current').waitFor();
      assert.equal(await newest.getByRole('button', { name: 'Restore' }).count(), 0);

      await pane.locator('.ver').nth(1).getByRole('button', { name: 'Restore' }).click();
      await serverHas(server, [{ text: 'Reading', children: [{ text: 'The quick fox', children: [] }] }]);
      await line.locator('.line-text', { hasText: 'The quick fox' }).waitFor();
      await pane.getByText('3 versions · 0 other changes').waitFor();
      assert.equal(await pane.locator('.ver').first().locator('.hist-kind').textContent(), 'Restored an earlier version');
    },
    { ops: [create('N1', null, 'Reading'), create('P1', 'N1', 'The quick fox')], online: true, testMode: true },
  );
});

test('a deleted note comes back from History\'s "Recently deleted", in the notes list and on the server', async () => {
  const ops = [create('N1', null, 'Trip'), create('K1', 'N1', 'pack'), create('K2', 'N1', 'book train', 'a1'), create('N2', null, 'Groceries', 'a1')];
  await withNotesApp(
    chrome.browser,
    `${site.url}#/b/N1`,
    async ({ server, page }) => {
      await lineOf(page, 'K1').waitFor();
      await page.getByRole('button', { name: 'More' }).first().click();
      await page.getByRole('menuitem', { name: 'Delete note' }).click();
      await page.getByRole('menuitem', { name: "Delete note and what's in it" }).click();
      await serverHas(server, [{ text: 'Groceries', children: [] }]);

      await page.goto(`${site.url}#/history`);
      const trash = page.locator('.ui-list-section', { hasText: 'Recently deleted' });
      const row = trash.getByRole('button', { name: 'Restore Trip' });
      await row.waitFor();
      await row.getByText('and 2 nested').waitFor();
      // The trash is for writing: the links filter hides it.
      await page.getByRole('group', { name: 'Show' }).getByRole('button', { name: 'Links' }).click();
      await page.getByText('Nothing here yet').waitFor();
      assert.equal(await trash.count(), 0);
      await page.getByRole('group', { name: 'Show' }).getByRole('button', { name: 'All' }).click();

      await row.click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/N1'));
      await serverHas(server, [
        { text: 'Trip', children: [{ text: 'pack', children: [] }, { text: 'book train', children: [] }] },
        { text: 'Groceries', children: [] },
      ]);
      await page.goto(`${site.url}#/`);
      await page.locator('.note-link', { hasText: 'Trip' }).waitFor();
    },
    { ops, online: true },
  );
});

test('the save status says edits are waiting while the server is away, and saved once it is back, with nothing lost', async () => {
  let server = await startNotesServer();
  const { base, token, port, dataDir } = server;
  const { context, page } = await openApp(chrome.browser, site.url, { base, token });
  try {
    const status = page.getByRole('status').filter({ has: page.locator('.save-status') }).or(page.locator('.save-status'));
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await page.keyboard.type('Packing list');
    await serverHas(server, [{ text: 'Packing list', children: [] }]);
    await page.locator('.save-status', { hasText: 'Saved' }).waitFor();
    assert.equal(await page.locator('.save-status').getAttribute('title'), 'Saved on this device');

    await server.stop();
    await page.keyboard.press('Enter');
    await page.keyboard.type('socks');
    await page.locator('.save-status.error', { hasText: 'Edits waiting to save' }).waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('.save-status').getAttribute('title'), 'Keep Tovrin open while it reconnects.');
    assert.equal(await status.first().count(), 1);

    server = await startNotesServer({ dataDir, token, port });
    await serverHas(server, [{ text: 'Packing list', children: [{ text: 'socks', children: [] }] }]);
    await page.locator('.save-status:not(.error)', { hasText: 'Saved' }).waitFor();
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
});

test('coach marks: the fact hint shows once, a key press dismisses it for good, and the search hint waits for the next visit', async () => {
  const notes = ['One', 'Two', 'Three', 'Four', 'Five'].map((t, i) => create(`N${i}`, null, t, `a${i}`));
  await withNotesApp(
    chrome.browser,
    `${site.url}#/b/N0`,
    async ({ server, page }) => {
      await server.api('/api/facts', { method: 'POST', body: JSON.stringify({ entity: 'C1', attribute: 'core/due', value: '2031-03-05' }) });
      await page.reload();
      const hint = page.locator('.coach-slot[data-slot="fact"]');
      await hint.getByText('Open a fact to see who said it').waitFor();
      assert.equal(await lineOf(page, 'C1').locator('.coach-slot').count(), 1);
      // One hint at a time: the search hint, also due with five notes, waits.
      assert.equal(await page.locator('.coach-slot').count(), 1);

      await page.keyboard.press('Shift');
      await hint.waitFor({ state: 'detached' });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tovrin.coach.v1')));
      assert.deepEqual(Object.keys(stored), ['first-fact']);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.coach-slot').count(), 0, 'no second hint in the same session');

      await page.reload();
      const search = page.locator('.coach-slot[data-slot="nav"]');
      await search.getByText('Search finds notes, views and settings').waitFor();
      assert.equal(await page.locator('.coach-slot[data-slot="fact"]').count(), 0);
      await search.getByRole('button', { name: 'Dismiss' }).click();
      await search.waitFor({ state: 'detached' });

      await page.reload();
      await lineOf(page, 'C1').locator('.fact-tag').waitFor();
      await page.waitForTimeout(500);
      assert.equal(await page.locator('.coach-slot').count(), 0);
      assert.deepEqual(Object.keys(await page.evaluate(() => JSON.parse(localStorage.getItem('tovrin.coach.v1')))).sort(), ['first-fact', 'search']);
    },
    { ops: [...notes, create('C1', 'N0', 'Hand in the essay')], online: true },
  );
});
