// The outline editor in headless chromium against the real stand-in notes server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, closeBrowser, eventually, serverHas, withNotesApp } from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

/** The outline the note page shows, read from its head line and its drawn rows (each row carries its depth). */
async function pageOutline(page) {
  return page.evaluate(() => {
    const head = document.querySelector('.thread .thread-head .line-text');
    if (!head) return [];
    const root = { text: head.textContent, children: [] };
    const open = [root];
    for (const row of document.querySelectorAll('.thread-body > .outline-row')) {
      const text = row.querySelector(':scope > .line > .line-content > .line-text');
      if (!text) continue;
      const depth = Number(row.getAttribute('data-depth'));
      const node = { text: text.textContent, children: [] };
      open[depth].children.push(node);
      open[depth + 1] = node;
      open.length = depth + 2;
    }
    return [root];
  });
}

const lineWith = (page, text) =>
  page.locator('.line', { has: page.locator(':scope > .line-content > .line-text', { hasText: new RegExp(`^${text}$`) }) });

const withApp = (fn) => withNotesApp(chrome.browser, site.url, fn, { online: true });

test('a three-level outline written with the keyboard, with one line moved, survives a reload', async () => {
  await withApp(async ({ server, page }) => {
    const k = page.keyboard;
    // Typing with nothing focused starts a note in its title line.
    await k.type('Trip');
    await page.locator('textarea.editor.note-title').waitFor();
    await k.press('Enter');
    await k.type('pack');
    await k.press('Enter');
    await k.type('socksshirts');
    // Indent under "pack", then split "socks|shirts" in two.
    await k.press('Tab');
    for (let i = 0; i < 'shirts'.length; i++) await k.press('ArrowLeft');
    await k.press('Enter');
    await k.press('End');
    // A new line at the third level, outdented back to the second and written in two halves that are merged.
    await k.press('Enter');
    await k.type('book ');
    await k.press('Shift+Tab');
    await k.press('Enter');
    await k.type('train');
    await k.press('Home');
    await k.press('Backspace');
    // The caret sits where the halves met: what is typed now goes between them.
    await k.type('a ');
    // Up to the line above (the last line of the third level), at its end.
    await k.press('ArrowUp');
    await k.type('!');
    // Enter at the very start of a line puts an empty line above it, which Backspace takes away again.
    await k.press('ArrowUp');
    await k.press('Home');
    await k.press('Enter');
    await k.press('ArrowUp');
    await k.press('Backspace');
    // Down two lines to "shirts!", moved above "socks" with the editing toolbar; editing goes on at the same caret.
    await k.press('ArrowDown');
    await k.press('ArrowDown');
    await page.getByRole('toolbar', { name: 'Editing tools' }).getByRole('button', { name: 'Move up' }).click();
    await k.type('my ');
    const want = [
      {
        text: 'Trip',
        children: [
          { text: 'pack', children: [{ text: 'my shirts!', children: [] }, { text: 'socks', children: [] }] },
          { text: 'book a train', children: [] },
        ],
      },
    ];
    await serverHas(server, want);
    await page.locator('.save-status[data-saving="no"]').waitFor();

    await page.reload();
    await page.locator('.thread .line-text', { hasText: 'book a train' }).waitFor();
    assert.deepEqual(await pageOutline(page), want);
    assert.equal(await page.locator('textarea.editor').count(), 0);

    // A click on a line's text puts the caret where it was clicked.
    const socks = lineWith(page, 'socks').locator('.line-text');
    // The first screen's copy of the line may give way to the app's own between finding it and measuring it.
    const box = await eventually(async () => {
      const found = await socks.boundingBox();
      assert.ok(found, 'the line is on screen');
      return found;
    });
    await page.mouse.click(box.x + 2, box.y + box.height / 2);
    const editor = page.locator('textarea.editor');
    await editor.waitFor();
    assert.equal(await editor.inputValue(), 'socks');
    assert.ok((await editor.evaluate((el) => el.selectionStart)) <= 1);
  });
});

test('Ctrl+Z after a line is indented never takes back what was written before the indent', async () => {
  await withApp(async ({ server, page }) => {
    const k = page.keyboard;
    await k.type('Groceries');
    await page.locator('textarea.editor.note-title').waitFor();
    await k.press('Enter');
    await k.type('Milk');
    await k.press('Enter');
    await k.type('Eggs');
    await k.press('Tab');
    await k.press('Control+z');
    const want = [{ text: 'Groceries', children: [{ text: 'Milk', children: [{ text: 'Eggs', children: [] }] }] }];
    await serverHas(server, want);
    await page.locator('.save-status[data-saving="no"]').waitFor();
    assert.equal(await page.locator('textarea.editor').inputValue(), 'Eggs');

    // Typing after the indent is the browser's to undo, and only that typing, however often Ctrl+Z is pressed.
    await k.type(' and bacon');
    for (let i = 0; i < ' and bacon'.length + 3; i++) await k.press('Control+z');
    assert.equal(await page.locator('textarea.editor').inputValue(), 'Eggs');
    await k.press('Escape');
    await serverHas(server, want);
    assert.deepEqual(await pageOutline(page), want);
  });
});

test('typing in a paragraph changes nothing in the line but the text area\'s value, and reaches the server', async () => {
  await withApp(async ({ server, page }) => {
    const k = page.keyboard;
    await k.type('Plans');
    await page.locator('textarea.editor.note-title').waitFor();
    await k.press('Enter');
    await k.type('Call');
    await page.locator('.save-status[data-saving="no"]').waitFor();
    // Every change of the edited line's content that the page's observers would see while a person types on.
    await page.evaluate(() => {
      window.__typedChanges = [];
      const content = document.querySelector('textarea.editor').closest('.line-content');
      new MutationObserver((records) => {
        for (const r of records) window.__typedChanges.push(`${r.type} ${r.target.nodeName} ${r.attributeName ?? ''}`);
      }).observe(content, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await k.type(' the bank');
    assert.deepEqual(await page.evaluate(() => window.__typedChanges), []);
    assert.equal(await page.locator('textarea.editor').inputValue(), 'Call the bank');
    await serverHas(server, [{ text: 'Plans', children: [{ text: 'Call the bank', children: [] }] }]);
  });
});

test('a save and the answers that follow it change nothing in the page but the save status', async () => {
  await withApp(async ({ server, page }) => {
    const k = page.keyboard;
    await k.type('Plans');
    await k.press('Enter');
    await k.type('Call');
    await serverHas(server, [{ text: 'Plans', children: [{ text: 'Call', children: [] }] }]);
    // The save's derived refresh comes 600 ms after it.
    await page.waitForTimeout(1500);
    await page.evaluate(() => {
      window.__changes = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          if (el?.closest('.save-status')) continue;
          window.__changes.push(`${r.type} ${el?.tagName} ${el?.className} ${r.attributeName ?? ''}`);
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await k.type(' the bank');
    await serverHas(server, [{ text: 'Plans', children: [{ text: 'Call the bank', children: [] }] }]);
    await page.waitForTimeout(1500);
    assert.deepEqual(await page.evaluate(() => window.__changes), []);
  });
});

test('while an edit is saved the status turns its icon once a second without waking the page at each turn', async () => {
  await withApp(async ({ server, page }) => {
    // The save is held on its way to the server, so that the status stays on "Saving…".
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/ops', async (route) => {
      await held;
      await route.continue();
    });
    const k = page.keyboard;
    await k.type('Plans');
    await k.press('Enter');
    await k.type('Call');
    const status = page.getByRole('status', { name: 'Saving your edits' }).filter({ hasText: 'Saving…' });
    await status.waitFor();
    const turning = await status.evaluate(async (el) => {
      let ends = 0;
      document.addEventListener('animationiteration', () => ends++);
      const icon = el.querySelector('svg');
      // The icon's angle against the time its animation has run: one turn a second, at an even pace.
      const turns = [];
      for (let i = 0; i < 6; i++) {
        await new Promise((resolve) => setTimeout(resolve, 400));
        const [animation] = icon.getAnimations();
        const m = new DOMMatrix(getComputedStyle(icon).transform);
        const angle = (Math.atan2(m.b, m.a) * 180) / Math.PI;
        const due = ((animation.currentTime / 1000) * 360) % 360;
        const off = ((angle - due + 540) % 360) - 180;
        turns.push(Math.abs(off) < 1 ? 'on time' : `${off.toFixed(1)}° off`);
      }
      return { turns, ends, running: icon.getAnimations().map((a) => a.playState) };
    });
    // Each turn that ended would have had the page restyled to tell its listeners (React's root listens).
    assert.deepEqual(turning, { turns: Array(6).fill('on time'), ends: 0, running: ['running'] });
    release();
    await page.getByRole('status', { name: /^Saved/ }).filter({ hasText: 'Saved' }).waitFor();
    await serverHas(server, [{ text: 'Plans', children: [{ text: 'Call', children: [] }] }]);
  });
});

test('the text area grows to show every line of a paragraph that wraps, and shrinks back when it is cut', async () => {
  await withApp(async ({ page }) => {
    const k = page.keyboard;
    await k.type('Plans');
    await k.press('Enter');
    const area = page.locator('textarea.editor:not(.note-title)');
    await k.type('Call');
    const size = () => area.evaluate((el) => ({ height: el.getBoundingClientRect().height, content: el.scrollHeight }));
    const one = await size();
    assert.ok(one.height >= 20, `a line of text shows (${one.height}px)`);
    await k.type(' the bank about the account that was opened in the spring and never used since then'.repeat(3));
    const grown = await size();
    assert.ok(grown.height > 2 * one.height, `the wrapped paragraph shows on several lines (${grown.height}px)`);
    assert.ok(grown.content <= grown.height + 1, `nothing of it is cut off (${grown.content}px in ${grown.height}px)`);
    await k.press('Shift+Home');
    await k.press('Shift+ArrowUp');
    for (let i = 0; i < 10; i++) await k.press('Shift+ArrowUp');
    await k.type('Short');
    await eventually(async () => assert.equal((await size()).height, one.height));
  });
});

test('an empty line indented at the end of a note is the one place that invites writing', async () => {
  await withApp(async ({ page }) => {
    const k = page.keyboard;
    await k.type('Groceries');
    await page.locator('textarea.editor.note-title').waitFor();
    await k.press('Enter');
    await k.type('Milk');
    await k.press('Enter');
    await k.press('Tab');
    await k.press('Escape');
    await eventually(async () => assert.equal(await page.getByText('Keep writing', { exact: true }).count(), 1));
    await lineWith(page, 'Milk').waitFor();
  });
});

test('a paragraph deleted from its menu comes back with the toast\'s Undo', async () => {
  await withApp(async ({ server, page }) => {
    const k = page.keyboard;
    await k.type('Groceries');
    await page.locator('textarea.editor.note-title').waitFor();
    await k.press('Enter');
    await k.type('milk');
    await k.press('Enter');
    await k.type('bread');
    await k.press('Escape');
    const full = [{ text: 'Groceries', children: [{ text: 'milk', children: [] }, { text: 'bread', children: [] }] }];
    await serverHas(server, full);

    const milk = lineWith(page, 'milk');
    await milk.hover();
    await milk.locator('.line-more').click();
    const menu = page.getByRole('menu', { name: 'Paragraph actions' });
    await menu.getByRole('menuitem', { name: 'Delete' }).click();
    // The first click only asks again.
    await menu.getByRole('menuitem', { name: 'Click again to delete' }).click();
    await milk.waitFor({ state: 'detached' });
    await serverHas(server, [{ text: 'Groceries', children: [{ text: 'bread', children: [] }] }]);

    const toast = page.locator('.toast', { hasText: 'Note moved to History' });
    await toast.getByRole('button', { name: 'Undo' }).click();
    await lineWith(page, 'milk').waitFor();
    await serverHas(server, full);
    assert.deepEqual(await pageOutline(page), full);
  });
});

test('the notes page filters by words under a note and writes on in outline mode', async () => {
  await withApp(async ({ server, page }) => {
    const ops = [
      { type: 'create', id: 'n1', parent_id: null, order_key: 'a0', text: 'Trip', entry_id: 'e1' },
      { type: 'create', id: 'c1', parent_id: 'n1', order_key: 'a0', text: 'renew the passport', entry_id: 'e1' },
      { type: 'create', id: 'n2', parent_id: null, order_key: 'a1', text: 'Books', entry_id: 'e2' },
      { type: 'create', id: 'c2', parent_id: 'n2', order_key: 'a0', text: 'The Peregrine', entry_id: 'e2' },
    ];
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
    await page.reload();
    const rows = page.locator('.notes-row');
    await eventually(async () => assert.equal(await rows.count(), 2));
    await page.getByRole('searchbox', { name: 'Filter notes' }).fill('PASSPORT');
    await eventually(async () => assert.deepEqual(await rows.locator('.ui-row-title').allTextContents(), ['Trip']));

    await page.getByRole('button', { name: 'Show as an outline' }).click();
    await page.locator('.notes-outline .line[data-block="c2"]').waitFor();
    await page.getByRole('button', { name: 'Keep writing' }).click();
    await page.locator('.notes-outline textarea.editor').waitFor();
    await page.keyboard.type('fresh idea');
    await eventually(async () => {
      const { blocks } = await server.api('/api/state');
      assert.ok(blocks.some((b) => b.parent_id === null && b.text === 'fresh idea'));
    });
    await page.locator('.save-status[data-saving="no"]').waitFor();

    await page.reload();
    await page.locator('.notes-outline .line-text', { hasText: 'fresh idea' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Show as a list' }).getAttribute('aria-pressed'), 'true');
  });
});

test('a line edited at the bottom of the view is scrolled above the editing tools, not left under them', async () => {
  await withApp(async ({ server, page }) => {
    const ops = [{ type: 'create', id: 'n', parent_id: null, order_key: 'a0', text: 'Long note', entry_id: 'e1' }];
    for (let i = 0; i < 60; i++) {
      ops.push({ type: 'create', id: `l${i}`, parent_id: 'n', order_key: `a${String(i).padStart(3, '0')}`, text: `Line ${i}`, entry_id: 'e1' });
    }
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
    await page.setViewportSize({ width: 1280, height: 720 });
    // Opened afresh on the note, so that the page has it from its first load.
    await page.evaluate(() => (location.hash = '#/b/n'));
    await page.reload();
    await lineWith(page, 'Line 0').waitFor();
    // The last line a person sees whole at the bottom of the window.
    const last = await page.evaluate(() => {
      let seen = null;
      for (const el of document.querySelectorAll('.thread-body .line > .line-content > .line-text')) {
        const box = el.getBoundingClientRect();
        if (box.top >= 0 && box.bottom <= window.innerHeight) seen = el.textContent;
      }
      return seen;
    });
    await lineWith(page, last).locator(':scope > .line-content > .line-text').click();
    const tools = page.getByRole('toolbar', { name: 'Editing tools' });
    await tools.waitFor();
    const field = page.locator('textarea.editor');
    await eventually(async () => {
      const bar = await tools.boundingBox();
      const box = await field.boundingBox();
      assert.ok(box.y + box.height <= bar.y, `the edited line (${box.y}–${box.y + box.height}) is under the tools (from ${bar.y})`);
    });
    await page.keyboard.press('End');
    await page.keyboard.type(' seen');
    await eventually(async () => {
      const { blocks } = await server.api('/api/state');
      assert.ok(blocks.some((b) => b.parent_id === 'n' && b.text === `${last} seen`));
    });
  });
});
