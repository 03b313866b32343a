// The built page under exactly the desktop's content policy: any violation fails the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openBrowser,
  closeBrowser,
  DESKTOP_POLICY,
  withServerApp,
  openApp,
  eventually,
  policyViolations,
  inlineScriptDigests,
} from './harness.mjs';

let site;
let chrome;
before(async () => ({ site, chrome } = await openBrowser()));
after(() => closeBrowser({ site, chrome }));

test('index.html carries the desktop policy with a fresh style nonce and the inline-script digests', async () => {
  const first = await fetch(site.url);
  const second = await fetch(`${site.url}index.html`);
  const policy = first.headers.get('content-security-policy');
  const html = await first.text();
  const nonce = /<style nonce="([^"]+)"/.exec(html)?.[1];
  assert.ok(nonce, 'the style element carries a nonce');
  assert.ok(policy.startsWith(DESKTOP_POLICY.replace("'unsafe-inline'", `'unsafe-inline' 'nonce-${nonce}'`)));
  // The theme's script, the early request for the notes, the note's first screen and the app's code run with the page
  // where no first screen is painted, each allowed by its digest and nothing else inline.
  const digests = inlineScriptDigests(html);
  assert.equal(digests.length, 4);
  assert.ok(policy.endsWith(`; script-src 'self' ${digests.map((d) => `'${d}'`).join(' ')}`));
  assert.notEqual(second.headers.get('content-security-policy'), policy);
  assert.ok(!policy.includes('__TOVRIN_STYLE_NONCE__'));
});

test('the page runs through its routes without a content-policy violation', async () => {
  await withServerApp(chrome.browser, site.url, async ({ page }) => {
    await page.locator('.app-viewport[data-start="ready"]').waitFor();
    await page.locator('.save-status[data-offline="no"]').waitFor();
    // Typing with nothing focused starts a note; the page renders its editor and the frame around it.
    await page.keyboard.type('Policy note');
    await page.keyboard.press('Enter');
    await page.keyboard.type('child');
    await page.keyboard.press('Enter');
    await page.keyboard.type('grandchild');
    await page.keyboard.press('Tab');
    await eventually(async () => assert.match(await page.evaluate(() => location.hash), /^#\/b\//));
    const hashes = ['#/', '#/inbox', '#/settings/updates', '#/plugins/build/x', '#/system/usage', '#/search/a%2Fb', '#/needs/job1', '#/'];
    for (const hash of hashes) {
      await page.evaluate((h) => {
        location.hash = h;
      }, hash);
      await page.waitForTimeout(100);
    }
    assert.equal(await page.evaluate(() => location.hash), '#/');
    // The notification worker registers and activates under the policy.
    const state = await page.evaluate(async () => {
      const reg = await navigator.serviceWorker.register('/notifications-worker.js', { scope: '/notifications/' });
      const worker = reg.active ?? reg.installing ?? reg.waiting;
      if (worker.state !== 'activated') {
        await new Promise((resolve) => worker.addEventListener('statechange', () => worker.state === 'activated' && resolve()));
      }
      return worker.state;
    });
    assert.equal(state, 'activated');
  });
});

test('the check can fail: a style attribute in markup is reported as a violation', async () => {
  const { context, page } = await openApp(chrome.browser, site.url);
  try {
    await page.locator('#root .app-viewport').waitFor();
    await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<span style="color: red">x</span>';
      document.body.append(probe);
    });
    await eventually(async () => {
      const found = await policyViolations(page);
      assert.ok(found.some((v) => v.directive === 'style-src-attr' || v.directive === 'style-src'), JSON.stringify(found));
    });
  } finally {
    await context.close();
  }
});
