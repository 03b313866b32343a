// Nothing the person typed is lost, and the program keeps its notes server alive and its process tree tidy, in the
// real tovrin-desktop under Xvfb: a line typed as the notes server is killed is there after the window closes and
// the program starts again; the server killed three times between lines is started again each time and every line
// arrives; the desktop killed outright while a plugin runs leaves no process of the server's tree behind.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { join } from 'node:path';
import {
  repo, desktopBin, artifacts, startSession, freshUser, runDesktop, notesServersOf, descendantsOf, cmdlineOf, alive,
  until, sleep, xHelper, screenshot, screenLines, welcomed, notesApi, has, keepWhatFailed, newNote, newNoteTyped,
  typeWhileServerStopped, onServer,
} from './session.mjs';
import { a11yMissing } from './a11y.mjs';

afterEach(keepWhatFailed);

const Database = createRequire(join(repo, 'server', 'package.json'))('better-sqlite3');
const skip = !existsSync(desktopBin) ? `the desktop program is not built (${desktopBin})`
  : !has('xdotool') || !has('tesseract') ? 'xdotool or tesseract is missing' : a11yMissing();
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

// Waits until every one of `texts` is read in the window (the reading may lose a space between words); the
// screenshot is kept as `name`.
async function inWindow(name, texts) {
  const shot = join(artifacts, name);
  const squeeze = (t) => t.replace(/\s+/g, '');
  let read = '';
  await until(texts.map((t) => `"${t}"`).join(', ') + ' in the window', () => {
    screenshot(session, shot);
    read = screenLines(shot).join(' | ');
    return texts.every((t) => squeeze(read).includes(squeeze(t)));
  }, 60000).catch((e) => assert.fail(`${e.message}; read: ${read} (${shot})`));
}

test('a line typed as the notes server is killed is there after the window closes and the program starts again', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  let run = runDesktop(session, user);
  try {
    await newNoteTyped(session, run, user, 'Eggs');

    // The server stops answering and is killed while the person types; the window closes before anything could
    // start it again.
    const server = typeWhileServerStopped(session, run, ' and milk');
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
    await inWindow('durable-line-kept.png', ['Eggs and milk']);
  } finally {
    await stop(run);
  }
});

test('a notes server killed three times between lines is started again each time and every line arrives', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  try {
    await newNote(session, run, user);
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

test('a notes server that cannot have its old port again starts on another, and the page follows it there', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  const squatter = createServer();
  try {
    await newNote(session, run, user);
    xdo('type', '--delay', '60', 'Before');
    await onServer(run, user, 'Before');
    const old = notesApi(run, user);
    // The server goes, and something else takes its port before it can be started again.
    process.kill(old.pid, 'SIGKILL');
    // Taken the moment the killed server lets it go (it is started again a second later at the earliest).
    const take = () => new Promise((resolve) => {
      squatter.once('error', () => resolve(false)).listen(Number(old.port), '127.0.0.1', () => resolve(true));
    });
    await until('the old port', take, 1000);
    await until('a server on another port', () => {
      const ports = [...user.serverLog().matchAll(/running again on port (\d+)/g)].map((m) => m[1]);
      return ports.length > 0 && ports.at(-1) !== old.port;
    }, 120000);
    // The window loaded the page again with the new address: what is typed now (wherever the reloaded page puts
    // it) reaches the new server.
    await inWindow('durable-moved-port.png', ['Before']);
    xdo('type', '--delay', '60', 'After the move');
    const api = notesApi(run, user);
    assert.notEqual(api.port, old.port);
    await until('the words typed after the move on the new server', async () => (await api.texts()).includes('After the move'), 120000);
  } finally {
    squatter.close();
    await stop(run);
  }
});

test('a notes server that keeps ending is left stopped after five quick starts, the page says so, and the words wait for the next start', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  let run = runDesktop(session, user);
  try {
    await newNote(session, run, user);
    xdo('type', '--delay', '60', 'Kept');
    await onServer(run, user, 'Kept');
    // Each server is killed as soon as it runs: five starts follow, 1, 2, 4, 8 and 16 s after each end.
    let last;
    for (let end = 1; end <= 6; end++) {
      const server = await until(`notes server ${end}`, () => notesServersOf(run).find((pid) => pid !== last), 90000);
      process.kill(server, 'SIGKILL');
      await until('the killed server to end', () => !alive(server), 30000);
      last = server;
    }
    await until('the program to give up', () => /\[sidecar\] the notes server ended 5 times in a row soon after starting; it is not started again until Tovrin restarts/.test(user.serverLog()), 60000);
    const log = user.serverLog();
    assert.deepEqual([...log.matchAll(/starting the notes server again in (\d+) s/g)].map((m) => Number(m[1])), [1, 2, 4, 8, 16]);

    // The window stays, says that the words wait, and keeps them for the next start.
    xdo('type', '--delay', '60', ' safe');
    await inWindow('durable-given-up.png', ['Edits waiting to save', 'Kept safe']);
    assert.equal(run.exited, null, 'the program still runs');
    assert.deepEqual(notesServersOf(run), []);
    execFileSync(xHelper('close_window'), ['Tovrin'], { env: xenv() });
    assert.deepEqual(await Promise.race([run.exit, sleep(60000).then(() => null)]), { code: 0, signal: null });
    run = runDesktop(session, user);
    await onServer(run, user, 'Kept safe');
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
