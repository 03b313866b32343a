// Nothing the person typed is lost, and the program keeps its notes server alive and its process tree tidy, in the
// real tovrin-desktop under Xvfb: a line typed as the notes server is killed is there after the window closes and
// the program starts again; the server killed three times between lines is started again each time and every line
// arrives; the desktop killed outright while a plugin runs leaves no process of the server's tree behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import {
  repo, desktopBin, artifacts, startSession, freshUser, runDesktop, notesServersOf, descendantsOf, cmdlineOf, alive,
  until, sleep, xHelper, screenshot, screenLines, welcomed, notesApi,
} from './session.mjs';

const Database = createRequire(join(repo, 'server', 'package.json'))('better-sqlite3');
const has = (tool) => { try { execFileSync('which', [tool], { stdio: 'ignore' }); return true; } catch { return false; } };
const skip = !existsSync(desktopBin) ? `the desktop program is not built (${desktopBin})`
  : !has('xdotool') || !has('tesseract') ? 'xdotool or tesseract is missing' : false;
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

const xenv = () => ({ ...process.env, ...session.env });
const xdo = (...args) => execFileSync('xdotool', args, { env: xenv() });

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

// The texts of the live blocks in the notes server's file, read while no server runs.
function storedTexts(user) {
  const file = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data', 'k3lto.db');
  const db = new Database(file, { readonly: true, fileMustExist: true });
  try {
    return db.prepare('SELECT text FROM blocks WHERE deleted_at IS NULL').all().map((r) => r.text);
  } finally {
    db.close();
  }
}

// Waits until the running notes server holds a block with exactly `text`.
async function onServer(run, user, text, timeoutMs = 120000) {
  let seen = '';
  await until(`"${text}" on the server`, async () => {
    if (notesServersOf(run).length !== 1) return false;
    seen = await notesApi(run, user).texts();
    return seen.includes(JSON.stringify(text));
  }, timeoutMs).catch((e) => assert.fail(`${e.message}; the server has: ${seen.slice(0, 1500)}`));
}

// A new note with the focus in its title, made with Ctrl+N once the page shows the notes.
async function newNote(run, user) {
  await until('the page\'s first load', () => /GET \/api\/state 200/.test(user.serverLog()), 90000);
  const api = notesApi(run, user);
  const count = async () => { try { return JSON.parse(await api.texts()).blocks.length; } catch { return -1; } };
  const before = await until('the notes on the server', async () => { const n = await count(); return n >= 0 ? { n } : undefined; }, 60000);
  xdo('key', 'ctrl+n');
  await until('the new note on the server', async () => (await count()) === before.n + 1, 60000);
}

test('a line typed as the notes server is killed is there after the window closes and the program starts again', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  let run = runDesktop(session, user);
  try {
    await newNote(run, user);
    xdo('type', '--delay', '60', 'Eggs');
    await onServer(run, user, 'Eggs');

    // The server stops answering and is killed while the person types; the window closes before anything could
    // start it again.
    const [server] = notesServersOf(run);
    process.kill(server, 'SIGSTOP');
    xdo('type', '--delay', '60', ' and milk');
    await sleep(300);
    process.kill(server, 'SIGKILL');
    execFileSync(xHelper('close_window'), ['Tovrin'], { env: xenv() });
    const ended = await Promise.race([run.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the program ended by itself');
    const stored = storedTexts(user);
    assert.ok(stored.includes('Eggs') && !stored.includes('Eggs and milk'), `the server never took the line: ${stored}`);

    // The next start sends what the page kept: the line is on the server and in the window.
    run = runDesktop(session, user);
    await onServer(run, user, 'Eggs and milk');
    const shot = join(artifacts, 'durable-line-kept.png');
    let read = '';
    await until('"Eggs and milk" in the window', () => {
      screenshot(session, shot);
      read = screenLines(shot).join(' | ');
      return read.includes('Eggs and milk');
    }, 60000).catch((e) => assert.fail(`${e.message}; read: ${read} (${shot})`));
  } finally {
    await stop(run);
  }
});

test('a notes server killed three times between lines is started again each time and every line arrives', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  try {
    await newNote(run, user);
    xdo('type', '--delay', '60', 'one');
    await onServer(run, user, 'one');
    let line = 'one';
    for (const word of ['two', 'three', 'four']) {
      const [server] = notesServersOf(run);
      process.kill(server, 'SIGKILL');
      // Typed while no server runs.
      xdo('type', '--delay', '60', ` ${word}`);
      line += ` ${word}`;
      await until('the killed server to end', () => !alive(server), 30000);
      await onServer(run, user, line);
      assert.equal(run.exited, null, 'the program still runs');
    }
    const log = user.serverLog();
    assert.equal((log.match(/\[sidecar\] the notes server ended unexpectedly \(killed by signal 9\)/g) ?? []).length, 3, log);
    assert.equal((log.match(/\[sidecar\] the notes server is running again on port \d+/g) ?? []).length, 3, log);
    assert.equal(notesServersOf(run).length, 1, 'one notes server at the end');
  } finally {
    await stop(run);
  }
});

test('the desktop killed outright while a plugin runs leaves nothing of the notes server\'s tree behind', { skip, timeout: 600000 }, async (t) => {
  // The build lays the runner and the component out beside the program.
  if (!existsSync(join(repo, 'build', 'desktop', 'tovrin-plugin-runner')) || !existsSync(join(repo, 'build', 'desktop', 'plugin-runtime', 'tovrin_plugin_js.wasm'))) {
    t.skip('the plugin runner or the QuickJS component is not built');
    return;
  }
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  try {
    await until('the notes server to listen', () => /listening on/.test(user.serverLog()), 90000);
    // The sample plugin, dropped into the plugins folder, found and approved: the server runs it in a runner.
    const plugins = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data', 'plugins', 'reading');
    mkdirSync(plugins, { recursive: true });
    copyFileSync(join(repo, 'plugin-runtime', 'peer', 'fixtures', 'reading.cjs'), join(plugins, 'background.js'));
    const api = notesApi(run, user);
    assert.equal((await api.json('POST', '/api/plugins/reload', {})).status, 200);
    assert.equal((await api.json('POST', '/api/plugins/you.reading/grant', {})).status, 200);
    // The notes server's tree: the job's supervisor holding it, the server, and what the server started.
    const [server] = notesServersOf(run);
    const job = descendantsOf(run.proc.pid).filter((pid) => cmdlineOf(pid)[0]?.endsWith('tovrin-job'));
    const tree = await until('a plugin runner started by the notes server', () => {
      const pids = descendantsOf(server);
      return pids.some((pid) => cmdlineOf(pid).some((a) => a.endsWith('tovrin-plugin-runner'))) ? [...job, server, ...pids] : undefined;
    }, 120000);

    run.proc.kill('SIGKILL');
    await run.exit;
    await sleep(1000);
    const left = tree.filter(alive).map((pid) => `${pid} ${cmdlineOf(pid).join(' ')}`);
    assert.deepEqual(left, [], 'nothing of the job is left a second after the desktop was killed');
  } finally {
    await stop(run);
  }
});
