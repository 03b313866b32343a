// Start-up and memory of tovrin-desktop beside its floor: a plain WebKitGTK window loading the same web build from
// the same files, with the stand-in server started on its own. Runs under a private Xvfb + D-Bus session.
//   node bench/desktop/startup.mjs [runs]        (TOVRIN_DESKTOP_BIN picks the program; default build/desktop)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { startSession, freshUser, runDesktop, desktopBin, until, sleep } from '../../tests/desktop/session.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const runs = Number(process.argv[2] ?? 5);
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

async function desktopRun(session) {
  const user = freshUser();
  const t0 = now();
  const run = runDesktop(session, user);
  let ready = 0, first = 0;
  await until('first request', () => {
    const log = user.serverLog();
    if (!ready && /listening on/.test(log)) ready = now();
    if (/GET \/api\/state 200/.test(log)) { first = now(); if (!ready) ready = first; return true; }
    return false;
  }, 60000);
  await sleep(2000);
  const rss = treeRss(run.proc.pid);
  run.proc.kill('SIGKILL');
  await run.exit;
  return { ready: ready - t0, first: first - t0, rss };
}

async function floorRun(session) {
  const home = mkdtempSync(join(tmpdir(), 'tovrin-bench-floor-'));
  const data = join(home, 'data');
  mkdirSync(data);
  const token = randomBytes(32).toString('hex');
  const env = { ...process.env, ...session.env, HOME: home, K3LTO_DATA: data, K3LTO_DB: join(data, 'k3lto.db'),
    K3LTO_FILES: join(data, 'files'), K3LTO_DESKTOP: '1', K3LTO_PORT: '0', K3LTO_APP_TOKEN: token,
    K3LTO_SECRET_BROKER: 'stdio', NODE_ENV: 'production' };
  const t0 = now();
  const server = spawn('node', [join(repo, 'server', 'index.mjs')], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  server.stdin.write('{"complete":true,"legacy":{},"secrets":{},"v":2}\n');
  let out = '';
  server.stdout.on('data', (d) => { out += d; });
  server.stderr.on('data', (d) => { out += d; });
  const port = await until('ready line', () => { const m = /@@tovrin:ready (\{.*\})/.exec(out); return m && JSON.parse(m[1]).port; }, 30000);
  const ready = now();
  const win = spawn(floorBin, [dist, `http://127.0.0.1:${port}`, token], { env, stdio: 'ignore' });
  await until('first request', () => /GET \/api\/state 200/.test(out), 60000);
  const first = now();
  await sleep(2000);
  const rss = treeRss(win.pid), serverRss = treeRss(server.pid);
  win.kill('SIGKILL');
  server.kill('SIGKILL');
  return { serverStart: ready - t0, window: first - ready, rss, serverRss };
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

if (!existsSync(desktopBin)) {
  console.error(`the desktop program is not built: ${desktopBin}`);
  process.exit(1);
}
const session = await startSession();
try {
  const d = [], f = [];
  await desktopRun(session); await floorRun(session); // warm the file cache
  for (let i = 0; i < runs; i++) {
    d.push(await desktopRun(session));
    f.push(await floorRun(session));
  }
  const dReady = median(d.map((x) => x.ready)), dFirst = median(d.map((x) => x.first));
  const fServer = median(f.map((x) => x.serverStart)), fWindow = median(f.map((x) => x.window));
  const dRss = median(d.map((x) => x.rss)), fRss = median(f.map((x) => x.rss + x.serverRss));
  const fmt = (x) => x.toFixed(0).padStart(7);
  console.log(`runs: ${runs} (medians)`);
  console.log(`desktop: start -> server ready ${fmt(dReady)} ms, -> page's first request ${fmt(dFirst)} ms`);
  console.log(`floor:   server alone ready    ${fmt(fServer)} ms, plain window -> first request ${fmt(fWindow)} ms`);
  console.log(`desktop: server ready -> page's first request ${fmt(dFirst - dReady)} ms (the window's own share)`);
  console.log(`start-up on top of the server's own start: desktop ${fmt(dFirst - fServer)} ms, floor ${fmt(fWindow)} ms,` +
              ` ratio ${((dFirst - fServer) / fWindow).toFixed(3)} (goal <= 1.10)`);
  console.log(`resident memory after load, all processes: desktop ${fmt(dRss / 1024)} MiB, floor (window + server)` +
              ` ${fmt(fRss / 1024)} MiB, ratio ${(dRss / fRss).toFixed(3)}`);
} finally {
  session.stop();
}
