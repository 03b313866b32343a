// A long note in headless chromium against the real stand-in notes server: the outline draws only the lines near the
// visible part, scrolling draws the others, and keys travel to lines that were not drawn yet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appFixture, openApp, eventually, longNote, orderKeyOf } from './harness.mjs';

const COUNT = 5000;

const app = appFixture(async (server) => {
  // One note of 5,000 paragraphs; every fifth one sits under the paragraph before it.
  await longNote(server, COUNT, (i) => `Paragraph ${i}`, { id: 'big' });
  // A second note whose every seventh paragraph wraps over several lines, so that estimated heights are off.
  const ops = [{ type: 'create', id: 'varied', parent_id: null, order_key: 'a1', text: 'Varied note', entry_id: null }];
  for (let i = 0; i < 1500; i++) {
    const text = i % 7 === 0 ? `Long paragraph ${i} `.repeat(40) : `Short ${i}`;
    ops.push({ type: 'create', id: `v${i}`, parent_id: 'varied', order_key: orderKeyOf(i), text, entry_id: i < 700 ? 'e2' : 'e3' });
  }
  await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
});
before(app.start);
after(app.stop);

async function openNote(id = 'big', first = 'p0') {
  const opened = await openApp(app.chrome.browser, `${app.site.url}#/b/${id}`, { base: app.server.base, token: app.server.token });
  // The app's own line (in #root): the note's first screen, painted before the app's code runs, has the same line for
  // a moment, and its scroller is the first in the page until the app draws.
  await opened.page.locator(`#root .line[data-block="${first}"] .line-text`).waitFor({ timeout: 60000 });
  return opened;
}

/** The paragraph numbers of the drawn lines, in document order. */
const drawn = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.thread-body .line[data-block]')].map((el) => Number(el.dataset.block.slice(1))),
  );

/** Sets the main scroller's position and waits until two frames have been drawn. */
async function scrollTo(page, where) {
  await page.evaluate(
    (w) =>
      new Promise((resolve) => {
        const scroller = document.querySelector('.main > .scroll');
        scroller.scrollTop = w === 'end' ? scroller.scrollHeight : w * scroller.scrollHeight;
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      }),
    where,
  );
}

/** Whether the middle of the visible part of the scroller shows a drawn line, not a spacer. */
const middleIsDrawn = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.main > .scroll').getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !!hit?.closest('.outline-row');
  });

/** Whether an element lies inside the visible part of the main scroller. */
const inView = (locator) =>
  locator.evaluate((el) => {
    const view = document.querySelector('.main > .scroll').getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;
  });

test('a note of 5,000 paragraphs opens with a window of its lines drawn and scrolling draws the rest', async () => {
  const { context, page, errors } = await openNote();
  try {
    const first = await drawn(page);
    assert.ok(first.length > 10 && first.length < 200, `${first.length} lines drawn`);
    assert.deepEqual(first.slice(0, 5), [0, 1, 2, 3, 4]);
    // The rows after the first screen's follow its paint; then the spacers keep the scroll height of the whole note.
    await eventually(async () => assert.equal(await page.locator('.thread-body').getAttribute('data-rows'), String(COUNT)));
    const height = await page.evaluate(() => document.querySelector('.main > .scroll').scrollHeight);
    assert.ok(height > COUNT * 20, `scroll height ${height}`);

    await scrollTo(page, 0.5);
    await eventually(async () => {
      const middle = await drawn(page);
      assert.ok(!middle.includes(0));
      assert.ok(middle.some((i) => i > 1500 && i < 3500), `drawn ${middle[0]}…${middle[middle.length - 1]}`);
      assert.ok(await middleIsDrawn(page));
    });

    await scrollTo(page, 'end');
    await eventually(async () => {
      const end = await drawn(page);
      assert.equal(end[end.length - 1], COUNT - 1);
      assert.ok(await inView(page.locator(`.line[data-block="p${COUNT - 1}"]`)));
    });
    // Back at the top the first lines are drawn again, in order.
    await scrollTo(page, 0);
    await eventually(async () => assert.deepEqual((await drawn(page)).slice(0, 3), [0, 1, 2]));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the edited line stays while scrolled away, and the arrow keys travel to lines not drawn yet', async () => {
  const { context, page, errors } = await openNote();
  try {
    await page.locator('.line[data-block="p0"] .line-text').click();
    const editor = page.locator('textarea.editor');
    await editor.waitFor();
    await page.keyboard.press('End');

    // Far from the edited line, it is still there with the focus and its caret.
    await scrollTo(page, 'end');
    await eventually(async () => assert.ok((await drawn(page)).includes(COUNT - 1)));
    assert.equal(await page.locator('.line[data-block="p1"]').count(), 0);
    assert.equal(await editor.getAttribute('data-block-id'), 'p0');
    assert.deepEqual(
      await editor.evaluate((el) => [document.activeElement === el, el.selectionStart]),
      [true, 'Paragraph 0'.length],
    );

    // Down goes to the next line, which is drawn, focused at its start and brought into view.
    await page.keyboard.press('ArrowDown');
    const next = page.locator('textarea.editor[data-block-id="p1"]');
    await next.waitFor();
    assert.deepEqual(await next.evaluate((el) => [document.activeElement === el, el.selectionStart]), [true, 0]);
    await eventually(async () => assert.ok(await inView(next)));
    await page.keyboard.type('New ');

    // From the bottom, Up goes to the line before, not drawn while the top was in view, at its end.
    await scrollTo(page, 0);
    await page.keyboard.press('Escape');
    await scrollTo(page, 'end');
    const lastLine = page.locator(`.line[data-block="p${COUNT - 1}"] .line-text`);
    await lastLine.waitFor();
    await lastLine.click();
    await page.locator(`textarea.editor[data-block-id="p${COUNT - 1}"]`).waitFor();
    await page.keyboard.press('Home');
    await scrollTo(page, 0);
    await eventually(async () => assert.equal(await page.locator(`.line[data-block="p${COUNT - 2}"]`).count(), 0));
    await page.keyboard.press('ArrowUp');
    const before = page.locator(`textarea.editor[data-block-id="p${COUNT - 2}"]`);
    await before.waitFor();
    assert.deepEqual(
      await before.evaluate((el) => [document.activeElement === el, el.selectionStart]),
      [true, `Paragraph ${COUNT - 2}`.length],
    );
    await eventually(async () => assert.ok(await inView(before)));

    await eventually(async () => {
      const { blocks } = await app.server.api('/api/state');
      assert.equal(blocks.find((b) => b.id === 'p1')?.text, 'New Paragraph 1');
    });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

/** Scrolls up by 300 pixels 15 times from each start, and checks that the lines in view move by just that. */
async function scrollUpKeepsLines(page, starts) {
  /** The drawn rows' tops relative to the scroller. */
  const tops = () =>
    page.evaluate(() => {
      const top = document.querySelector('.main > .scroll').getBoundingClientRect().top;
      return Object.fromEntries(
        [...document.querySelectorAll('.thread-body > .outline-row')].map((r) => [r.dataset.row, r.getBoundingClientRect().top - top]),
      );
    });
  const scrollBy = (dy) =>
    page.evaluate(
      (d) =>
        new Promise((resolve) => {
          document.querySelector('.main > .scroll').scrollTop += d;
          requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        }),
      dy,
    );
  for (const start of starts) {
    await scrollTo(page, start);
    await scrollBy(0);
    for (let step = 0; step < 15; step++) {
      const before = await tops();
      await scrollBy(-300);
      const after = await tops();
      const seen = Object.keys(after).filter((k) => k in before && after[k] > 0 && after[k] < 500);
      assert.ok(seen.length > 0, `no row stayed in view at step ${step}`);
      for (const k of seen) assert.ok(Math.abs(after[k] - before[k] - 300) <= 2, `${k} moved by ${after[k] - before[k]} at step ${step} from ${start}`);
    }
  }
}

test('scrolling up through lines taller than estimated keeps the lines in view where they were', async () => {
  const { context, page, errors } = await openNote('varied', 'v0');
  try {
    await scrollUpKeepsLines(page, ['end', 0.5]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('lines measured before the text font arrived keep their place while the person scrolls up from the end', async () => {
  // The font comes late, after the first lines were drawn and measured with the fallback: near the note's end the
  // corrected heights make the whole note shorter, and the scroller is pushed up to its new end.
  const lateFont = (context) =>
    context.route('**/*.woff2', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 2500));
      await route.continue();
    });
  const host = { base: app.server.base, token: app.server.token };
  const { context, page, errors } = await openApp(app.chrome.browser, `${app.site.url}#/b/varied`, host, lateFont, {
    viewport: { width: 1280, height: 820 },
  });
  try {
    await page.locator('#root .line[data-block="v0"] .line-text').waitFor({ timeout: 60000 });
    await scrollUpKeepsLines(page, ['end']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a fling upward, one step a frame, moves the lines in view by exactly what was scrolled', async () => {
  const { context, page, errors } = await openNote('varied', 'v0');
  try {
    for (const start of ['end', 0.6]) {
      await scrollTo(page, start);
      await scrollTo(page, start);
      // Each scroll's event asks for the next step's frame, after the outline's own work for that scroll: the next
      // step is taken in the frame after, as a wheel's or a touchpad's steps come.
      const steps = await page.evaluate(
        (count) =>
          new Promise((resolve) => {
            const scroller = document.querySelector('.main > .scroll');
            const tops = () => {
              const top = scroller.getBoundingClientRect().top;
              return Object.fromEntries(
                [...document.querySelectorAll('.thread-body > .outline-row')].map((r) => [r.dataset.row, r.getBoundingClientRect().top - top]),
              );
            };
            const seen = [tops()];
            const step = () => {
              if (seen.length > count) {
                scroller.removeEventListener('scroll', onScroll);
                resolve(seen);
                return;
              }
              scroller.scrollTop -= 100;
            };
            const onScroll = () => requestAnimationFrame(() => {
              seen.push(tops());
              step();
            });
            scroller.addEventListener('scroll', onScroll);
            step();
          }),
        30,
      );
      for (let i = 1; i < steps.length; i++) {
        const [before, after] = [steps[i - 1], steps[i]];
        const kept = Object.keys(after).filter((k) => k in before && after[k] > 0 && after[k] < 500);
        assert.ok(kept.length > 0, `no row stayed in view at step ${i}`);
        for (const k of kept) assert.ok(Math.abs(after[k] - before[k] - 100) <= 2, `${k} moved by ${after[k] - before[k]} at step ${i} from ${start}`);
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a line above the view that grows with a change from elsewhere leaves the lines in view where they were, also while the person scrolls', async () => {
  const { context, page, errors } = await openNote();
  try {
    // Scrolled by nothing, and scrolled up by 40 pixels in the very moment the changed line's text reaches the page.
    for (const [at, scrolled] of [
      [0.5, 0],
      [0.3, 40],
    ]) {
      await scrollTo(page, at);
      await page.waitForTimeout(300);
      // A line in view, and a drawn line above the view.
      const picked = await page.evaluate(() => {
        const top = document.querySelector('.main > .scroll').getBoundingClientRect().top;
        const lines = [...document.querySelectorAll('.thread-body .line[data-block]')].map((el) => ({
          id: el.dataset.block,
          top: el.getBoundingClientRect().top - top,
        }));
        return { seen: lines.find((l) => l.top > 100), above: lines.find((l) => l.top < -100 && l.top > -600) };
      });
      assert.ok(picked.seen && picked.above, JSON.stringify(picked));
      const topOf = (id) =>
        page.evaluate((i) => {
          const top = document.querySelector('.main > .scroll').getBoundingClientRect().top;
          return document.querySelector(`.line[data-block="${i}"]`).getBoundingClientRect().top - top;
        }, id);
      if (scrolled) {
        await page.evaluate(
          ([id, by]) => {
            const text = document.querySelector(`.line[data-block="${id}"] .line-text`);
            const watch = new MutationObserver(() => {
              if (!/end$/.test(text.textContent)) return;
              watch.disconnect();
              document.querySelector('.main > .scroll').scrollTop -= by;
            });
            watch.observe(text, { childList: true, subtree: true, characterData: true });
          },
          [picked.above.id, scrolled],
        );
      }
      const text = `${'A paragraph written on another device, long enough to wrap '.repeat(12)}end`;
      await app.server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: [{ type: 'update', id: picked.above.id, text }] }) });
      const above = page.locator(`.line[data-block="${picked.above.id}"] .line-text`);
      await eventually(async () => assert.match(await above.textContent(), /end$/));
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
      assert.ok((await above.evaluate((el) => el.getBoundingClientRect().height)) > 60, 'the changed line wraps');
      const moved = (await topOf(picked.seen.id)) - picked.seen.top;
      assert.ok(Math.abs(moved - scrolled) <= 2, `${picked.seen.id} moved by ${moved} when scrolled by ${scrolled}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
