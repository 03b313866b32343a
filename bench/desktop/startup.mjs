// Start-up and memory of tovrin-desktop beside its floor: a plain WebKitGTK window loading the same web build from
// the same files, with the stand-in server started on its own. Runs under a private Xvfb + D-Bus session.
//   node bench/desktop/startup.mjs [runs] [--blocks N]   (TOVRIN_DESKTOP_BIN picks the program; default build/desktop)
// With --blocks, both start on a copy of the same space of N blocks (one note), made once before the runs, and the
// figures add the first content: the page's request for the saved views, which it sends as the first load's answer
// goes into its store, just before the notes are drawn.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, existsSync, mkdirSync, cpSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { startSession, freshUser, runDesktop, desktopBin, until, sleep } from '../../tests/desktop/session.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const { values: opts, positionals } = parseArgs({ options: { blocks: { type: 'string', default: '0' } }, allowPositionals: true });
const runs = Number(positionals[0] ?? 5);
const BLOCKS = Number(opts.blocks);
const dist = process.env.TOVRIN_WEB_DIST ?? join(repo, 'web', 'dist');

// Build the floor program.
const floorBin = join(tmpdir(), 'tovrin-bench-plain-window');
const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
execFileSync('g++', ['-O2', '-std=c++20', join(here, 'plain_window.cpp'), '-o', floorBin, ...flags]);

const now = () => Number(process.hrtime.bigint() / 1000n) / 1000; // ms

// Resident memory (kB) of a process and all its descendants.
function treeRss(root) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const inTree = (pid) => { for (let p = pid; p > 1; p = parent.get(p)) if (p === root) return true; return false; };
  let total = 0;
  for (const pid of parent.keys()) {
    if (!inTree(pid)) continue;
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

/** The stand-in server's environment for a data folder, as the desktop program gives it (less what it adds). */
function serverEnv(session, home, data, token) {
  return { ...process.env, ...session.env, HOME: home, K3LTO_DATA: data, K3LTO_DB: join(data, 'k3lto.db'),
    K3LTO_FILES: join(data, 'files'), K3LTO_DESKTOP: '1', K3LTO_PORT: '0', K3LTO_APP_TOKEN: token,
    K3LTO_SECRET_BROKER: 'stdio', NODE_ENV: 'production' };
}

function startServer(env) {
  const server = spawn('node', [join(repo, 'server', 'index.mjs')], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  server.stdin.write('{"complete":true,"legacy":{},"secrets":{},"v":2}\n');
  const state = { server, out: '' };
  server.stdout.on('data', (d) => { state.out += d; });
  server.stderr.on('data', (d) => { state.out += d; });
  return state;
}

/** A data folder holding one note of `count` blocks, made through the server's own API; null for none. */
async function seedSpace(session, count) {
  if (count <= 0) return null;
  const home = mkdtempSync(join(tmpdir(), 'tovrin-bench-seed-'));
  const data = join(home, 'data');
  mkdirSync(data);
  const token = randomBytes(32).toString('hex');
  const s = startServer(serverEnv(session, home, data, token));
  const port = await until('ready line', () => { const m = /@@tovrin:ready (\{.*\})/.exec(s.out); return m && JSON.parse(m[1]).port; }, 30000);
  const post = async (body) => {
    const res = await fetch(`http://127.0.0.1:${port}${body.path}`, { method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(body.json) });
    if (!res.ok) throw new Error(`${body.path}: ${res.status} ${await res.text()}`);
  };
  await post({ path: '/api/welcome', json: {} });
  const note = '01BENCHSPACE00000000000000';
  const ops = [{ type: 'create', id: note, parent_id: null, order_key: 'a0', text: `A note of ${count} blocks`, entry_id: null }];
  for (let i = 0; i < count - 1; i++) {
    ops.push({ type: 'create', id: `${note}-${i}`, parent_id: note, order_key: `a${i.toString(36).padStart(4, '0')}`, text: `Paragraph ${i} with some ordinary words in it`, entry_id: 'e1' });
  }
  for (let i = 0; i < ops.length; i += 1000) await post({ path: '/api/ops', json: { ops: ops.slice(i, i + 1000) } });
  const exited = new Promise((r) => s.server.once('exit', r));
  s.server.kill('SIGTERM');
  await exited;
  return data;
}

async function desktopRun(session, seed) {
  const user = freshUser();
  if (seed) cpSync(seed, join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data'), { recursive: true });
  const t0 = now();
  const run = runDesktop(session, user);
  let ready = 0, first = 0, content = 0;
  await until('first request', () => {
    const log = user.serverLog();
    if (!ready && /listening on/.test(log)) ready = now();
    if (!first && /GET \/api\/state 200/.test(log)) { first = now(); if (!ready) ready = first; }
    if (/GET \/api\/views /.test(log)) content = now();
    return first && content;
  }, 120000);
  await sleep(2000);
  const rss = treeRss(run.proc.pid);
  run.proc.kill('SIGKILL');
  await run.exit;
  return { ready: ready - t0, first: first - t0, content: content - t0, rss };
}

async function floorRun(session, seed) {
  const home = mkdtempSync(join(tmpdir(), 'tovrin-bench-floor-'));
  const data = join(home, 'data');
  if (seed) cpSync(seed, data, { recursive: true });
  else mkdirSync(data);
  const token = randomBytes(32).toString('hex');
  const env = serverEnv(session, home, data, token);
  const t0 = now();
  const s = startServer(env);
  const server = s.server;
  const port = await until('ready line', () => { const m = /@@tovrin:ready (\{.*\})/.exec(s.out); return m && JSON.parse(m[1]).port; }, 30000);
  const ready = now();
  const win = spawn(floorBin, [dist, `http://127.0.0.1:${port}`, token], { env, stdio: 'ignore' });
  let first = 0, content = 0;
  await until('first request', () => {
    if (!first && /GET \/api\/state 200/.test(s.out)) first = now();
    if (/GET \/api\/views /.test(s.out)) content = now();
    return first && content;
  }, 120000);
  await sleep(2000);
  const rss = treeRss(win.pid), serverRss = treeRss(server.pid);
  win.kill('SIGKILL');
  server.kill('SIGKILL');
  return { serverStart: ready - t0, window: first - ready, content: content - t0, rss, serverRss };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

if (!existsSync(desktopBin)) {
  console.error(`the desktop program is not built: ${desktopBin}`);
  process.exit(1);
}
const session = await startSession();
try {
  const seed = await seedSpace(session, BLOCKS);
  const d = [], f = [];
  await desktopRun(session, seed); await floorRun(session, seed); // warm the file cache
  for (let i = 0; i < runs; i++) {
    d.push(await desktopRun(session, seed));
    f.push(await floorRun(session, seed));
  }
  const dReady = median(d.map((x) => x.ready)), dFirst = median(d.map((x) => x.first));
  const fServer = median(f.map((x) => x.serverStart)), fWindow = median(f.map((x) => x.window));
  const dRss = median(d.map((x) => x.rss)), fRss = median(f.map((x) => x.rss + x.serverRss));
  const fmt = (x) => x.toFixed(0).padStart(7);
  console.log(`runs: ${runs} (medians)${BLOCKS > 0 ? `, a space of ${BLOCKS} blocks` : ', a fresh user'}`);
  console.log(`desktop: start -> server ready ${fmt(dReady)} ms, -> page's first request ${fmt(dFirst)} ms`);
  console.log(`floor:   server alone ready    ${fmt(fServer)} ms, plain window -> first request ${fmt(fWindow)} ms`);
  console.log(`desktop: server ready -> page's first request ${fmt(dFirst - dReady)} ms (the window's own share)`);
  console.log(`start-up on top of the server's own start: desktop ${fmt(dFirst - fServer)} ms, floor ${fmt(fWindow)} ms,` +
              ` ratio ${((dFirst - fServer) / fWindow).toFixed(3)} (goal <= 1.10)`);
  const dContent = median(d.map((x) => x.content)), fContent = median(f.map((x) => x.content));
  console.log(`first content (the page's notes in its store): desktop ${fmt(dContent)} ms, floor (server alone, then` +
              ` the plain window) ${fmt(fContent)} ms, ratio ${(dContent / fContent).toFixed(3)} (goal <= 1.15)`);
  console.log(`resident memory after load, all processes: desktop ${fmt(dRss / 1024)} MiB, floor (window + server)` +
              ` ${fmt(fRss / 1024)} MiB, ratio ${(dRss / fRss).toFixed(3)}`);
} finally {
  session.stop();
}
