// The command palette and the search page, in headless chromium against the real stand-in notes server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, withNotesApp, createOp as create, resize } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

const NOTES = [
  create('01GARDEN000000000000000000', null, 'Garden plans'),
  create('01GARDENKID000000000000000', '01GARDEN000000000000000000', 'Tomatoes by the south wall?'),
  create('01GROCERY00000000000000000', null, 'Grocery list', 'a1'),
];
const withApp = (fn) => withNotesApp(chrome.browser, site.url, fn, { ops: NOTES, online: true });

/** The palette's dialog and its field, and a wait until the field has the focus. */
function paletteOf(page) {
  const palette = page.getByRole('dialog', { name: 'Search' });
  const field = palette.getByRole('combobox', { name: 'Search' });
  const focused = () => eventually(async () => assert.equal(await field.evaluate((el) => el === document.activeElement), true));
  return { palette, field, focused };
}

test('Ctrl+K opens the palette; a note found by its title opens with Enter', async () => {
  await withApp(async ({ server, page }) => {
    await page.keyboard.press('Control+K');
    const palette = page.getByRole('dialog', { name: 'Search' });
    const field = palette.getByRole('combobox', { name: 'Search' });
    await eventually(async () => assert.equal(await field.evaluate((el) => el === document.activeElement), true));
    await page.keyboard.type('garden pl');
    const results = palette.getByRole('listbox', { name: 'Results' });
    const row = results.getByRole('option', { name: /Garden plans/ });
    await row.waitFor();
    // The note is the first row and active; the query's words are highlighted in it.
    assert.equal(await results.getByRole('option').first().getAttribute('aria-selected'), 'true');
    assert.deepEqual(await row.locator('strong.search-hit').allTextContents(), ['Garden', 'pl']);
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/01GARDEN000000000000000000'));
    // The note's page shows its title line, as text or in its editor.
    const title = () =>
      page.evaluate(() => {
        const root = document.querySelector('.line-root');
        return root?.querySelector('textarea')?.value ?? root?.querySelector('.line-text')?.textContent ?? null;
      });
    await eventually(async () => assert.equal(await title(), 'Garden plans'));
    // The server found the same note for the same words.
    const answer = await server.api('/api/query?q=garden%20pl');
    assert.deepEqual(answer.items, [{ block_id: '01GARDEN000000000000000000' }]);

    // Arrows move the active row; Escape closes the palette.
    await page.keyboard.press('Control+K');
    await page.keyboard.type('note');
    const options = palette.getByRole('option');
    await eventually(async () => assert.ok((await options.count()) >= 2));
    await page.keyboard.press('ArrowDown');
    assert.equal(await options.nth(1).getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
  });
});

test('Ctrl+K at the start opens the palette before its search has arrived, and what was typed meanwhile is searched', async () => {
  // The palette's search is a script of its own: it is held back here until the person has typed.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked = false;
  const hold = (context) =>
    context.route(/\/assets\/Search-[^/]*\.js$/, async (route) => {
      asked = true;
      await held;
      await route.continue();
    });
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ page }) => {
      await page.keyboard.press('Control+K');
      const { palette, field, focused } = paletteOf(page);
      await focused();
      await page.keyboard.type('garden');
      await eventually(() => assert.equal(asked, true));
      assert.equal(await palette.getByRole('listbox').count(), 0);
      assert.equal(await field.inputValue(), 'garden');
      release();
      // The search takes over the typed words and the focus, finds the note, and the typing goes on in its field.
      await palette.getByRole('option', { name: /Garden plans/ }).waitFor();
      await focused();
      await page.keyboard.type(' pl');
      assert.equal(await field.inputValue(), 'garden pl');
      await eventually(async () => assert.equal(await palette.getByRole('option').first().getAttribute('aria-selected'), 'true'));
      await page.keyboard.press('Enter');
      await palette.waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/01GARDEN000000000000000000'));
    },
    { ops: NOTES, online: true, prepare: hold },
  );
});

test('a long list of results draws the rows near its view, and the arrows still reach and open the last one', async () => {
  const ops = Array.from({ length: 40 }, (_, i) =>
    create(`01HARBOUR${String(i).padStart(17, '0')}`, null, `Harbour walk ${String(i).padStart(2, '0')}`, `a${String(i).padStart(2, '0')}`),
  );
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ page }) => {
      await page.keyboard.press('Control+K');
      const { palette, field } = paletteOf(page);
      const results = palette.getByRole('listbox', { name: 'Results' });
      await page.keyboard.type('harbour');
      await eventually(async () => assert.equal(await palette.locator('.search-total').textContent(), '40'));
      const options = results.getByRole('option');
      await options.first().waitFor();
      // Only the rows near the list's view are in the page, and each tells its place among all the results.
      const drawn = await options.count();
      assert.ok(drawn < 40, `${drawn} rows drawn`);
      assert.equal(await options.first().getAttribute('aria-setsize'), '40');
      const shownInList = (el) => {
        const list = el.closest('[role="listbox"]').getBoundingClientRect();
        const row = el.getBoundingClientRect();
        return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
      };
      for (let i = 1; i < 40; i++) await page.keyboard.press('ArrowDown');
      const active = results.getByRole('option', { selected: true });
      assert.match(await active.textContent(), /Harbour walk 39/);
      assert.equal(await active.getAttribute('aria-posinset'), '40');
      assert.equal(await field.getAttribute('aria-activedescendant'), await active.getAttribute('id'));
      assert.equal(await active.evaluate(shownInList), true);
      // The first rows have left the page; ArrowUp walks back through drawn rows.
      assert.equal(await results.getByRole('option', { name: /Harbour walk 00/ }).count(), 0);
      await page.keyboard.press('ArrowUp');
      assert.match(await results.getByRole('option', { selected: true }).textContent(), /Harbour walk 38/);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await palette.waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/b/01HARBOUR00000000000000039'));
    },
    { ops, online: true },
  );
});

test('the palette opened again while it is still closing takes the typing, and Escape closes it', async () => {
  await withApp(async ({ page }) => {
    const { palette, field, focused } = paletteOf(page);
    await page.keyboard.press('Control+K');
    await focused();
    // Ctrl+K right after Escape lands while the closing palette is still on screen: the same dialog comes back.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+K');
    await focused();
    await page.keyboard.type('grocery');
    assert.equal(await field.inputValue(), 'grocery');
    await palette.getByRole('option', { name: /Grocery list/ }).waitFor();
    await page.keyboard.press('Escape');
    await palette.waitFor({ state: 'detached' });
  });
});

test('in a narrow window Ctrl+K goes to the search page, and Enter puts the query in the address', async () => {
  await withApp(async ({ page }) => {
    await resize(page, { width: 600, height: 800 });
    await page.keyboard.press('Control+K');
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/search'));
    const field = page.getByRole('combobox', { name: 'Search' });
    await eventually(async () => assert.equal(await field.evaluate((el) => el === document.activeElement), true));
    await page.keyboard.type('tomatoes');
    await page.getByRole('option', { name: /Tomatoes by the south wall/ }).waitFor();
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/search/tomatoes'));
    // Nested results name their note.
    assert.match(await page.getByRole('option', { name: /Tomatoes/ }).textContent(), /Garden plans/);
  });
});

// The search is a script of its own. Held back until the person has started typing into the stand-in field, it
// takes that field's place when it arrives, and the person types on at that very moment (told by the page when the
// field it had was taken away), on a slowed processor as on a busy machine.
for (const { surface, width, where } of [
  { surface: 'the palette', width: 1280, where: (page) => page.getByRole('dialog', { name: 'Search' }) },
  { surface: 'the search page of a narrow window', width: 600, where: (page) => page },
]) {
  test(`${surface}, opened at the start, keeps every key typed while its search arrives`, async () => {
    let released = false;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let replaced;
    const swapped = new Promise((resolve) => (replaced = resolve));
    const prepare = async (context) => {
      await context.route(/\/assets\/Search-[^/]*\.js$/, async (route) => {
        await held;
        await route.continue();
      });
      await context.exposeBinding('__searchFieldReplaced', () => released && replaced());
      await context.addInitScript(() => {
        new MutationObserver((changes) => {
          const holdsField = (n) => n instanceof Element && n.querySelector('input[type="search"]') !== null;
          if (changes.some((c) => [...c.removedNodes].some(holdsField))) window.__searchFieldReplaced();
        }).observe(document, { subtree: true, childList: true });
      });
    };
    const sent = [];
    await withNotesApp(
      chrome.browser,
      site.url,
      async ({ server, page }) => {
        page.on('request', (r) => sent.push(`${r.method()} ${new URL(r.url()).pathname}${new URL(r.url()).search}`));
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
        await resize(page, { width, height: 800 });
        const hash = await page.evaluate(() => location.hash);
        await page.keyboard.press('Control+K');
        const field = where(page).getByRole('combobox', { name: 'Search' });
        await eventually(async () => assert.equal(await field.evaluate((el) => el === document.activeElement), true));
        const opened = await page.evaluate(() => location.hash);
        assert.equal(opened, width < 700 ? '#/search' : hash);
        const words = 'tomatoes by the south wall';
        await page.keyboard.type('tomatoes');
        released = true;
        release();
        await swapped;
        await page.keyboard.type(words.slice('tomatoes'.length));
        // Every key reached the field, which keeps the focus, where the person opened it.
        assert.equal(await page.evaluate(() => location.hash), opened);
        assert.equal(await field.inputValue(), words);
        assert.equal(await field.evaluate((el) => el === document.activeElement), true);
        await where(page).getByRole('option', { name: /Tomatoes by the south wall/ }).waitFor();
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
        // The server was asked for the words, and no note was started by a key that missed the field.
        assert.ok(sent.includes(`GET /api/query?q=${encodeURIComponent(words)}`), sent.join('\n'));
        assert.deepEqual(sent.filter((s) => s.startsWith('POST /api/ops')), []);
        assert.equal((await server.api('/api/state')).blocks.length, NOTES.length);
      },
      { ops: NOTES, online: true, prepare },
    );
  });
}

test('the search page shows the filter chips and the filters the server could not use', async () => {
  await withApp(async ({ server, page }) => {
    await page.goto(`${site.url}#/search/${encodeURIComponent('by:me has:files')}`);
    const chips = page.getByLabel('Filters in this search');
    await eventually(async () => assert.deepEqual(await chips.locator('.search-chip').allTextContents(), ['by:me', 'has:files']));
    await page.getByText('No notes match “by:me has:files”').waitFor();

    // The filter menu adds a term to the query, the caret between its quotes.
    const field = page.getByRole('combobox', { name: 'Search' });
    await field.fill('');
    await page.getByRole('button', { name: 'Filters' }).click();
    await page.getByRole('menuitem', { name: /is:question/ }).click();
    assert.equal(await field.inputValue(), 'is:question');
    await page.getByRole('option', { name: /Tomatoes by the south wall/ }).waitFor();

    await field.fill('garden after:xyz');
    const invalid = page.locator('.search-invalid');
    await invalid.waitFor();
    const { filters } = await server.api(`/api/query?q=${encodeURIComponent('garden after:xyz')}`);
    assert.equal(await invalid.textContent(), `after:xyz · ${filters[0].note}`);
    assert.equal(await page.getByRole('option', { name: /Garden plans/ }).count(), 0);
  });
});

test('the palette lists things the server knows, and opens the account flows, the space setup and the tour', async () => {
  await withNotesApp(
    chrome.browser,
    site.url,
    async ({ server, page }) => {
      await server.fixture({
        entities: [
          { id: 'E_ZOLA', kind: 'person', label: 'Émile Zola' },
          { id: 'E_GERMINAL', kind: 'work', label: 'Germinal by Zola' },
          { id: 'E_ZOLA_IDEA', kind: 'concept', label: 'Zola studies' },
        ],
      });
      const palette = page.getByRole('dialog', { name: 'Search' });
      await page.keyboard.press('Control+K');
      await page.keyboard.type('zola');
      const results = palette.getByRole('listbox', { name: 'Results' });
      // Things show under their own header with their kind; a concept is not a thing here.
      const zola = results.getByRole('option', { name: /Émile Zola/ });
      await zola.waitFor();
      assert.match(await zola.textContent(), /person/);
      assert.ok((await results.getByRole('option', { name: /Germinal by Zola/ }).textContent()).includes('work'), 'the thing\'s kind shows');
      assert.equal(await results.getByText('Things', { exact: true }).count(), 1);
      assert.equal(await results.getByRole('option', { name: /Zola studies/ }).count(), 0);
      const found = (await server.api('/api/entities/search?q=zola')).map((t) => t.id);
      assert.deepEqual(found, ['E_ZOLA_IDEA', 'E_ZOLA', 'E_GERMINAL']);
      // Choosing one opens its page, with the server's label.
      await zola.click();
      await palette.waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/e/E_ZOLA'));
      await page.getByRole('heading', { name: /Émile Zola/ }).waitFor();

      // The account flows, the space setup and the tour open from the palette, each at its start.
      const spaces = (await server.api('/api/spaces')).spaces.length;
      const flows = [
        ['Set up this device', 'Set up this device', null],
        ['Add a device', 'Add a device', null],
        ['New space', 'New space', (flow) => flow.getByLabel('Name')],
        ['Take the tour', 'Tour', (flow) => flow.getByRole('group', { name: 'Practice · not saved' })],
      ];
      const field = palette.getByRole('combobox', { name: 'Search' });
      for (const [name, dialog, start] of flows) {
        await page.keyboard.press('Control+K');
        // The field takes the focus as the palette opens; keys typed before that would go to the page.
        await eventually(async () => assert.equal(await field.evaluate((el) => el === document.activeElement), true));
        await page.keyboard.type(name.toLowerCase());
        assert.equal(await field.inputValue(), name.toLowerCase());
        const item = results.getByRole('option', { name: new RegExp(`^${name}`) });
        await item.waitFor();
        await eventually(async () => assert.equal(await item.getAttribute('aria-selected'), 'true'));
        await page.keyboard.press('Enter');
        await palette.waitFor({ state: 'detached' });
        const flow = page.getByRole('dialog', { name: dialog, exact: true });
        await flow.waitFor();
        if (start) await start(flow).waitFor();
        await page.keyboard.press('Escape');
        await flow.waitFor({ state: 'detached' });
      }
      // Leaving the space setup at its start makes no space.
      assert.equal((await server.api('/api/spaces')).spaces.length, spaces);
    },
    { online: true, testMode: true },
  );
});

test("the palette offers the selected line's buttons, the open space's places, and the types only in developer mode", async () => {
  const prepare = (context) => context.addInitScript(() => { window.__TOVRIN_TEST__ = { builtIns: true }; });
  await withNotesApp(chrome.browser, `${site.url}#/b/01GARDEN000000000000000000`, async ({ server, page }) => {
    const palette = page.getByRole('dialog', { name: 'Search' });
    const option = (name) => palette.getByRole('option', { name });
    const open = async (query) => {
      await page.keyboard.press('Control+K');
      // The palette may open on the last query; the person types over it.
      await palette.getByRole('combobox', { name: 'Search' }).fill(query);
    };

    // A plugin declares plants: the paragraphs made tasks.
    const plant = { id: 'garden/Plant', label: 'Plant', where: { fact: 'tasks/task', is: true }, fields: { name: { text: 'firstLine', label: 'Name' } } };
    await server.fixture({ plugins: [{ id: 'test.garden', name: 'Garden', types: [plant] }] });

    // A line whose tray offers "Make a task": its button leads the empty palette, and runs from there.
    const kid = '01GARDENKID000000000000000';
    await page.locator(`.line[data-block="${kid}"] .line-text`).click();
    await open('');
    const group = palette.locator('.search-group', { hasText: 'For this paragraph' });
    await group.waitFor();
    await option(/^Make a task/).click();
    await palette.waitFor({ state: 'detached' });
    await eventually(async () => {
      const facts = (await server.api(`/api/blocks/${kid}/facts`)).facts;
      assert.ok(facts.some((f) => f.attribute === 'tasks/task' && f.value === true));
    });

    // The open space's settings, where its AI runs and its plugins; no developer tools while they are off.
    const space = (await server.api('/api/spaces')).current;
    await open('where ai');
    await option(/^Where AI runs/).click();
    await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/settings/space/${space}/ai`));
    await open('developer');
    await option(/^Gather notes about “developer”/).waitFor();
    assert.equal(await option(/^Developer/).count(), 0);
    await page.keyboard.press('Escape');

    // In developer mode a type opens as the table of its instances.
    await page.evaluate(() => localStorage.setItem('tovrin.developer', 'on'));
    await page.reload();
    await page.locator('.save-status[data-offline="no"]').waitFor();
    await open('developer');
    await option(/^Developer/).waitFor();
    await page.keyboard.press('Escape');
    await open('garden/Plant');
    await option(/^Plant\s*garden\/Plant/).click();
    await eventually(async () => assert.equal(await page.evaluate(() => decodeURIComponent(location.hash)), '#/lens/type:garden/Plant'));
    await page.getByText('Tomatoes by the south wall?').first().waitFor();
    assert.equal(await page.getByText(/no view type/).count(), 0);
  }, { ops: NOTES, online: true, prepare, testMode: true });
});

test('the palette lists a built-in plugin only while the built-in test switch is on', async () => {
  const listed = { plugins: [{ id: 'core.tasks', name: 'Tasks', source: 'builtin', enabled: true }, { id: 'test.taskboard', name: 'Task board', enabled: true }] };
  for (const builtIns of [false, true]) {
    const prepare = (context) => context.addInitScript((on) => { window.__TOVRIN_TEST__ = { builtIns: on }; }, builtIns);
    await withNotesApp(chrome.browser, site.url, async ({ server, page }) => {
      await server.fixture(listed);
      await page.reload();
      await page.locator('.save-status[data-offline="no"]').waitFor();
      await page.keyboard.press('Control+K');
      const palette = page.getByRole('dialog', { name: 'Search' });
      await palette.getByRole('combobox', { name: 'Search' }).fill('task');
      await palette.getByRole('option', { name: /^Task board/ }).waitFor();
      // The plugin rows read the name and "On" or "Off" (a view of the same name reads its plugin instead).
      const rows = (await palette.getByRole('option').allInnerTexts()).map((t) => t.split('\n').slice(0, 2).join(' · '));
      assert.deepEqual(rows.filter((r) => /^Tasks · (On|Off)$/.test(r)), builtIns ? ['Tasks · On'] : [], rows.join(' | '));
    }, { ops: NOTES, online: true, prepare, testMode: true });
  }
});
