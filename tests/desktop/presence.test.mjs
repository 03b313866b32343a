// The page's presence check against the real desktop program: the notes app's own `confirmPresence` (built from
// web/src with the web room's bundler) asks through the shell test program's command bridge, and the program asks
// python3-dbusmock's polkitd on the test's private bus, which plays the person's answers.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startSession, freshUser, runDesktop, programFolder, repo, until, keepWhatFailed } from './session.mjs';
import { shellTestBin, announcingServer, startControl } from './shell_page.mjs';

afterEach(keepWhatFailed);

const action = 'net.tovrin.desktop.confirm-presence';
const webRequire = createRequire(join(repo, 'web', 'package.json'));
const skip = !existsSync(shellTestBin)
  ? `the shell test program is not built (${shellTestBin})`
  : !existsSync(join(repo, 'web', 'node_modules', 'rolldown')) ? 'the web room is not set up (npm ci)' : false;
let session;
let presence;
let bundleDir;

before(async () => {
  if (skip) return;
  session = await startSession();
  bundleDir = mkdtempSync(join(tmpdir(), 'tovrin-presence-'));
  const { build } = await import(pathToFileURL(webRequire.resolve('rolldown')).href);
  const file = join(bundleDir, 'presence.mjs');
  await build({
    input: join(repo, 'web', 'src', 'account', 'presence.ts'),
    output: { file, format: 'esm' },
    platform: 'browser',
    logLevel: 'silent',
    write: true,
  });
  presence = await import(pathToFileURL(file).href);
});
after(() => {
  session?.stop();
  if (bundleDir) rmSync(bundleDir, { recursive: true, force: true });
});

test('the page reads the desktop\'s presence answers: verified and unavailable go on, cancelled stops, a failure shows', { skip, timeout: 180000 }, async () => {
  // polkit lives on the system bus: here, the session's private bus.
  const busEnv = { ...process.env, ...session.env, DBUS_SYSTEM_BUS_ADDRESS: session.env.DBUS_SESSION_BUS_ADDRESS };
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args], { encoding: 'utf8', env: busEnv });
  const polkitOwned = () => gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.PolicyKit1').includes('true');
  const mock = (method, ...args) => gdbus('--dest', 'org.freedesktop.PolicyKit1', '--object-path',
    '/org/freedesktop/PolicyKit1/Authority', '--method', `org.freedesktop.DBus.Mock.${method}`, ...args);
  // The person's answer to the authentication dialog (flags 1: interaction allowed).
  const answerWith = (code) => mock('AddMethod', 'org.freedesktop.PolicyKit1.Authority', 'CheckAuthorization',
    '(sa{sv})sa{ss}us', '(bba{ss})', JSON.stringify(code));

  const control = await startControl();
  const bin = programFolder({ program: shellTestBin, serverScript: announcingServer });
  const run = runDesktop(session, freshUser(), {
    bin,
    env: { TOVRIN_TEST_CONTROL_PORT: String(control.port), DBUS_SYSTEM_BUS_ADDRESS: session.env.DBUS_SESSION_BUS_ADDRESS },
  });
  let polkit;
  try {
    await until('the shell test page', () => control.events.some((e) => e.what === 'loaded') || run.exited, 60000);
    assert.equal(run.exited, null, `the program runs:\n${run.stderr}`);

    // The page's check, asking through the program's bridge as the page's shell wrapper does.
    const reasons = [];
    const ask = async (reason) => {
      try {
        await presence.confirmPresence(reason, {
          flags: { desktop: true, phone: false },
          invoke: async (r) => {
            reasons.push(r);
            const answer = await control.invoke('confirm_presence', { reason: r });
            if ('err' in answer) throw new Error(answer.err);
            return answer.ok;
          },
        });
        return 'goes on';
      } catch (e) {
        return presence.isPresenceCancelled(e) ? 'stops silently' : `shows: ${e.message}`;
      }
    };

    assert.equal(await ask('Remove Laptop'), 'goes on', 'no polkit: the program answers "unavailable"');
    polkit = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--system', '--template', 'polkitd'], { env: busEnv, stdio: 'ignore' });
    await until('polkitd', polkitOwned, 60000);
    mock('SetAllowed', `['${action}']`);
    assert.equal(await ask('Approve Phone'), 'goes on', 'verified');

    answerWith("ret = (False, args[3] == 0, {'polkit.dismissed': 'true'} if args[3] == 1 else {})");
    assert.equal(await ask('Revoke Laptop'), 'stops silently', 'the person dismissed the dialog');

    answerWith("if args[3] == 1: raise dbus.exceptions.DBusException('the agent went away', " +
      "name='org.freedesktop.PolicyKit1.Error.Failed')\nret = (False, True, {})");
    const failed = await ask('Make your recovery code');
    assert.match(failed, /^shows: .*the agent went away$/, 'a real failure reaches the person');

    answerWith('ret = (False, True, {})');
    assert.equal(await ask('Use your recovery code'), 'goes on', 'no authentication agent: "unavailable"');

    assert.deepEqual(reasons, ['Remove Laptop', 'Approve Phone', 'Revoke Laptop', 'Make your recovery code', 'Use your recovery code']);
    const calls = mock('GetCalls');
    assert.match(calls, /CheckAuthorization/);
    assert.match(calls, new RegExp(action.replaceAll('.', '\\.')));
  } finally {
    polkit?.kill();
    control.close();
    if (!run.exited) {
      run.proc.kill('SIGKILL');
      await run.exit;
    }
  }
});
