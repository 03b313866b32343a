// Mentions and the inbox against the real stand-in server with a plugin that takes questions on the real plugin
// runner: "@" opens the picker, a pick opens the ask form, the plugin's answer reaches "#/inbox" (and, with device
// alerts on and the window unfocused, the shell is asked for a "reply" notification), and a click marks it read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { write_asked_plugin } from '../../server/testing/asked_plugin.mjs';
import { serveDist, launchBrowser, startNotesServer, openApp, eventually, policyViolations, recordingShell, repoRoot, createOp } from './harness.mjs';

const RUNNER = process.env.TOVRIN_RUNNER ?? join(repoRoot, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = join(repoRoot, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const skip = existsSync(RUNNER) && existsSync(RUNTIME) ? false : 'the plugin runner or the QuickJS component is not built';

let site;
let chrome;
before(async () => {
  if (skip) return;
  site = await serveDist();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await site?.close();
});

const NOTIFICATIONS_ON = {
  permission: 'granted',
  enabled: true,
  delivery: 'toast',
  settingsLabel: 'System notification settings',
  canOpenSettings: true,
  detail: '',
};

test('a mention reaches the plugin, its reply reaches the inbox with a device alert, and opening it marks it read', { skip, timeout: 240_000 }, async () => {
  const server = await startNotesServer({
    env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME },
    prepareData: (dir) => write_asked_plugin(dir),
  });
  const post = (path, body) => server.api(path, { method: 'POST', body: JSON.stringify(body) });
  try {
    await eventually(async () => assert.ok((await server.api('/api/plugins')).plugins.some((p) => p.id === 'you.asked')), { timeout: 60_000 });
    await post('/api/plugins/you.asked/grant', {});
    await eventually(async () => assert.equal((await server.api('/api/plugins')).plugins[0].runner.state, 'running'), { timeout: 90_000 });
    await post('/api/ops', { ops: [createOp('trip', null, 'Trip'), createOp('stay', 'trip', 'Where should we stay'), createOp('pack', 'trip', 'Pack light', 'a1')] });

    let calls;
    const answer = async (name) => {
      if (name === 'enable_notifications' || name === 'notification_status') return NOTIFICATIONS_ON;
      if (name === 'show_notification') return null;
      throw new Error(`Command ${name} not found`);
    };
    const { context, page, errors } = await openApp(chrome.browser, `${site.url}#/inbox`, { base: server.base, token: server.token }, async (c) => {
      ({ calls } = await recordingShell(c, answer));
    });
    try {
      await page.setViewportSize({ width: 1280, height: 820 });
      await page.getByRole('heading', { name: 'Replies & mentions' }).waitFor();
      await page.getByText('No replies or mentions yet.').waitFor();
      await page.getByRole('button', { name: 'Device alerts off' }).click();
      const alertsOn = page.getByRole('button', { name: 'Device alerts on' });
      await alertsOn.waitFor();
      assert.equal(await alertsOn.getAttribute('aria-pressed'), 'true');
      // The cloud-job notifier reads the status on its own; turning alerts on is the one change asked of the shell.
      assert.deepEqual(calls.filter((c) => c.name.includes('notification') && c.name !== 'notification_status').map((c) => c.name), ['enable_notifications']);
      assert.equal(await page.evaluate(() => localStorage.getItem('tovrin.inbox.alerts')), 'on');
      // The default assistant offers the one plugin that takes questions.
      assert.equal(await page.getByRole('combobox').inputValue(), '');

      await page.evaluate(() => { location.hash = '#/b/trip'; });
      await page.getByText('Where should we stay', { exact: true }).click();
      const area = page.getByRole('textbox', { name: 'Paragraph' });
      await area.waitFor();
      await page.keyboard.press('End');
      // An "@" inside a word opens nothing; one after a space does.
      await page.keyboard.type(' me@');
      const picker = page.getByRole('listbox', { name: 'Mention a plugin' });
      assert.equal(await picker.count(), 0);
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('@As');
      await picker.waitFor();
      assert.deepEqual(await picker.getByRole('option').allTextContents(), ['Askedyou.asked']);
      // The picker lies over the line under the edited one, drawn above it: a pointer there meets the picker.
      const shown = await picker.boundingBox();
      const next = await page.getByText('Pack light', { exact: true }).boundingBox();
      const top = Math.max(shown.y, next.y);
      const bottom = Math.min(shown.y + shown.height, next.y + next.height);
      assert.ok(bottom > top, 'the picker reaches over the next line');
      const met = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('[role="listbox"]')?.getAttribute('aria-label') ?? null, { x: shown.x + 12, y: (top + bottom) / 2 });
      assert.equal(met, 'Mention a plugin');
      assert.equal(await area.getAttribute('aria-activedescendant'), await picker.getByRole('option').getAttribute('id'));
      await page.keyboard.press('Enter');

      const question = page.getByRole('textbox', { name: 'Ask Asked' });
      await question.waitFor();
      assert.equal(await question.inputValue(), 'Where should we stay');
      assert.ok(await question.evaluate((el) => el === document.activeElement));
      await page.getByText('This shares the paragraph and your question with Asked.').waitFor();
      await eventually(async () => {
        const { blocks } = await server.api('/api/state');
        assert.equal(blocks.find((b) => b.id === 'stay').text, 'Where should we stay @Asked');
      });
      await question.fill('Where should we stay in Rome?');

      // The window loses focus before the answer comes.
      await page.evaluate(() => { document.hasFocus = () => false; });
      await page.getByRole('button', { name: 'Ask', exact: true }).click();
      await page.getByText('Asked · Done').waitFor({ timeout: 90_000 });
      assert.equal(await page.locator('.mention-form').count(), 0);
      const reply = await eventually(async () => {
        const { blocks } = await server.api('/api/state');
        const found = blocks.find((b) => b.parent_id === 'stay' && b.made_by === 'you.asked');
        assert.equal(found?.text, 'answer to Where should we stay in Rome? (user)');
        return found;
      });
      await eventually(async () => assert.deepEqual(calls.filter((c) => c.name === 'show_notification').map((c) => c.args), [{ kind: 'reply' }]));

      await page.evaluate(() => { location.hash = '#/inbox'; });
      const notice = page.getByRole('button', { name: /Asked replied/ });
      await notice.waitFor();
      assert.equal(await notice.textContent(), '● Asked repliedanswer to Where should we stay in Rome? (user)');
      assert.equal(await page.getByRole('button', { name: 'Original paragraph' }).count(), 1);
      await notice.click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#/b/${reply.id}`));
      const { notices } = await server.api('/api/conversations');
      assert.deepEqual(notices.map((n) => [n.kind, n.block, n.source, n.read]), [['reply', reply.id, 'stay', true]]);

      await page.evaluate(() => { location.hash = '#/inbox'; });
      await eventually(async () => assert.equal(await page.getByRole('button', { name: /Asked replied/ }).textContent(), 'Asked repliedanswer to Where should we stay in Rome? (user)'));
      await page.getByRole('button', { name: 'Mute Asked' }).click();
      await page.getByRole('button', { name: 'Unmute Asked' }).waitFor();
      assert.deepEqual((await server.api('/api/conversations')).muted, ['you.asked']);

      assert.deepEqual(await policyViolations(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await server.stop();
    await server.remove();
  }
});
