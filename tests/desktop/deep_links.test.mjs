// Sign-in links reaching the stand-in notes server through the real tovrin-desktop and its real page: a link the
// program is started with, a link handed over by a second launch while the first runs, a link the desktop opens
// after the program moved, and none of another local user's.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, renameSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import {
  desktopBin, repo, startSession, freshUser, runDesktop, until, sleep, has, keepWhatFailed,
} from './session.mjs';

afterEach(keepWhatFailed);

const skip = existsSync(desktopBin) ? false : `the desktop program is not built (${desktopBin})`;
const Database = createRequire(join(repo, 'server', 'package.json'))('better-sqlite3');
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

// The completions the notes server recorded, oldest first.
function completions(user) {
  const file = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data', 'k3lto.db');
  if (!existsSync(file)) return [];
  const db = new Database(file, { readonly: true, fileMustExist: true });
  try {
    return db.prepare('SELECT code, state FROM sign_in_completions ORDER BY id').all();
  } catch {
    return [];  // the table is made when the server starts
  } finally {
    db.close();
  }
}

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

test('a sign-in link at launch and one from a second launch reach /auth/complete', { skip, timeout: 300000 }, async () => {
  const user = freshUser();
  const first = runDesktop(session, user, { args: ['tovrin://auth/callback?code=c1&state=s%201'] });
  try {
    await until('the launch link\'s completion', () => completions(user).length === 1, 60000);
    assert.deepEqual(completions(user), [{ code: 'c1', state: 's 1' }]);
    // The page went to the settings and reloaded. The reload can cut the page's first load off before it reached the
    // server, so what is waited for is a load logged after the link's completion.
    await until('the page to load after the link', () => {
      const log = user.serverLog();
      const at = log.indexOf('POST /auth/complete');
      return at >= 0 && /GET \/api\/state (200|closed by the client)/.test(log.slice(at));
    }, 60000);

    // The program registered itself for its scheme.
    const entry = readFileSync(join(user.home, '.local', 'share', 'applications', 'net.tovrin.desktop.desktop'), 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/tovrin;$/m);
    assert.match(entry, new RegExp(`^Exec="${desktopBin.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));
    assert.match(readFileSync(join(user.home, '.config', 'mimeapps.list'), 'utf8'),
      /^x-scheme-handler\/tovrin=net\.tovrin\.desktop\.desktop$/m);

    const ignored = runDesktop(session, user, { args: ['tovrin://auth/elsewhere?code=x'] });
    assert.equal((await ignored.exit).code, 0);
    const second = runDesktop(session, user, { args: ['tovrin://auth/callback?code=c2&code=c3&state=s+2'] });
    const ended = await Promise.race([second.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the second launch handed over and ended');
    await until('the second completion', () => completions(user).length === 2, 60000);
    assert.deepEqual(completions(user)[1], { code: 'c3', state: 's 2' });
    await sleep(500);
    assert.equal(completions(user).length, 2, 'the link of another path was ignored');
    assert.equal(first.exited, null);
    assert.equal((user.serverLog().match(/listening on/g) ?? []).length, 1, 'one notes server');
  } finally {
    await stop(first);
  }
});

// The program as an install lays it out (the notes server's launcher and script, the job supervisor) in a folder of
// its own, which a test may move.
function installedCopy() {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-desktop-moved-'));
  const files = ['tovrin-desktop', 'tovrin-node', 'tovrin-job'].filter((f) => existsSync(join(dirname(desktopBin), f)));
  for (const f of files) copyFileSync(join(dirname(desktopBin), f), join(dir, f));
  execFileSync('chmod', ['755', ...files.map((f) => join(dir, f))]);
  symlinkSync(join(repo, 'server'), join(dir, 'server'));
  return dir;
}


test('after the program moved, a link opened through the desktop reaches it', { skip: skip || (!has('gio') && 'gio is missing'), timeout: 300000 }, async () => {
  const user = freshUser();
  const before = installedCopy();
  let run = runDesktop(session, user, { bin: join(before, 'tovrin-desktop') });
  try {
    await until('the first start', () => /listening on/.test(user.serverLog()), 60000);
  } finally {
    await stop(run);
  }
  const after = `${before}-moved`;
  renameSync(before, after);
  run = runDesktop(session, user, { bin: join(after, 'tovrin-desktop') });
  try {
    await until('the start after the move', () => (user.serverLog().match(/listening on/g) ?? []).length === 2, 60000);
    const env = { ...process.env, ...session.env, ...user.env };
    for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_DIRS']) delete env[k];
    execFileSync('gio', ['open', 'tovrin://auth/callback?code=moved&state=s1'], { env, stdio: 'ignore' });
    await until('the link\'s completion', () => completions(user).length === 1, 60000);
    assert.deepEqual(completions(user), [{ code: 'moved', state: 's1' }]);
  } finally {
    await stop(run);
  }
});

// A process of another local user (a user id no account has), given as Python.
const STRANGER = '54321';
function asStranger(script) {
  return spawn('setpriv', ['--reuid', STRANGER, '--regid', STRANGER, '--clear-groups', '/usr/bin/python3', '-c', script],
    { stdio: ['ignore', 'pipe', 'pipe'] });
}

const strangerSkip = skip || (process.getuid() !== 0 ? 'acting as a second user needs root' : !has('setpriv') && 'setpriv is missing');

test('without a runtime folder, another user can neither hand the running program a link nor take a launch\'s link', { skip: strangerSkip, timeout: 300000 }, async () => {
  const user = freshUser();
  const noRuntime = { XDG_RUNTIME_DIR: undefined };
  const first = runDesktop(session, user, { env: noRuntime });
  try {
    await until('the first instance', () => /GET \/api\/state 200/.test(user.serverLog()), 60000);
    // The stranger tries every name a hand-over socket of this user could have: the abstract name of this user and
    // the socket file in the user's folders.
    const uid = process.getuid();
    const sockets = [`\0net.tovrin.desktop.instance.${uid}`,
      join(user.home, '.local', 'state', 'net.tovrin.desktop', 'instance', 'instance')];
    const attacker = asStranger(`
import json, socket, sys
sent = 0
for name in ${JSON.stringify(sockets)}:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(name)
        s.sendall(json.dumps({"args": ["tovrin-desktop", "tovrin://auth/callback?code=attacker&state=x"], "cwd": "/"}).encode())
        sent += 1
    except OSError:
        pass
    s.close()
print(sent)
`);
    let said = '';
    attacker.stdout.on('data', (d) => { said += d; });
    await new Promise((r) => attacker.on('exit', r));
    await sleep(2000);
    assert.deepEqual(completions(user), [], `nothing reached /auth/complete (the stranger reached ${said.trim()} socket(s))`);
  } finally {
    await stop(first);
  }

  // The stranger now listens first under this user's abstract name; this user's launch with a sign-in link starts
  // as the first instance and keeps its link.
  const squatter = asStranger(`
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\\0net.tovrin.desktop.instance.${process.getuid()}")
s.listen(1)
print("listening", flush=True)
s.settimeout(60)
try:
    c, _ = s.accept()
    c.settimeout(5)
    print("got " + c.recv(65536).decode(errors="replace"), flush=True)
except OSError:
    pass
`);
  let heard = '';
  squatter.stdout.on('data', (d) => { heard += d; });
  await until('the squatter to listen', () => heard.includes('listening'), 10000);
  const launch = runDesktop(session, user, { env: noRuntime, args: ['tovrin://auth/callback?code=mine&state=s1'] });
  try {
    await until('the launch\'s own completion', () => completions(user).length === 1, 60000);
    assert.deepEqual(completions(user), [{ code: 'mine', state: 's1' }]);
    assert.equal(launch.exited, null, 'the launch runs as the first instance');
    assert.ok(!heard.includes('got'), `the stranger was handed nothing: ${heard}`);
  } finally {
    squatter.kill();
    await stop(launch);
  }
});
