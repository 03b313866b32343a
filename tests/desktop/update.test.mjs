// An app update in the real desktop program with the real notes page under Xvfb: a release offered by an HTTPS
// release service is downloaded, the page shows it ready; "Restart now" with an edit the notes server cannot take
// yet keeps the program running on the update overlay's failure screen; once the edit is saved "Restart now"
// installs the update; the program opened again as the new version says once what changed.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import {
  repo, desktopBin, artifacts, startSession, freshUser, runDesktop, releaseService, alive, until, sleep,
  xHelper, screenshot, screenLines, pixel, near, welcomed, notesApi, has, keepWhatFailed,
} from './session.mjs';

afterEach(keepWhatFailed);

const Database = createRequire(join(repo, 'server', 'package.json'))('better-sqlite3');
const skip = !existsSync(desktopBin) ? `the desktop program is not built (${desktopBin})`
  : !has('xdotool') || !has('tesseract') ? 'xdotool or tesseract is missing' : false;
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

// Points of the 1280x820 window (at the display's corner) where the ready card, its "Restart now" button, the focus
// ring around that button and the "Restart to update" pill are drawn.
const RESTART_NOW = [1146, 704];
const RESTART_NOW_RING = [1190, 695];
const CARD = [905, 740];
const PILL = [1150, 806];

const xenv = () => ({ ...process.env, ...session.env });
const xdo = (...args) => execFileSync('xdotool', args, { env: xenv() });
const keys = (key) => execFileSync(xHelper('x_keys', ['-lXtst']), ['Tovrin', key], { env: xenv() });

// The window's words as one line.
function windowText(file) {
  screenshot(session, file);
  return screenLines(file).join(' ').replace(/[\u2018\u2019]/g, "'").replace(/\s+/g, ' ');
}

// Waits until every pattern is read in the window; fails with what was read last.
async function see(what, patterns, timeoutMs = 60000) {
  const file = join(artifacts, `update-${what.replace(/\W+/g, '-')}.png`);
  let text = '';
  await until(what, () => {
    text = windowText(file);
    return patterns.every((p) => p.test(text));
  }, timeoutMs).catch((e) => assert.fail(`${e.message}; read: ${text} (${file})`));
}

// Waits until the ready card and the pill are drawn.
async function readyCard(name) {
  const shown = join(artifacts, `update-${name}.png`);
  const looks = {};
  await until(`the ready card and the pill (${name})`, () => {
    screenshot(session, shown);
    Object.assign(looks, { button: pixel(shown, ...RESTART_NOW), card: pixel(shown, ...CARD), pill: pixel(shown, ...PILL) });
    return near(looks.button, '35,35,39') && near(looks.card, '255,255,255') && near(looks.pill, '223,222,232');
  }, 60000).catch((e) => assert.fail(`${e.message}; seen: ${JSON.stringify(looks)} (${shown})`));
}

// What the page keeps in its local storage, from the web engine's file in the program's webview folder.
function pageStorage(user, key) {
  const file = join(user.home, '.local', 'state', 'net.tovrin.desktop', 'production-webview', 'localstorage',
    'tovrin-app_localhost_0.localstorage');
  if (!existsSync(file)) return undefined;
  const db = new Database(file, { readonly: true, fileMustExist: true });
  try {
    const row = db.prepare('SELECT value FROM ItemTable WHERE key = ?').get(key);
    return row ? Buffer.from(row.value).toString('utf16le') : undefined;
  } finally {
    db.close();
  }
}

// The release's program as its installer would leave it: this build with the version it reports raised to
// `version`, beside the launcher and the notes server's script.
function releasedProgram(version) {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-desktop-next-'));
  const bytes = readFileSync(desktopBin);
  const header = readFileSync(join(repo, 'desktop', 'config', 'include', 'desktop_config', 'generated_context.h'), 'utf8');
  const current = Buffer.from(`${/kVersion = "([^"]+)"/.exec(header)[1]}\0`);
  const next = Buffer.from(`${version}\0`);
  assert.equal(current.length, next.length, 'the versions have the same length');
  const at = bytes.indexOf(current);
  assert.ok(at >= 0 && bytes.indexOf(current, at + 1) < 0, `the program holds its version ${current} once`);
  next.copy(bytes, at);
  writeFileSync(join(dir, 'tovrin-desktop'), bytes, { mode: 0o755 });
  for (const f of ['tovrin-node', 'tovrin-job']) copyFileSync(join(dirname(desktopBin), f), join(dir, f));
  execFileSync('chmod', ['755', join(dir, 'tovrin-node'), join(dir, 'tovrin-job')]);
  symlinkSync(join(repo, 'server'), join(dir, 'server'));
  return join(dir, 'tovrin-desktop');
}

test('an update is installed only once the edits are saved, and the new version says once what changed', { skip, timeout: 600000 }, async () => {
  const releases = await releaseService();
  const user = freshUser();
  await welcomed(user);
  let run = runDesktop(session, user, { env: releases.env });
  try {
    await until('the page\'s first load', () => /GET \/api\/state 200/.test(user.serverLog()), 90000);
    // The background loop's first check finds the release and downloads it; the page, asking the program for
    // the update's state, then shows the ready card (its "Restart now" button dark on the white card) and the
    // "Restart to update" pill at the foot of the window.
    await until('the download of the installer', () => /GET \/installer/.test(releases.log), 60000);
    await readyCard('ready');

    // Nothing has the focus yet: Shift+Tab goes to the page's last control, the card's "Restart now".
    keys('shift+Tab');
    const focused = join(artifacts, 'update-focused.png');
    let ring = '';
    await until('the focus ring around "Restart now"', () => {
      ring = pixel(screenshot(session, focused), ...RESTART_NOW_RING);
      return near(ring, '107,99,214');
    }, 60000).catch((e) => assert.fail(`${e.message}; seen: ${ring} (${focused})`));

    // The person writes a line in a new note; the notes server keeps it. The new note reaches the server as soon as
    // it is made, with its title field focused: the typing waits for it.
    const api = notesApi(run, user);
    const notes = async () => { try { return JSON.parse(await api.texts()).blocks.length; } catch { return -1; } };
    const before = await until('the notes on the server', async () => { const n = await notes(); return n >= 0 ? { n } : undefined; }, 60000);
    xdo('key', 'ctrl+n');
    await until('the new note on the server', async () => (await notes()) === before.n + 1, 60000);
    xdo('type', '--delay', '60', 'Eggs');
    await until('"Eggs" on the server', async () => (await api.texts()).includes('"Eggs"'), 60000);

    // The notes server stops answering (held by the test), the person writes more and clicks "Restart now": the
    // edit cannot be sent, so the program must not restart. The overlay says so and the program keeps running.
    process.kill(api.pid, 'SIGSTOP');
    try {
      xdo('type', '--delay', '60', ' and milk');
      // The web engine may hand a click to the page before keys still queued: the line must show first.
      await see('the line typed', [/Eggs and milk/], 120000);
      xdo('mousemove', ...RESTART_NOW.map(String), 'click', '1');
      xdo('mousemove', '600', '400');
      await see('the failure screen', [/The update didn't install/, /couldn't be saved yet/], 120000);
      assert.equal(run.exited, null, 'the program still runs');
      assert.ok(!existsSync(join(releases.dir, 'installer.record')), 'the installer did not run');
    } finally {
      process.kill(api.pid, 'SIGCONT');
    }
    // The server answers again: the edit kept in the window arrives.
    let state = '';
    await until('"Eggs and milk" on the server', async () => (state = await api.texts()).includes('"Eggs and milk"'), 120000)
      .catch((e) => assert.fail(`${e.message}; the server has: ${state.slice(0, 2000)} (${screenshot(session, join(artifacts, 'update-unsent.png'))})`));

    // "Back to your notes" has the focus; Enter leaves the overlay and the ready card shows again.
    keys('Return');
    await readyCard('ready-again');
    writeFileSync(join(releases.dir, 'server.pid'), String(api.pid));
    // "Restart now" with everything saved: the program stops its notes server, ends and lets the installer run.
    // Before that the page kept the ready version, to say what changed after the restart.
    assert.deepEqual(JSON.parse(pageStorage(user, 'tovrin.update.installing') ?? 'null'), { version: '0.1.18', notes: 'Faster start' });
    xdo('mousemove', ...RESTART_NOW.map(String), 'click', '1');
    const ended = await Promise.race([run.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, `the program ended itself:\n${run.stderr}`);
    await until('the installer to run', () => existsSync(join(releases.dir, 'installer.record')), 60000);
    assert.equal(readFileSync(join(releases.dir, 'installer.record'), 'utf8'), '--passive\nstopped\n');
    assert.ok(!alive(api.pid), 'the notes server was stopped');

    // The new version opens in the same user folder: the card says what changed, with the release's notes.
    run = runDesktop(session, user, { bin: releasedProgram('0.1.18'), env: releases.env });
    await until('the second start\'s first load', () => (user.serverLog().match(/GET \/api\/state 200/g) ?? []).length >= 2, 90000);
    await see('the updated card', [/You're on Tovrin 0\.1\.18/, /Faster start/], 120000);
    assert.ok((await notesApi(run, user).texts()).includes('"Eggs and milk"'), 'the note came through the update');
    // "Got it", the card's last control, by the keyboard: the card goes and the page forgets the version, so it
    // is not shown again.
    keys('shift+Tab');
    keys('Return');
    await until('the page to forget the installed version', () => pageStorage(user, 'tovrin.update.installing') === undefined, 30000);
    let text = '';
    await until('the updated card to go', () => !/You're on Tovrin/.test(text = windowText(join(artifacts, 'update-done.png'))), 30000)
      .catch((e) => assert.fail(`${e.message}; read: ${text}`));
  } finally {
    if (!run.exited) {
      run.proc.kill('SIGKILL');
      await run.exit;
    }
    releases.stop();
  }
});
