// Shared helpers of the browser tests: a static server for web/dist, headless chromium, and the stand-in notes
// server. Every test starts what it needs and stops it.
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createHash, randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const webRoot = join(here, '..');
export const distDir = join(webRoot, 'dist');
export const repoRoot = join(webRoot, '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

/** The desktop program's content policy, as its configuration holds it. */
export const DESKTOP_POLICY =
  "default-src 'self' ipc: http://ipc.localhost; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; " +
  "img-src 'self' data: blob: http://127.0.0.1:* https:; media-src 'self' blob: http://127.0.0.1:*; " +
  "frame-src 'self' blob: http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "worker-src 'self' blob:";

/** The SHA-256 digests of a page's inline scripts, as the build records them. */
export function inlineScriptDigests(html) {
  return [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    (m) => `sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}`,
  );
}

/**
 * The policy the desktop shell sends with an HTML answer: its configured policy, with the response's style nonce
 * added to style-src (which makes the browser ignore 'unsafe-inline', so style attributes in markup are blocked) and
 * script-src of the page's origin plus the inline-script digests, added the way the shell's protocol handler does.
 */
export function servedPolicy(base, nonce, digests) {
  const scripts = ["'self'", ...digests.map((d) => `'${d}'`)].join(' ');
  let hadStyle = false;
  let hadScript = false;
  const out = [];
  for (const raw of base.split(';')) {
    const part = raw.trim();
    if (part === '') continue;
    const name = part.split(' ')[0];
    if (name === 'style-src') {
      hadStyle = true;
      out.push(`${part} 'nonce-${nonce}'`);
    } else if (name === 'script-src') {
      hadScript = true;
      out.push(`${part} ${scripts}`);
    } else {
      out.push(part);
    }
  }
  if (!hadStyle) out.push(`style-src 'self' 'nonce-${nonce}'`);
  if (!hadScript) out.push(`script-src ${scripts}`);
  return out.join('; ');
}

function contentPolicy(html, nonce) {
  return servedPolicy(DESKTOP_POLICY, nonce, inlineScriptDigests(html));
}

/**
 * Serves web/dist like the shell does: the path as is, else index.html. `dir` serves another build (a benchmark
 * comparing two builds in one run). Resolves to {url, close}.
 */
export async function serveDist(dir = distDir) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = normalize(path).replace(/^(\.\.[/\\])+/, '');
    let file = join(dir, rel);
    if (!file.startsWith(dir) || rel === '/' || !extname(rel)) file = join(dir, 'index.html');
    try {
      let body = await readFile(file);
      const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
      if (file.endsWith('index.html')) {
        const nonce = randomBytes(16).toString('base64');
        const html = body.toString('utf8').replaceAll('__TOVRIN_STYLE_NONCE__', nonce);
        headers['content-security-policy'] = contentPolicy(html, nonce);
        body = Buffer.from(html);
      }
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

/**
 * Starts headless chromium with the flags this machine needs (playwright gives it a fresh profile folder); `args` adds
 * flags of the caller's own.
 */
export async function launchBrowser({ args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args,
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
    },
  };
}

/** Serves web/dist and starts chromium, the two things the tests of one file share; `closeBrowser` stops them. */
export async function openBrowser() {
  const site = await serveDist();
  try {
    return { site, chrome: await launchBrowser() };
  } catch (e) {
    await site.close();
    throw e;
  }
}

export async function closeBrowser({ site, chrome }) {
  await chrome?.close();
  await site?.close();
}

/**
 * What the tests of one file share: web/dist served, chromium, and a fresh notes server that `fill(server)` fills
 * first. Give `start` to `before` and `stop` to `after`; `site`, `chrome` and `server` are set once started.
 */
export function appFixture(fill) {
  const app = {
    site: null,
    chrome: null,
    server: null,
    async start() {
      Object.assign(app, await openBrowser());
      app.server = await startNotesServer();
      await fill?.(app.server);
    },
    async stop() {
      await closeBrowser(app);
      await app.server?.stop();
      await app.server?.remove();
    },
  };
  return app;
}

/**
 * Starts the stand-in notes server on a fresh data folder. `dataDir` may be passed to restart it on the same data;
 * with `testMode` its fixture control answers (`fixture()`); `env` adds to its environment (a shared K3LTO_CLOUD_DB
 * for two devices of one account); `prepareData` is given the data folder before the server starts (to put plugins in
 * it). The first-run welcome is answered at once unless `welcome` is true (a test of the welcome itself). Resolves to
 * {base, token, port, dataDir, stop(), output()}.
 */
export async function startNotesServer({ dataDir, token, port, broker = false, testMode = false, welcome = false, env = {}, prepareData } = {}) {
  const dir = dataDir ?? (await mkdtemp(join(tmpdir(), 'tovrin-notes-')));
  if (prepareData) await prepareData(dir);
  const appToken = token ?? randomBytes(32).toString('hex');
  const child = spawn(process.execPath, [join(repoRoot, 'server', 'index.mjs')], {
    cwd: dir,
    env: {
      ...process.env,
      K3LTO_PORT: String(port ?? 0),
      K3LTO_APP_TOKEN: appToken,
      K3LTO_DATA: dir,
      K3LTO_DB: join(dir, 'db.sqlite'),
      K3LTO_FILES: join(dir, 'files'),
      ...(broker ? { K3LTO_SECRET_BROKER: 'stdio' } : {}),
      ...(testMode ? { K3LTO_TEST_MODE: '1' } : {}),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`notes server did not get ready:\n${out}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /@@tovrin:ready (\{.*\})/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(JSON.parse(m[1]).port);
      }
    });
    child.stderr.on('data', (chunk) => { out += chunk; });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`notes server ended with ${code}:\n${out}`));
    });
  });
  const readyPort = await ready;
  const server = {
    base: `http://127.0.0.1:${readyPort}`,
    port: readyPort,
    token: appToken,
    dataDir: dir,
    output: () => out,
    /** Writes one line to the server's standard input (the secret broker's channel). */
    writeLine: (line) => child.stdin.write(`${line}\n`),
    /** Calls the notes API directly, with the bearer token. */
    async api(path, init = {}) {
      const res = await fetch(`http://127.0.0.1:${readyPort}${path}`, {
        ...init,
        headers: { authorization: `Bearer ${appToken}`, ...(init.body ? { 'content-type': 'application/json' } : {}) },
      });
      if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    /** The test mode's control: lists plugins, makes things and found facts, moves the clock ahead. */
    async fixture(body) {
      return this.api('/api/test/fixture', { method: 'POST', body: JSON.stringify(body) });
    },
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    },
    async remove() {
      await rm(dir, { recursive: true, force: true });
    },
  };
  if (!welcome) await server.api('/api/welcome', { method: 'POST', body: '{}' });
  return server;
}

/**
 * Opens a page with `window.__TOVRIN__` injected before any of the page's scripts. `contextOptions` go to the new
 * browser context (a phone's viewport with `hasTouch`, for touch input); `waitUntil` is how far the page must have
 * loaded first ("commit" for a page whose scripts a test holds back).
 */
export async function openApp(browser, url, hostInfo, prepare = async () => {}, contextOptions = {}, waitUntil = 'load') {
  const context = await browser.newContext(contextOptions);
  await prepare(context);
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__policyViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  if (hostInfo) await context.addInitScript((info) => { window.__TOVRIN__ = info; }, hostInfo);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) errors.push(new Error(m.text()));
  });
  await page.goto(url, { waitUntil });
  return { context, page, errors };
}

/**
 * Resizes the page and waits until the frame has redrawn in the layout of that width (compact below 700 pixels,
 * medium up to 1100, wide above): until then the old layout's controls are still on the page, and a control found
 * among them can be hidden a moment later.
 */
export async function resize(page, size) {
  await page.setViewportSize(size);
  const layout = size.width < 700 ? 'compact' : size.width <= 1100 ? 'medium' : 'wide';
  await page.locator(`.app.frame[data-layout="${layout}"]`).waitFor();
}

/** The content-policy violations the page has reported so far (every page opened with `openApp` records them). */
export async function policyViolations(page) {
  return page.evaluate(() => window.__policyViolations ?? []);
}

/** Retries an assertion until it holds or the time is up; the last failure is thrown. */
export async function eventually(check, { timeout = 30000, every = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= deadline) throw e;
      await new Promise((resolve) => setTimeout(resolve, every));
    }
  }
}

/** The server's notes as {text, children} trees in sibling order. */
export async function serverOutline(server) {
  const { blocks } = await server.api('/api/state');
  const kids = (parent) =>
    blocks
      .filter((b) => b.parent_id === parent)
      .sort((a, b) => (a.order_key === b.order_key ? (a.id < b.id ? -1 : 1) : a.order_key < b.order_key ? -1 : 1))
      .map((b) => ({ text: b.text, children: kids(b.id) }));
  return kids(null);
}

/** Waits until the server holds exactly this outline. */
export async function serverHas(server, want) {
  await eventually(async () => assert.deepEqual(await serverOutline(server), want));
}

/**
 * Opens the page served at `url` in `browser` against a fresh notes server holding `ops`, with `prepare` applied
 * to the browser context first (and, with `online`, waits until the page is connected); runs `fn`, checks that
 * the page raised no error, then closes the page and the server.
 */
export async function withNotesApp(browser, url, fn, { ops = [], prepare, online = false, testMode = false } = {}) {
  const server = await startNotesServer({ testMode });
  if (ops.length > 0) await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops }) });
  const { context, page, errors } = await openApp(browser, url, { base: server.base, token: server.token }, prepare);
  try {
    if (online) await page.locator('.save-status[data-offline="no"]').waitFor();
    await fn({ server, page });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
    await server.remove();
  }
}

/**
 * Opens the page served at `url` in `browser` against a fresh notes server and runs `fn({ server, page, context,
 * data })`; then asserts that the page reported no content-policy violation and raised no error. The server starts
 * with `server` (the options of `startNotesServer`); `setup` is given it before the page opens (notes, fixtures, an
 * account), and what `setup` returns is `data` (and the argument of `url` when that is a function); `prepare` is
 * applied to the browser context first (made with `contextOptions`). The page is closed and the server stopped and removed in every case, also when
 * `setup`, opening the page or `fn` fails.
 */
export async function withServerApp(browser, url, fn, { server: options = {}, setup, prepare, contextOptions, waitUntil } = {}) {
  const server = await startNotesServer(options);
  try {
    const data = setup ? await setup(server) : undefined;
    const at = typeof url === 'function' ? url(data) : url;
    const { context, page, errors } = await openApp(browser, at, { base: server.base, token: server.token }, prepare, contextOptions, waitUntil);
    try {
      await fn({ server, page, context, data });
      assert.deepEqual(await policyViolations(page), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await server.stop();
    await server.remove();
  }
}

/**
 * A recording stand-in for the desktop shell's command object, set before the page's scripts the way the desktop
 * sets its own: a frozen `window.__TOVRIN_SHELL__` whose `invoke` reaches `answer(name, args)` here. `calls` keeps
 * every command in order; an answer that throws rejects the page's call with its message, as the shell does.
 */
export async function recordingShell(context, answer) {
  const calls = [];
  await context.exposeBinding('__tovrinShellStandIn', async (_source, name, args) => {
    calls.push({ name, args });
    try {
      return { ok: await answer(name, args) };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  });
  await context.addInitScript(() => {
    const call = window.__tovrinShellStandIn;
    const invoke = (name, args) =>
      call(String(name), args === undefined ? {} : args).then((reply) => {
        if ('error' in reply) throw reply.error;
        return reply.ok ?? null;
      });
    Object.defineProperty(window, '__TOVRIN_SHELL__', {
      value: Object.freeze({ invoke }),
      writable: false,
      configurable: false,
      enumerable: false,
    });
  });
  return { calls };
}

/** A create op for the notes server, for the ops a test starts with. */
export const createOp = (id, parent_id, text, order_key = 'a0') => ({ type: 'create', id, parent_id, order_key, text, entry_id: null });

/**
 * Order keys that sort as their numbers do (up to 36^4 siblings), and that the page can make keys beside: a key of
 * fractional-indexing never ends in its zero digit, and the page's Enter fails next to one that does.
 */
export const orderKeyOf = (i) => `a${i.toString(36).padStart(4, '0')}V`;

/**
 * Puts a long note on the server: the note `id` titled `title`, first among the notes, and `count` paragraphs `p0`,
 * `p1`, … of one entry with the texts `textOf(i)`; every fifth paragraph sits under the one before it.
 */
export async function longNote(server, count, textOf, { id = 'long', title = 'Long note' } = {}) {
  const ops = [{ type: 'create', id, parent_id: null, order_key: 'a0', text: title, entry_id: null }];
  let last = null;
  for (let i = 0; i < count; i++) {
    const parent = i % 5 === 4 && last ? last : id;
    ops.push({ type: 'create', id: `p${i}`, parent_id: parent, order_key: orderKeyOf(i), text: textOf(i), entry_id: 'e1' });
    if (parent === id) last = `p${i}`;
  }
  for (let i = 0; i < ops.length; i += 2000) {
    await server.api('/api/ops', { method: 'POST', body: JSON.stringify({ ops: ops.slice(i, i + 2000) }) });
  }
}

/** Signs the server's person in at the stand-in provider, without setting up this device. */
export async function signIn(server, email) {
  const provider = new URL((await server.api('/auth/signin-url')).url);
  provider.searchParams.set('email', email);
  const link = new URL((await fetch(provider, { redirect: 'manual' })).headers.get('location'));
  await server.api('/auth/complete', {
    method: 'POST',
    body: JSON.stringify({ code: link.searchParams.get('code'), state: link.searchParams.get('state') }),
  });
}

/** Signs the server's person in at the stand-in account service and makes the account, so that this device can approve cloud jobs. */
export async function enrol(server, email) {
  await signIn(server, email);
  const made = await server.api('/api/sync/account/setup', { method: 'POST', body: '{}' });
  const answers = Object.fromEntries(made.confirm.map((p) => [p, made.words[p]]));
  await server.api('/api/sync/account/setup/confirm', { method: 'POST', body: JSON.stringify({ answers }) });
}
