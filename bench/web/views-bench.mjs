#!/usr/bin/env node
// Speed of the table and board views in headless chromium against the stand-in notes server: a table of 10,000 rows
// and a board of 5,000 cards, each beside the same page with 100 rows in the same run. Two figures per page, each the
// 95th percentile from a key's event time to the painted frame: scrolling (PageDown on the page, to the second frame,
// by which the rows near the new place are drawn) and editing (typing into a text field of the view: a row's text
// cell in the table, the add row of a column on the board). The last line is the results as JSON.
// Run from the repository root after scripts/build:
// node bench/web/views-bench.mjs [--rows N] [--cards N] [--peer N] [--samples N]
import { parseArgs } from 'node:util';
import { serveDist, launchBrowser, startNotesServer, openApp } from '../../web/browser-tests/harness.mjs';

const { values } = parseArgs({
  options: {
    rows: { type: 'string', default: '10000' },
    cards: { type: 'string', default: '5000' },
    peer: { type: 'string', default: '100' },
    samples: { type: 'string', default: '100' },
  },
});
const ROWS = Number(values.rows);
const CARDS = Number(values.cards);
const PEER = Number(values.peer);
const SAMPLES = Number(values.samples);

// A plugin as the test-mode listing shows it: a type with a text field the table edits in place.
const plugin = (kind) => ({
  id: `bench.${kind}`,
  name: `Bench ${kind}`,
  attributes: [
    { ident: `${kind}/item`, valueType: 'bool', label: 'Item' },
    { ident: `${kind}/remark`, valueType: 'text', label: 'Remark' },
  ],
  types: [
    {
      id: `${kind}/Item`,
      label: 'Item',
      where: { fact: `${kind}/item`, is: true },
      title: 'title',
      fields: { title: { text: 'firstLine' }, remark: { fact: `${kind}/remark` } },
    },
  ],
});
const KINDS = ['tbig', 'tsmall'];

/** `count` paragraphs under a note, each an instance of the kind's type with a remark. */
async function seed(server, kind, count, items = true) {
  const ops = [{ type: 'create', id: kind, parent_id: null, order_key: 'a0', text: `Items ${kind}`, entry_id: null }];
  const key = (i) => `a${i.toString(36).padStart(4, '0')}`;
  for (let i = 0; i < count; i++) {
    ops.push({ type: 'create', id: `${kind}-${i}`, parent_id: kind, order_key: key(i), text: `Item ${i} of ${kind}`, entry_id: null });
  }
  for (let i = 0; i < ops.length; i += 500) {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: ops.slice(i, i + 500) }) });
  }
  if (!items) return;
  const facts = [];
  for (let i = 0; i < count; i++) {
    const entity = `${kind}-${i}`;
    facts.push({ entity, attribute: `${kind}/item`, value: true, source: 'user' });
    facts.push({ entity, attribute: `${kind}/remark`, value: `remark ${i}`, source: 'user' });
  }
  for (let i = 0; i < facts.length; i += 3000) await server.fixture({ facts: facts.slice(i, i + 3000) });
}

const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};

/** The page's timer: from a key's event time to `frames` animation frames after it was handled. */
async function installTimer(page, frames) {
  await page.evaluate((n) => {
    window.__samples = [];
    document.addEventListener(
      'keydown',
      (e) => {
        const start = e.timeStamp;
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__samples.push(performance.now() - start);
        const after = (left) => requestAnimationFrame(() => (left > 1 ? after(left - 1) : channel.port2.postMessage(null)));
        after(n);
      },
      true,
    );
  }, frames);
}

async function press(page, key) {
  const before = await page.evaluate(() => window.__samples.length);
  await page.keyboard.press(key);
  await page.waitForFunction((n) => window.__samples.length > n, before);
}

async function samples(page, keys) {
  await page.evaluate(() => window.__samples.splice(0));
  for (const key of keys) await press(page, key);
  return page.evaluate(() => window.__samples.splice(0));
}

const lens = (kind) => `#/lens/${encodeURIComponent(`type:${kind}/Item`)}`;
const builtIns = async (context) => {
  await context.addInitScript(() => {
    window.__TOVRIN_TEST__ = { builtIns: true };
  });
};

async function scrolling(page) {
  await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await installTimer(page, 2);
  const keys = [];
  for (let i = 0; i < SAMPLES; i++) keys.push(i % 20 < 10 ? 'PageDown' : 'PageUp');
  return samples(page, keys);
}

async function typing(page, field) {
  await field.click();
  await installTimer(page, 1);
  const keys = [];
  for (let i = 0; i < SAMPLES; i++) keys.push(i % 2 ? 'x' : 'y');
  return samples(page, keys);
}

async function measureTable(browser, site, server, kind, count) {
  const { context, page } = await openApp(browser, `${site.url}${lens(kind)}`, { base: server.base, token: server.token });
  await page.locator('.table-page tr[data-row]').first().waitFor({ timeout: 180000 });
  const scroll = await scrolling(page);
  // The middle row's remark, brought into view by scrolling (only rows near the visible part are drawn).
  const middle = `${kind}-${Math.floor(count / 2)}`;
  await page.evaluate((index) => {
    const body = document.querySelector('.view-table tbody');
    let scroller = body.parentElement;
    while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) {
      scroller = scroller.parentElement;
    }
    scroller = scroller ?? document.scrollingElement;
    scroller.scrollTop += body.getBoundingClientRect().top - scroller.getBoundingClientRect().top + index * 41 - 200;
  }, Math.floor(count / 2));
  const field = page.locator(`tr[data-row="${middle}"]`).getByRole('textbox', { name: 'Remark' });
  await field.waitFor({ timeout: 60000 });
  const edit = await typing(page, field);
  await context.close();
  return { scroll, edit };
}

/** The tasks board (a built-in, switched on as in the browser tests) of a server holding `count` tasks. */
async function measureBoard(browser, site, server) {
  const { context, page } = await openApp(browser, `${site.url}#/lens/tasks.board`, { base: server.base, token: server.token }, builtIns);
  await page.locator('.board-page [data-card]').first().waitFor({ timeout: 180000 });
  const scroll = await scrolling(page);
  await page.getByRole('button', { name: 'Add a task to To do' }).click();
  const edit = await typing(page, page.getByRole('textbox', { name: 'Add a task to To do' }));
  await context.close();
  return { scroll, edit };
}

/** `count` tasks in one note. */
async function seedTasks(server, count) {
  await seed(server, 'tasks', count, false);
  const facts = [];
  for (let i = 0; i < count; i++) {
    facts.push({ entity: `tasks-${i}`, attribute: 'tasks/task', value: true, source: 'user' });
    facts.push({ entity: `tasks-${i}`, attribute: 'core/status', value: ['todo', 'doing', 'done'][i % 3], source: 'user' });
  }
  for (let i = 0; i < facts.length; i += 3000) await server.fixture({ facts: facts.slice(i, i + 3000) });
}

const site = await serveDist();
const chrome = await launchBrowser();
const server = await startNotesServer({ testMode: true });
const bigBoard = await startNotesServer({ testMode: true });
const smallBoard = await startNotesServer({ testMode: true });
try {
  await server.fixture({ plugins: KINDS.map(plugin) });
  await seed(server, 'tbig', ROWS);
  await seed(server, 'tsmall', PEER);
  await seedTasks(bigBoard, CARDS);
  await seedTasks(smallBoard, PEER);
  const table = await measureTable(chrome.browser, site, server, 'tbig', ROWS);
  const tablePeer = await measureTable(chrome.browser, site, server, 'tsmall', PEER);
  const board = await measureBoard(chrome.browser, site, bigBoard);
  const boardPeer = await measureBoard(chrome.browser, site, smallBoard);
  const figure = (big, peer) => ({ ms: p95(big), peer: p95(peer), ratio: p95(big) / p95(peer) });
  const results = {
    tableScroll: figure(table.scroll, tablePeer.scroll),
    tableEdit: figure(table.edit, tablePeer.edit),
    boardScroll: figure(board.scroll, boardPeer.scroll),
    boardEdit: figure(board.edit, boardPeer.edit),
  };
  const f = (x) => x.toFixed(1);
  const line = (name, r) => console.log(`${name}: ${f(r.ms)} ms (${PEER} rows ${f(r.peer)} ms, ratio ${f(r.ratio)})`);
  console.log(`table of ${ROWS} rows and board of ${CARDS} cards against ${PEER}, ${SAMPLES} samples, 95th percentile`);
  line('table, PageDown to painted rows', results.tableScroll);
  line('table, key press in a cell to painted character', results.tableEdit);
  line('board, PageDown to painted cards', results.boardScroll);
  line('board, key press in the add row to painted character', results.boardEdit);
  console.log(JSON.stringify(results));
} finally {
  await chrome.close();
  await site.close();
  for (const s of [server, bigBoard, smallBoard]) {
    await s.stop();
    await s.remove();
  }
}
