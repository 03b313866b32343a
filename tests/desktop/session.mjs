// A private X display (xvfb-run) and D-Bus session for tests of the real desktop program, and helpers to run it.
import { spawn, execFileSync } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, readFileSync, existsSync, copyFileSync, writeFileSync, chmodSync, rmSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { start_server } from '../../server/testing/server.mjs';
import { screenReader } from './a11y.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
// The built program; TOVRIN_DESKTOP_BIN points elsewhere (for example another build folder).
export const desktopBin = process.env.TOVRIN_DESKTOP_BIN ?? join(repo, 'build', 'desktop', 'tovrin-desktop');
export const artifacts = join(here, 'artifacts');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether a program is on the PATH.
export const has = (tool) => { try { execFileSync('which', [tool], { stdio: 'ignore' }); return true; } catch { return false; } };

export async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

// Starts Xvfb and a D-Bus session; resolves with the environment that reaches them, and a stop function.
export async function startSession() {
  const proc = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session', '--', 'sh', '-c',
     // An unlocked keyring, so that the credential vault never waits on a password prompt.
     'export HOME="$(mktemp -d)"; if command -v gnome-keyring-daemon >/dev/null; then ' +
     'printf test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; fi; ' +
     'echo "$DISPLAY $DBUS_SESSION_BUS_ADDRESS $XAUTHORITY"; exec sleep 100000'],
    { detached: true, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await until('the X display', () => out.includes('\n'), 20000);
  const [display, bus, xauthority] = out.trim().split(' ');
  return {
    env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, XAUTHORITY: xauthority },
    stop() { try { process.kill(-proc.pid, 'SIGTERM'); } catch {} },
  };
}

// A fresh user: HOME, XDG folders unset so the program's defaults apply, its own runtime folder.
export function freshUser() {
  const home = mkdtempSync(join(tmpdir(), 'tovrin-desktop-test-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  return {
    home,
    logDir: join(home, '.local', 'state', 'net.tovrin.desktop', 'logs'),
    env: { HOME: home, XDG_RUNTIME_DIR: runtime },
    serverLog() {
      const p = join(this.logDir, 'server.log');
      return existsSync(p) ? readFileSync(p, 'utf8') : '';
    },
  };
}

// A folder holding a copy of the program (or of `program`), its job supervisor and, as asked, a launcher (the
// built one, or one of the test's own given as its script text) and a server script.
export function programFolder({ launcher = true, serverScript, program = desktopBin } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-desktop-prog-'));
  copyFileSync(program, join(dir, 'tovrin-desktop'));
  chmodSync(join(dir, 'tovrin-desktop'), 0o755);
  copyFileSync(join(dirname(desktopBin), 'tovrin-job'), join(dir, 'tovrin-job'));
  chmodSync(join(dir, 'tovrin-job'), 0o755);
  if (typeof launcher === 'string') writeFileSync(join(dir, 'tovrin-node'), launcher);
  else if (launcher) copyFileSync(join(dirname(desktopBin), 'tovrin-node'), join(dir, 'tovrin-node'));
  if (launcher) chmodSync(join(dir, 'tovrin-node'), 0o755);
  if (serverScript !== undefined) {
    mkdirSync(join(dir, 'server'));
    writeFileSync(join(dir, 'server', 'index.mjs'), serverScript);
  }
  return join(dir, 'tovrin-desktop');
}

// Compiles one of this folder's X helpers (`<name>.c`, with any more X libraries it needs) once per test process;
// returns its path.
export function xHelper(name, libs = []) {
  const out = join(tmpdir(), `tovrin-${name}-${process.pid}`);
  if (!existsSync(out)) execFileSync('gcc', ['-O2', join(here, `${name}.c`), '-o', out, '-lX11', ...libs]);
  return out;
}

// The program's runs in the test that runs now, with the user each ran for: what keepWhatFailed keeps.
const runsOfTest = [];

export function runDesktop(session, user, { bin = desktopBin, args = [], env: extra = {} } = {}) {
  const env = { ...process.env, ...session.env, ...user.env, ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_STATE_HOME;
  delete env.XDG_CONFIG_HOME;
  // A setting given as undefined is one the program must not have.
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, stdout: '', stderr: '', exited: null };
  proc.stdout.on('data', (d) => { run.stdout += d; });
  proc.stderr.on('data', (d) => { run.stderr += d; });
  run.exit = new Promise((r) => proc.on('exit', (code, signal) => { run.exited = { code, signal }; r(run.exited); }));
  runsOfTest.push({ run, user });
  return run;
}

// For afterEach: when the test failed, each run's standard error (and its standard output, when it wrote any) and
// each user's server.log go to artifacts/failed/<test file>/<test>, so that a failure in CI can be read afterwards.
export function keepWhatFailed(t) {
  const runs = runsOfTest.splice(0);
  if (t.passed || runs.length === 0) return;
  const file = basename(process.argv[1] ?? 'test').replace(/\.test\.mjs$/, '');
  const name = t.name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 120);
  const dir = join(artifacts, 'failed', file, name);
  rmSync(dir, { recursive: true, force: true });  // an earlier failure's files would mislead
  mkdirSync(dir, { recursive: true });
  const logs = [];
  runs.forEach(({ run, user }, i) => {
    const ended = run.exited ? `ended with ${JSON.stringify(run.exited)}` : 'still running when the test ended';
    writeFileSync(join(dir, `run-${i + 1}.stderr.txt`), `[${run.proc.spawnargs.join(' ')}: ${ended}]\n${run.stderr}`);
    if (run.stdout) writeFileSync(join(dir, `run-${i + 1}.stdout.txt`), run.stdout);
    const log = join(user.logDir, 'server.log');
    if (!logs.includes(log) && existsSync(log)) {
      logs.push(log);
      copyFileSync(log, join(dir, logs.length === 1 ? 'server.log' : `server-${logs.length}.log`));
    }
  });
  console.error(`what the program wrote is kept in ${dir}`);
}

// Process ids of the direct children of `pid`.
export function childrenOf(pid) {
  try {
    return execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' })
      .split('\n').map((s) => s.trim()).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Process ids of everything `pid` started, its children's children included, read from one listing.
export function descendantsOf(pid) {
  const byParent = new Map();
  for (const line of execFileSync('ps', ['-e', '-o', 'pid=,ppid='], { encoding: 'utf8' }).split('\n')) {
    const [child, parent] = line.trim().split(/\s+/).map(Number);
    if (!child) continue;
    byParent.set(parent, [...(byParent.get(parent) ?? []), child]);
  }
  const found = [];
  for (let queue = [pid]; queue.length > 0; ) {
    for (const child of byParent.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

export function cmdlineOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z /.test(stat);
  } catch {
    return false;
  }
}

export function screenshot(session, file) {
  mkdirSync(dirname(file), { recursive: true });
  execFileSync('import', ['-window', 'root', file], { env: { ...process.env, ...session.env } });
  return file;
}

// The lines of words drawn inside the box [x, y, width, height] of a screenshot, read by tesseract from an enlarged
// grey copy, each line as one text; only words read with a confidence above `confidence` count. Tesseract gets one
// thread: its thread pool crawls on a busy machine and takes the processors the program needs.
export function screenLines(shot, { box = [0, 0, 1280, 820], scale = 2, confidence = -1 } = {}) {
  const [left, top, width, height] = box.map((v) => Math.max(0, Math.round(v)));
  const big = join(tmpdir(), `tovrin-ocr-${process.pid}.png`);
  execFileSync('convert', [shot, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-colorspace', 'Gray', '-resize', `${scale * 100}%`, big]);
  const tsv = execFileSync('tesseract', [big, '-', '--psm', '11', 'tsv'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, OMP_THREAD_LIMIT: '1' } });
  const lines = new Map();
  for (const c of tsv.split('\n').slice(1).map((l) => l.split('\t'))) {
    if (c.length < 12 || !c[11].trim() || Number(c[10]) <= confidence) continue;
    const key = `${c[2]}.${c[3]}.${c[4]}`;
    lines.set(key, [...(lines.get(key) ?? []), c[11].trim()]);
  }
  return [...lines.values()].map((w) => w.join(' '));
}

// The colour of one pixel of a picture, as "r,g,b".
export function pixel(file, x, y) {
  const out = execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'], { encoding: 'utf8' });
  return out.trim();
}

// Whether a colour read by pixel() is the expected one give or take a few steps a channel: the renderer's blending
// and the reader's rounding move a channel by one now and then.
export function near(seen, expected, steps = 3) {
  const a = seen.split(',').map(Number);
  const b = expected.split(',').map(Number);
  return a.length === 3 && a.every((v, i) => Math.abs(v - b[i]) <= steps);
}

// The release service of the test: a signed fake installer that records its arguments and whether the notes
// server still ran when it started (or the given bytes as the installer), and the manifest offering it.
export async function releaseService({ installer } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-release-'));
  execFileSync('sh', [join(here, 'make-release-fixture.sh'), dir]);
  writeFileSync(join(dir, 'installer'), installer ?? '#!/bin/sh\n' +
    'if kill -0 "$(cat "$TOVRIN_TEST_DIR/server.pid")" 2>/dev/null; then s=running; else s=stopped; fi\n' +
    'printf "%s\\n%s\\n" "$*" "$s" > "$TOVRIN_TEST_DIR/installer.tmp"\n' +
    'mv "$TOVRIN_TEST_DIR/installer.tmp" "$TOVRIN_TEST_DIR/installer.record"\n');
  const signature = execFileSync(join(dir, 'sign.sh'), [join(dir, 'installer')], { encoding: 'utf8' });
  const proc = spawn('node', [join(here, 'release_server.mjs'), dir], { stdio: ['pipe', 'pipe', 'pipe'] });
  const service = { dir, proc, log: '', stop: () => proc.stdin.end() };
  proc.stderr.on('data', (d) => { service.log += d; });
  let port = '';
  proc.stdout.on('data', (d) => { port += d; });
  await until('the release service', () => port.includes('\n'), 10000);
  const base = `https://127.0.0.1:${port.trim()}`;
  writeFileSync(join(dir, 'latest.json'), JSON.stringify({
    version: '0.1.18', notes: 'Faster start', pub_date: '2026-12-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${base}/installer`, signature } },
  }));
  service.env = {
    TOVRIN_UPDATE_ENDPOINTS: `${base}/latest.json`,
    TOVRIN_UPDATE_PUBKEY: execFileSync('base64', ['-w0', join(dir, 'minisign.pub')], { encoding: 'utf8' }),
    TOVRIN_UPDATE_CA_FILE: join(dir, 'ca.pem'),
    TOVRIN_TEST_DIR: dir,
  };
  return service;
}

// The notes servers the program started (it runs them under its job supervisor; the web engine's own processes
// are its children too).
export function notesServersOf(run) {
  return descendantsOf(run.proc.pid).filter((pid) => {
    const args = cmdlineOf(pid);
    return !args[0]?.endsWith('tovrin-job') && args.some((a) => a.endsWith('index.mjs')) && alive(pid);
  });
}

export function notesServerOf(run) {
  return notesServersOf(run)[0];
}

// The person has seen the first-run welcome already: the stand-in notes server, on the data folder the desktop
// program gives it, records that before the program starts.
export async function welcomed(user) {
  const dir = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production');
  mkdirSync(dir, { recursive: true });
  const server = await start_server({ dir });
  try {
    assert.equal((await server.json('POST', '/api/welcome', {})).status, 200);
  } finally {
    await server.stop();
  }
}

// The running notes server's API, with the address from the last start in server.log and the token the program
// gave the server.
export function notesApi(run, user) {
  const pid = notesServerOf(run);
  assert.ok(pid, 'the notes server runs');
  const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  const token = environ.find((kv) => kv.startsWith('K3LTO_APP_TOKEN=')).slice('K3LTO_APP_TOKEN='.length);
  const port = [...user.serverLog().matchAll(/listening on 127\.0\.0\.1:(\d+)/g)].at(-1)[1];
  return {
    pid,
    port,
    token,
    // The notes' state as text; a failed request (a kept connection the server closed while it was held)
    // answers its message instead.
    async texts() {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/api/state`, { headers: { authorization: `Bearer ${token}` } });
        return res.status === 200 ? JSON.stringify(await res.json()) : `status ${res.status}`;
      } catch (e) {
        return String(e.cause ?? e);
      }
    },
    async json(method, path, body) {
      const res = await fetch(`http://127.0.0.1:${port}${path}`, {
        method,
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
  };
}

// Waits until the running notes server holds a block with exactly `text`.
export async function onServer(run, user, text, timeoutMs = 120000) {
  let seen = '';
  await until(`"${text}" on the server`, async () => {
    if (notesServersOf(run).length !== 1) return false;
    seen = await notesApi(run, user).texts();
    return seen.includes(JSON.stringify(text));
  }, timeoutMs).catch((e) => assert.fail(`${e.message}; the server has: ${seen.slice(0, 1500)}`));
}

// A new note with the focus in its title, made with Ctrl+N once the window shows the app's own controls (the notes
// can be on screen, painted from the first answer, before the app's script runs and takes keys).
export async function newNote(session, run, user) {
  await until('the page\'s first load', () => /GET \/api\/state 200/.test(user.serverLog()), 90000);
  const api = notesApi(run, user);
  const count = async () => { try { return JSON.parse(await api.texts()).blocks.length; } catch { return -1; } };
  const before = await until('the notes on the server', async () => { const n = await count(); return n >= 0 ? { n } : undefined; }, 60000);
  await screenReader(session).find({ role: 'push button', name: 'New note' }, 90000);
  execFileSync('xdotool', ['key', 'ctrl+n'], { env: { ...process.env, ...session.env } });
  await until('the new note on the server', async () => (await count()) === before.n + 1, 60000);
}

// A new note (`newNote`) whose title, `title`, is typed at 60 ms a key and has reached the notes server.
export async function newNoteTyped(session, run, user, title) {
  await newNote(session, run, user);
  execFileSync('xdotool', ['type', '--delay', '60', title], { env: { ...process.env, ...session.env } });
  await onServer(run, user, title);
}

// The notes server stops answering (SIGSTOP) and `text` is typed meanwhile, so the server takes none of it; its pid.
export function typeWhileServerStopped(session, run, text) {
  const [server] = notesServersOf(run);
  process.kill(server, 'SIGSTOP');
  execFileSync('xdotool', ['type', '--delay', '60', text], { env: { ...process.env, ...session.env } });
  return server;
}

// The user has seen the first-run welcome and has one note, `title`, of `count` paragraphs (`p0`, `p1`, … with the
// texts `textOf(i)`), made through the stand-in notes server on the data folder the desktop program gives it.
export async function spaceWithNote(user, title, count, textOf) {
  const dir = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production');
  mkdirSync(dir, { recursive: true });
  const server = await start_server({ dir });
  try {
    assert.equal((await server.json('POST', '/api/welcome', {})).status, 200);
    // Keys in order that the page can make keys beside (fractional-indexing's never end in its zero digit).
    const key = (i) => `a${i.toString(36).padStart(4, '0')}V`;
    const ops = [{ type: 'create', id: 'note', parent_id: null, order_key: 'a0', text: title, entry_id: null }];
    for (let i = 0; i < count; i++) ops.push({ type: 'create', id: `p${i}`, parent_id: 'note', order_key: key(i), text: textOf(i), entry_id: 'e1' });
    for (let i = 0; i < ops.length; i += 5000) assert.equal((await server.json('POST', '/api/ops', { ops: ops.slice(i, i + 5000) })).status, 200);
  } finally {
    await server.stop();
  }
}
