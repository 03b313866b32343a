// The plugin path in the real tovrin-desktop under Xvfb, as the build lays it out: the stand-in notes server as its
// sidecar starts the real plugin runner with the QuickJS component. The window is driven as a person would, with
// the pointer and keyboard through xdotool: controls are found by role and name on the accessibility bus, and texts
// the page shows only as plain words are read from screenshots with tesseract. Each result is checked on the server
// too.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import {
  repo, desktopBin, artifacts, startSession, freshUser, runDesktop, notesServerOf, until, screenshot, screenLines,
  has, keepWhatFailed,
} from './session.mjs';
import { a11yMissing, screenReader } from './a11y.mjs';

afterEach(keepWhatFailed);

// The build lays the program out as an install does (and as scripts/run-desktop starts it): the runner beside it, the
// QuickJS component as its plugin-runtime/tovrin_plugin_js.wasm.
const runner = join(dirname(desktopBin), 'tovrin-plugin-runner');
const runtime = join(dirname(desktopBin), 'plugin-runtime', 'tovrin_plugin_js.wasm');
const skip = !existsSync(desktopBin) ? `the desktop program is not built (${desktopBin})`
  : !existsSync(runner) || !existsSync(runtime) ? 'the plugin runner or the QuickJS component is not built'
  : !has('xdotool') || !has('tesseract') ? 'xdotool or tesseract is missing'
  : a11yMissing();

let session;
before(async () => { if (!skip) session = await startSession(); });
after(() => session?.stop());

let lastSeen = '';
// Waits until each of `phrases` has been read on screen, inside the box [x, y, width, height] when one is given.
async function see(phrases, box = [0, 0, 1280, 820], timeoutMs = 60000) {
  const wanted = [].concat(phrases);
  const found = new Set();
  await until(wanted.map((p) => `"${p}"`).join(', ') + ' on screen', () => {
    const shot = screenshot(session, join(artifacts, 'plugins-window.png'));
    // Small light text reads better at one scale, dark buttons at another.
    for (const scale of [2, 3]) {
      const lines = screenLines(shot, { box, scale, confidence: 30 });
      lastSeen = lines.join(' | ');
      for (const p of wanted) if (lines.some((l) => l.includes(p))) found.add(p);
      if (found.size === wanted.length) return true;
    }
    return false;
  }, timeoutMs).catch((e) => assert.fail(`${e.message}; read: ${[...found].join(', ') || 'none of them'}; last seen: ${lastSeen}`));
}

function serverOf(run, user) {
  const pid = notesServerOf(run);
  const env = Object.fromEntries(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)
    .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
  const port = /listening on 127\.0\.0\.1:(\d+)/.exec(user.serverLog())[1];
  return async (path) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, { headers: { authorization: `Bearer ${env.K3LTO_APP_TOKEN}` } });
    assert.equal(res.status, 200, `${path}: ${res.status}`);
    return res.json();
  };
}

// The sample reading plugin and a broken folder dropped into the plugins folder, found, approved on the install sheet,
// its tag on a line about a book, its type among the developer tools' types, and turned off again.
test('a folder plugin is found, approved on its install sheet, tags a line about a book, lists its type, and its tag leaves when it is turned off; a broken folder shows Reload',
  { skip, timeout: 600000 }, async (t) => {
    // How long each step took, told at the end (and as it goes with TOVRIN_TEST_TRACE set).
    const started = Date.now();
    let last = started;
    const timings = [];
    const step = (name) => {
      const now = Date.now();
      timings.push(`${name} ${((now - last) / 1000).toFixed(1)} s`);
      if (process.env.TOVRIN_TEST_TRACE) process.stderr.write(`${((now - started) / 1000).toFixed(1)} s: ${name}\n`);
      last = now;
    };
    const user = freshUser();
    // NO_AT_BRIDGE=1 in a caller's environment would hide the window from the accessibility bus.
    const run = runDesktop(session, user, { env: { NO_AT_BRIDGE: '0' } });
    const sr = screenReader(session);
    try {
      await until('the notes server to listen', () => /listening on/.test(user.serverLog()), 90000);
      const api = serverOf(run, user);
      step('the server listens');
      const entry = async () => (await api('/api/plugins')).plugins.find((p) => p.id === 'you.reading');
      const page = { role: 'document web' };

      // The first-run welcome opens over a fresh data folder; the person starts writing.
      await sr.clickUntil({ role: 'push button', name: 'Start writing', within: { role: 'dialog', name: 'Welcome to Tovrin' } },
        { role: 'entry', name: 'Note', states: ['focused'] }, 120000);
      step('welcome closed');

      // The sample plugin and a broken one are dropped into the plugins folder; "Look for new plugins" finds them.
      const plugins = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data', 'plugins');
      mkdirSync(join(plugins, 'reading'), { recursive: true });
      mkdirSync(join(plugins, 'broken'), { recursive: true });
      copyFileSync(join(repo, 'plugin-runtime', 'peer', 'fixtures', 'reading.cjs'), join(plugins, 'reading', 'background.js'));
      writeFileSync(join(plugins, 'broken', 'background.js'), 'exports.default = {');
      await sr.palette('Plugins', /^Plugins\b/);
      const build = { role: 'dialog', name: 'Build a plugin' };
      await sr.clickUntil({ role: 'push button', name: 'Build a plugin' }, build);
      await sr.click({ role: 'push button', name: 'Look for new plugins', within: build });
      const failed = { role: 'notification', text: '1 plugin folder(s) failed to load' };
      await sr.find(failed);
      assert.ok(await entry(), 'the server lists the plugin of the folder');
      await sr.click({ role: 'push button', name: 'Done', within: build });
      step('folder read');

      // The plugin waits under "On this computer" for approval; the broken folder's row has Reload, which reads the
      // folder again.
      await sr.find({ role: 'heading', name: 'On this computer' });
      const listed = await sr.find({ role: 'link', name: /^Reading list\b/, text: 'Asks before it runs' });
      const reload = await sr.find({ role: 'push button', name: 'Reload' });
      await see('broken', [232, reload.box[1] - 8, reload.box[0] - 232, reload.box[3] + 16]);
      await sr.click({ role: 'push button', name: 'Dismiss', within: { role: 'section', name: 'App notices' } });
      await sr.gone(failed, page);
      await sr.click({ role: 'push button', name: 'Reload' });
      await sr.find(failed);
      step('broken row and Reload');

      // Its page, its switch, and the install sheet saying what it can do; approved there.
      const heading = { role: 'heading', name: 'Reading list' };
      await sr.clickUntil({ role: 'link', name: listed.name }, heading);
      const review = await sr.find({ role: 'push button', name: 'Review' });
      await see('Not approved yet', [232, review.box[1] - 8, review.box[0] - 232, review.box[3] + 16]);
      const off = { role: 'toggle button', name: 'Reading list in Notes', not: ['checked'] };
      await sr.click(off);
      const ask = { role: 'dialog', name: 'Turn on Reading list in Notes?' };
      const sheet = await sr.find(ask);
      await see(['Reads every note', 'Writes facts beside your words', 'It works on this computer, and nothing it reads leaves it.'], sheet.box);
      assert.equal((await entry()).approval, 'needed');
      step('install sheet');
      await sr.click({ role: 'push button', name: 'Turn on in Notes', within: ask });
      const done = { role: 'dialog', name: 'Reading list is on' };
      await sr.find({ role: 'paragraph', text: 'Nothing it reads leaves this device.', within: done });
      await sr.clickUntil({ role: 'push button', name: 'Done', within: done }, { role: 'toggle button', name: 'Reading list in Notes', states: ['checked'] });
      await until('the plugin running on the server', async () => (await entry()).runner?.state === 'running', 60000);
      step('approved');

      // A line about a book, typed in a new note, gets the book's tag under it.
      await sr.palette('New note', /^New note\b/);
      await sr.find({ role: 'entry', name: 'Note', states: ['focused'] });
      sr.xdo('type', '--delay', '40', 'Books');
      sr.xdo('key', 'Return');
      const line = 'Read "Dune" by Frank Herbert';
      await sr.find({ role: 'entry', name: 'Paragraph', states: ['focused'] });
      sr.xdo('type', '--delay', '40', line);
      const typed = { text: line };
      const block = await until('the line on the server', async () => (await api('/api/state')).blocks.find((b) => b.text === line)?.id, 60000);
      const titleOf = async () => (await api(`/api/blocks/${block}/facts`)).facts.find((f) => f.attribute === 'reading/title')?.value;
      await until('the book\'s fact on the server', async () => (await titleOf()) === 'Dune', 60000);
      const tag = { role: 'push button', name: 'Dune' };
      const [shownLine, shownTag] = [await sr.find(typed), await sr.find(tag)];
      assert.ok(shownTag.box[1] >= shownLine.box[1] + shownLine.box[3] - 4 && shownTag.box[1] < shownLine.box[1] + shownLine.box[3] + 40,
        `the tag sits under the line (line ${shownLine.box}, tag ${shownTag.box})`);
      screenshot(session, join(artifacts, 'plugins-tag.png'));
      step('tag');

      // The developer tools (switched on under About; the palette offers them only then) list the plugin's type.
      await sr.palette('About', /^About\b/);
      await sr.click({ role: 'toggle button', name: 'Developer tools', not: ['checked'] });
      await sr.palette('Developer', /^Developer\b/);
      await sr.clickUntil({ role: 'link', name: 'Types' }, { role: 'page tab', name: 'Types', states: ['selected'] });
      const types = { role: 'scroll pane', name: 'Types' };
      await sr.find({ role: 'heading', name: 'Book reading/Book', within: types });
      await sr.find({ text: 'blocks where has reading/title · set reading/title · you.reading', within: types });
      assert.ok((await api('/api/types')).some((type) => type.id === 'reading/Book'), 'the server lists the type');
      step('types');

      // Turned off on its page: the runner stops, the fact leaves the server, and the tag leaves the line.
      await sr.palette('Reading list', /^Reading list\b/);
      await sr.click({ role: 'toggle button', name: 'Reading list in Notes', states: ['checked'] });
      await sr.find({ role: 'toggle button', name: 'Reading list in Notes', not: ['checked'] });
      await until('the plugin off on the server', async () => (await entry()).runner?.state === 'off', 60000);
      assert.equal(await titleOf(), undefined);
      assert.deepEqual((await api('/api/derived')).facts, []);
      await sr.palette('Books', /^Books\b/);
      await sr.gone(tag, typed);
      screenshot(session, join(artifacts, 'plugins-off.png'));
      step('turned off');
    } finally {
      t.diagnostic(`steps: ${timings.join(', ')}`);
      run.proc.kill('SIGKILL');
      await run.exit;
    }
  });
