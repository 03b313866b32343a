// The real desktop program's commands driven through its command bridge, with real peers: the shell test
// program (the real program with the page of shell-page/) under Xvfb, python3-dbusmock's notification daemon on
// the session bus, and an HTTPS release service with a certificate authority and minisign key made here.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startSession, freshUser, runDesktop, programFolder, notesServerOf, releaseService, alive, until, sleep, xHelper,
  keepWhatFailed,
} from './session.mjs';
import { shellTestBin, announcingServer, startControl } from './shell_page.mjs';

afterEach(keepWhatFailed);

const skip = existsSync(shellTestBin) ? false : `the shell test program is not built (${shellTestBin})`;
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

function gdbus(...args) {
  return execFileSync('gdbus', ['call', '--session', ...args], { encoding: 'utf8', env: { ...process.env, ...session.env } });
}

// Starts the shell test program with its announcing notes server; resolves once the page has loaded.
async function startShell(user, env = {}) {
  const control = await startControl();
  const bin = programFolder({ program: shellTestBin, serverScript: announcingServer });
  const run = runDesktop(session, user, { bin, env: { TOVRIN_TEST_CONTROL_PORT: String(control.port), ...env } });
  await until('the shell test page', () => control.events.some((e) => e.what === 'loaded') || run.exited, 60000);
  assert.equal(run.exited, null, `the program runs:\n${run.stderr}`);
  return { control, run };
}

test('a notification is shown by the desktop and a tap brings its page to the front', { skip, timeout: 300000 }, async () => {
  const daemon = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon'],
    { env: { ...process.env, ...session.env }, stdio: 'ignore' });
  const away = spawn(xHelper('x_focus'), ['away'], { env: { ...process.env, ...session.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  const user = freshUser();
  let shell;
  try {
    const nameOwned = () => gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.Notifications').includes('true');
    await until('the notification daemon', nameOwned, 60000);
    shell = await startShell(user);
    const { control } = shell;
    assert.deepEqual(await control.invoke('show_notification', { kind: 'reply' }), { err: 'Enable notifications first.' });
    const enabled = await control.invoke('enable_notifications');
    assert.equal(enabled.ok.enabled, true);
    assert.deepEqual(await control.invoke('show_notification', { kind: 'reply' }), { ok: null });
    const calls = gdbus('--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
      '--method', 'org.freedesktop.DBus.Mock.GetCalls');
    assert.match(calls, /'Notify', \[<'Tovrin'>, <uint32 0>, <''>, <'Tovrin'>, <'New replies or mentions'>/);

    // Another window takes the focus; then the person taps the notification.
    await until('the focus elsewhere', () => execFileSync(xHelper('x_focus'), ['title'],
      { encoding: 'utf8', env: { ...process.env, ...session.env } }).trim() === 'elsewhere', 60000);
    gdbus('--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
      '--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us',
      "[<uint32 1>, <'default'>]");
    await until('the page on the inbox', () => control.events.some((e) => e.hash === '#/inbox'), 60000);
    await until('window main focused', () => execFileSync(xHelper('x_focus'), ['title'],
      { encoding: 'utf8', env: { ...process.env, ...session.env } }).trim() === 'Tovrin', 60000);
  } finally {
    if (shell) {
      shell.control.close();
      await stop(shell.run);
    }
    away.kill();
    daemon.kill();
  }
});

test('an update is found, downloaded and installed by restart_to_update', { skip, timeout: 300000 }, async () => {
  const releases = await releaseService();
  const { dir } = releases;
  const user = freshUser();
  let shell;
  try {
    shell = await startShell(user, releases.env);
    const { control, run } = shell;
    // The background loop's first check, a second after start, finds and downloads the release.
    let status;
    await until('the update to be ready', async () => {
      status = (await control.invoke('update_status')).ok;
      return status.state === 'ready' || status.state === 'error';
    }, 60000);
    assert.equal(status.state, 'ready', JSON.stringify(status));
    assert.equal(status.version, '0.1.18');
    assert.equal(status.notes, 'Faster start');
    assert.equal(status.downloaded, readFileSync(join(dir, 'installer')).length);

    const server = notesServerOf(run);
    assert.ok(server, 'the notes server runs');
    writeFileSync(join(dir, 'server.pid'), String(server));
    control.send('restart_to_update');
    const ended = await Promise.race([run.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the program ended itself');
    await until('the installer to run', () => existsSync(join(dir, 'installer.record')), 60000);
    assert.equal(readFileSync(join(dir, 'installer.record'), 'utf8'), '--passive\nstopped\n');
    assert.ok(!alive(server));
  } finally {
    if (shell) {
      shell.control.close();
      await stop(shell.run);
    }
    releases.stop();
  }
});

test('an installer that does not start leaves the notes server running, and the page is told why', { skip, timeout: 300000 }, async () => {
  // Signed bytes that are no program: the system refuses to start them.
  const releases = await releaseService({ installer: 'not a program\n' });
  const user = freshUser();
  let shell;
  try {
    shell = await startShell(user, releases.env);
    const { control, run } = shell;
    await until('the update to be ready', async () => (await control.invoke('update_status')).ok.state === 'ready', 60000);
    const server = notesServerOf(run);
    assert.ok(server, 'the notes server runs');

    const answer = await control.invoke('restart_to_update');
    assert.deepEqual(answer, { err: "couldn't start the installer: Exec format error" });
    const status = (await control.invoke('update_status')).ok;
    assert.equal(status.state, 'error');
    assert.equal(status.error, answer.err);
    assert.equal(run.exited, null, 'the program runs');
    // The server was stopped for the installer and runs again, on the same address: the page still reaches it.
    assert.ok(!alive(server), 'the server stopped for the installer is gone');
    assert.ok(notesServerOf(run), 'a notes server runs again');
    assert.ok((await control.invoke('update_status')).ok, 'the page still answers');
    assert.match(user.serverLog(), /\[sidecar\] the notes server is running again on port \d+/);
  } finally {
    if (shell) {
      shell.control.close();
      await stop(shell.run);
    }
    releases.stop();
  }
});

test('with no notification service and no settings program the page is told so in words, not the bus\'s', { skip, timeout: 300000 }, async () => {
  const user = freshUser();
  // A PATH without any settings program; nothing owns the notification service's name on this session's bus.
  const shell = await startShell(user, { PATH: '/nonexistent' });
  try {
    const { control } = shell;
    assert.equal((await control.invoke('enable_notifications')).ok.enabled, true);
    assert.deepEqual(await control.invoke('show_notification', { kind: 'test' }), {
      err: "No notification service is running on this desktop. Notifications need one: the desktop's own, or a " +
        'notification daemon such as dunst or mako.',
    });
    assert.deepEqual(await control.invoke('open_notification_settings'), {
      err: 'No settings program is installed to open the notification settings. "Open system settings" needs ' +
        'GNOME Settings (gnome-control-center) or KDE System Settings (systemsettings).',
    });
  } finally {
    shell.control.close();
    await stop(shell.run);
  }
});
