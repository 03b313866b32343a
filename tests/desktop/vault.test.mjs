// The credential vault and the secret broker across programs: the real tovrin-desktop keeps the stand-in notes
// server's AI keys in the Secret Service (gnome-keyring, unlocked in the test's private D-Bus session).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  desktopBin, startSession, freshUser, runDesktop, notesServersOf, alive, until, keepWhatFailed,
} from './session.mjs';

afterEach(keepWhatFailed);

function missingTool() {
  for (const tool of ['gnome-keyring-daemon', 'secret-tool']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return tool;
    }
  }
  return null;
}
const tool = missingTool();
const skip = !existsSync(desktopBin)
  ? `the desktop program is not built (${desktopBin})`
  : tool ? `${tool} is not installed` : false;

const NAMESPACE = 'net.tovrin.desktop.production';

// The one notes server the program runs.
function serverChild(run) {
  const servers = notesServersOf(run);
  return servers.length === 1 ? servers[0] : undefined;
}

// Waits for the `nth` start of the notes server in this user's server.log; gives its address, token and pid.
async function serverOf(run, user, nth) {
  const starts = () => [...user.serverLog().matchAll(/listening on 127\.0\.0\.1:(\d+)/g)];
  await until(`notes server start ${nth}`, () => starts().length >= nth && serverChild(run), 60000);
  const pid = serverChild(run);
  const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  const token = environ.find((kv) => kv.startsWith('K3LTO_APP_TOKEN=')).slice('K3LTO_APP_TOKEN='.length);
  return { base: `http://127.0.0.1:${starts()[nth - 1][1]}`, token, pid };
}

async function api(server, method, path, body) {
  const res = await fetch(server.base + path, {
    method,
    headers: { authorization: `Bearer ${server.token}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Ends the desktop program the way a person's session would (SIGTERM) and waits for its notes server too.
async function stop(run, server) {
  if (!run.exited) {
    run.proc.kill('SIGTERM');
    await run.exit;
  }
  if (server) await until('the notes server to end', () => !alive(server.pid), 60000);
}

// The raw secret of one credential in the session's keyring, or null.
function keyringBlob(session, target) {
  try {
    return execFileSync('secret-tool', ['lookup', 'target', target], { env: { ...process.env, ...session.env } });
  } catch {
    return null;
  }
}

test('an AI key stored through the broker is in the next snapshot, survives a restart and is never logged', { skip, timeout: 480000 }, async () => {
  const session = await startSession();
  const user = freshUser();
  const key = `sk-ant-${randomBytes(24).toString('hex')}`;
  const runs = [];
  let server;
  try {
    const first = runDesktop(session, user);
    runs.push(first);
    server = await serverOf(first, user, 1);
    assert.equal((await api(server, 'GET', '/api/ai/keys')).body.anthropic.set, false);

    // The server asks the desktop to store, then to reload, and answers from the reload's snapshot.
    const put = await api(server, 'PUT', '/api/ai/keys', { name: 'anthropic', key });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    assert.equal(put.body.anthropic.set, true);
    assert.equal(put.body.anthropic.hint, key.slice(-4));
    await until('the reload\'s snapshot in server.log', () => /\[secrets\] snapshot 2: 1 secrets, complete=true/.test(user.serverLog()), 60000);
    // Kept in the Secret Service as the store layer writes it: UTF-16 little-endian code units.
    assert.deepEqual(keyringBlob(session, `${NAMESPACE}/ai:anthropic`), Buffer.from(key, 'utf16le'));

    await stop(first, server);
    const second = runDesktop(session, user);
    runs.push(second);
    server = await serverOf(second, user, 2);
    // The first snapshot of the new run already holds the key.
    const after = await api(server, 'GET', '/api/ai/keys');
    assert.equal(after.body.anthropic.set, true);
    assert.equal(after.body.anthropic.hint, key.slice(-4));
    assert.equal(after.body.openrouter.set, false);

    // Removing it goes through the broker too, and the next run starts without it.
    const removed = await api(server, 'PUT', '/api/ai/keys', { name: 'anthropic', key: null });
    assert.equal(removed.status, 200, JSON.stringify(removed.body));
    assert.equal(removed.body.anthropic.set, false);
    assert.equal(keyringBlob(session, `${NAMESPACE}/ai:anthropic`), null);
    await stop(second, server);
    const third = runDesktop(session, user);
    runs.push(third);
    server = await serverOf(third, user, 3);
    assert.equal((await api(server, 'GET', '/api/ai/keys')).body.anthropic.set, false);
    await stop(third, server);

    const log = user.serverLog();
    assert.match(log, /ai key anthropic saved/);
    assert.ok(!log.includes(key), 'the key is never in server.log');
    assert.ok(!log.includes(key.slice(0, -4)), 'no part of the key but its hint is in server.log');
    for (const run of runs) assert.ok(!run.stdout.includes(key) && !run.stderr.includes(key), 'nor in the program\'s output');
  } finally {
    for (const run of runs) await stop(run);
    session.stop();
  }
});

test('device keys that are not text: logged at start, the snapshot is incomplete and no key is kept', { skip, timeout: 240000 }, async () => {
  const session = await startSession();
  const user = freshUser();
  // Three bytes: an odd length, so no UTF-16 text.
  execFileSync('secret-tool', ['store', '--label=device keys', 'xdg:schema', 'net.tovrin.Credential',
    'target', `${NAMESPACE}/device:keys`, 'user', 'device:keys'], { input: 'abc', env: { ...process.env, ...session.env } });
  const run = runDesktop(session, user);
  let server;
  try {
    server = await serverOf(run, user, 1);
    const lines = user.serverLog().split('\n');
    const loadMessage = lines.indexOf('[secrets] device:keys isn\'t text; left as it is');
    assert.ok(loadMessage >= 0, user.serverLog());
    assert.ok(lines.some((l) => /\[secrets\] snapshot 1: 0 secrets, complete=false/.test(l)), user.serverLog());

    const put = await api(server, 'PUT', '/api/ai/keys', { name: 'openrouter', key: 'sk-or-refused-0123456789' });
    const notKept = 'not kept: Tovrin couldn\'t read all of this device\'s secrets when it started, so it writes none until it can';
    assert.equal(put.status, 502);
    assert.equal(put.body.error, notKept);
    await until('the refusal in server.log', () => user.serverLog().includes(`[secrets] couldn't keep ai:openrouter in Credential Manager: ${notKept}`), 60000);
    // The reload after the refusal logged the load message again; the device keys were left as they were.
    assert.equal(user.serverLog().split('\n').filter((l) => l === '[secrets] device:keys isn\'t text; left as it is').length, 2);
    assert.equal(keyringBlob(session, `${NAMESPACE}/ai:openrouter`), null);
    assert.deepEqual(keyringBlob(session, `${NAMESPACE}/device:keys`), Buffer.from('abc'));
    assert.ok(!user.serverLog().includes('sk-or-refused-0123456789'));
  } finally {
    await stop(run, server);
    session.stop();
  }
});
