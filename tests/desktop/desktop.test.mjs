// The real tovrin-desktop under Xvfb in a private D-Bus session, with the stand-in notes server as its sidecar.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import {
  desktopBin, artifacts, startSession, freshUser, runDesktop, programFolder, childrenOf, alive, until, sleep,
  screenshot, pixel, near, notesServersOf, keepWhatFailed,
} from './session.mjs';

afterEach(keepWhatFailed);

const skip = existsSync(desktopBin) ? false : `the desktop program is not built (${desktopBin})`;
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

const authorizedStateRequest = /GET \/api\/state 200/;

// The one notes server the program runs.
function serverChild(run) {
  const servers = notesServersOf(run);
  return servers.length === 1 ? servers[0] : undefined;
}

function environOf(pid) {
  const env = {};
  for (const kv of readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)) {
    const i = kv.indexOf('=');
    env[kv.slice(0, i)] = kv.slice(i + 1);
  }
  return env;
}

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

test('window main loads the page with HostInfo and its first authorized request reaches the server', { skip, timeout: 240000 }, async () => {
  const user = freshUser();
  // Values the server must not inherit: it always gets "production" and port "0".
  process.env.NODE_ENV = 'development';
  process.env.K3LTO_PORT = '1234';
  const run = runDesktop(session, user);
  delete process.env.NODE_ENV;
  delete process.env.K3LTO_PORT;
  try {
    await until('the page\'s authorized request in server.log', () => authorizedStateRequest.test(user.serverLog()), 60000);
    const server = serverChild(run);
    assert.ok(server, 'the notes server runs under the desktop program');
    const env = environOf(server);
    const data = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data');
    assert.equal(env.K3LTO_DATA, data);
    assert.equal(env.K3LTO_DB, join(data, 'k3lto.db'));
    assert.equal(env.K3LTO_FILES, join(data, 'files'));
    assert.equal(env.K3LTO_DESKTOP, '1');
    assert.equal(env.K3LTO_PORT, '0');
    assert.equal(env.NODE_ENV, 'production');
    assert.equal(env.K3LTO_SECRET_BROKER, 'stdio');
    assert.match(env.K3LTO_APP_TOKEN, /^[0-9a-f]{64}$/);
    assert.equal(env.TOVRIN_PLUGIN_RUNNER_BIN, join(dirname(desktopBin), 'tovrin-plugin-runner'));
    assert.ok(!user.serverLog().includes(env.K3LTO_APP_TOKEN), 'the token is never logged');
    assert.ok(!user.serverLog().includes('@@tovrin:ready'), 'the ready line is not logged');

    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', env: { ...process.env, ...session.env } });
    const line = tree.split('\n').find((l) => l.includes('"Tovrin"') && /\d+x\d+\+/.test(l));
    assert.ok(line, `a window titled Tovrin:\n${tree}`);
    assert.match(line, /1280x820\+/);
    // The window carries the program's icon: 32 px, transparent corners, the page of the mark in its middle.
    const id = line.trim().split(/\s+/)[0];
    const icon = execFileSync('xprop', ['-id', id, '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON'],
      { encoding: 'utf8', env: { ...process.env, ...session.env } });
    const values = icon.slice(icon.indexOf('=') + 1).split(',').map(Number);
    assert.deepEqual(values.slice(0, 2), [32, 32], icon.slice(0, 200));
    const argb = (x, y) => (values[2 + y * 32 + x] >>> 0).toString(16).padStart(8, '0');
    assert.equal(argb(0, 0).slice(0, 2), '00');
    assert.equal(argb(16, 10), 'fff6f3ea');

    // The page's canvas colour (light theme) fills the window; on a fresh data folder the first-run welcome then
    // opens over it, dimming it with its scrim.
    const painted = ['251,251,250', '208,208,210'];
    let seen = '';
    await until('the page\'s canvas in the window', () => {
      seen = pixel(screenshot(session, join(artifacts, 'main-window.png')), 900, 600);
      return painted.some((colour) => near(seen, colour));
    }, 60000).catch((e) => assert.fail(`${e.message}; the last colour seen: ${seen}`));
  } finally {
    await stop(run);
  }
});

test('closing window main stops the notes server and ends the program', { skip, timeout: 240000 }, async () => {
  const user = freshUser();
  const run = runDesktop(session, user);
  try {
    await until('the page\'s first request', () => authorizedStateRequest.test(user.serverLog()), 60000);
    const server = serverChild(run);
    assert.ok(server);
    const closer = join(tmpdir(), `tovrin-close-window-${process.pid}`);
    execFileSync('gcc', ['-O2', join(dirname(fileURLToPath(import.meta.url)), 'close_window.c'), '-o', closer, '-lX11']);
    execFileSync(closer, ['Tovrin'], { env: { ...process.env, ...session.env } });
    // A program that stays up would never end; the budget is only for a busy machine.
    const ended = await Promise.race([run.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the program ended by itself');
    assert.ok(!alive(server), 'the notes server was stopped');
    assert.ok(!existsSync(join(user.env.XDG_RUNTIME_DIR, 'net.tovrin.desktop', 'instance')), 'the hand-over socket is gone');
  } finally {
    await stop(run);
  }
});

test('SIGKILL of the desktop program still ends the notes server', { skip, timeout: 240000 }, async () => {
  const user = freshUser();
  const run = runDesktop(session, user);
  try {
    await until('the server to listen', () => /listening on/.test(user.serverLog()) && serverChild(run), 60000);
    const server = serverChild(run);
    run.proc.kill('SIGKILL');
    await run.exit;
    await until('the notes server to end', () => !alive(server), 30000);
    // The next launch is a first instance again, although the killed one never cleaned up.
    const again = runDesktop(session, user);
    try {
      await until('a second server to listen', () => (user.serverLog().match(/listening on/g) ?? []).length === 2, 60000);
      assert.equal(again.exited, null);
    } finally {
      await stop(again);
    }
  } finally {
    await stop(run);
  }
});

test('a second launch hands its argument to the first and ends', { skip, timeout: 240000 }, async () => {
  const user = freshUser();
  const first = runDesktop(session, user);
  try {
    await until('the first instance to be up', () => authorizedStateRequest.test(user.serverLog()), 60000);
    // A second instance would keep running; the budget is only for a busy machine starting the program.
    const second = runDesktop(session, user, { args: ['tovrin://auth/callback?code=c1&state=s1'] });
    const ended = await Promise.race([second.exit, sleep(60000).then(() => null)]);
    assert.ok(ended, 'the second launch ended');
    assert.equal(ended.code, 0);
    assert.equal(first.exited, null, 'the first instance still runs');
    assert.equal((user.serverLog().match(/listening on/g) ?? []).length, 1, 'no second notes server');
  } finally {
    await stop(first);
  }
});

// A server that ends at once, either after the program has handed it its secrets (the stand-in script, which takes
// Node a moment to start) or before (a launcher that ends at once, while the program still reads the credential
// store): the person gets the same error at once, and the server's own words are in server.log.
const endingServers = [
  { name: 'a notes server that exits at once fails the start at once',
    folder: { serverScript: 'console.error("stand-in refuses to start"); process.exit(3);\n' },
    screenshot: 'start-error.png' },
  { name: 'a notes server that ends before its secrets are written to it fails the start the same way',
    folder: { launcher: '#!/bin/sh\necho "stand-in refuses to start" >&2\nexit 3\n', serverScript: '' } },
];
for (const server of endingServers) {
  test(server.name, { skip, timeout: 180000 }, async () => {
    const user = freshUser();
    const bin = programFolder(server.folder);
    const started = Date.now();
    const run = runDesktop(session, user, { bin });
    try {
      const expected = `Tovrin couldn't start its notes server.\n\nthe notes server didn't start; see ${join(user.logDir, 'server.log')}`;
      // The program waits up to 90 seconds for a server that runs; this one has ended, so the wait ends with it.
      await until('the start-up error', () => run.stderr.includes(expected), 60000);
      assert.ok(Date.now() - started < 60000, 'the wait ended with the server, not after 90 seconds');
      await until('the server\'s own words in server.log', () => user.serverLog().includes('stand-in refuses to start'), 20000);
      await sleep(500);
      if (server.screenshot) screenshot(session, join(artifacts, server.screenshot));
      assert.equal(run.exited, null, 'the error box waits for the person');
    } finally {
      await stop(run);
    }
  });
}

test('a missing tovrin-node fails with "couldn\'t start " and its path', { skip, timeout: 180000 }, async () => {
  const user = freshUser();
  const bin = programFolder({ launcher: false });
  const run = runDesktop(session, user, { bin });
  try {
    const expected = `Tovrin couldn't start its notes server.\n\ncouldn't start ${join(dirname(bin), 'tovrin-node')}: No such file or directory`;
    await until('the start-up error', () => run.stderr.includes(expected), 60000);
    assert.deepEqual(childrenOf(run.proc.pid), [], 'nothing was started');
  } finally {
    await stop(run);
  }
});
