// The HTTP API the page uses: access and cross-origin checks first, then the routes.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { BrokerError } from './broker.mjs';
import { EventHub } from './events.mjs';
import { FileStore, can_run_script, clean_mime, clean_name } from './files.mjs';
import {
  RawJson,
  Router,
  bearer_of,
  cors_headers,
  make_token_check,
  origin_allowed,
  read_json,
  send_error,
  send_json,
} from './http.mjs';
import { ID_RE, InputError, Store } from './store.mjs';

const AI_PROVIDERS = ['tinfoil', 'anthropic', 'openrouter', 'jev'];
const MAX_KEY_LENGTH = 1024;

export function empty_derived() {
  return {
    ai: [],
    spans: [],
    edges: [],
    concepts: [],
    members: [],
    pending: [],
    facts: [],
    attributes: [],
    extracting: 0,
    status: { claude: null, decider: null, embedder: null, lastError: null, working: false },
  };
}

function path_id(value, what = 'id') {
  let decoded;
  try {
    decoded = decodeURIComponent(value);
  } catch {
    throw new InputError(`${what} is not a valid id`);
  }
  if (!ID_RE.test(decoded)) throw new InputError(`${what} is not a valid id`);
  return decoded;
}

function key_hint(key) {
  // Short keys show nothing: a hint must never give most of a key away.
  return key.length >= 12 ? key.slice(-4) : '';
}

export function create_app({ config, broker, log }) {
  fs.mkdirSync(config.data, { recursive: true });
  fs.mkdirSync(path.dirname(config.db), { recursive: true });
  const store = new Store(config.db);
  const files = new FileStore(config.files);
  const hub = new EventHub();
  const token_ok = make_token_check(config.token);
  const router = new Router();

  let space = store.setting('space');
  if (!space) {
    const now = Date.now();
    space = { id: 'local', name: 'Notes', kind: 'local', lastOpenedAt: now, createdAt: now };
    store.set_setting('space', space);
  }

  const announce_blocks = () => hub.emit('blocks', { seq: store.seq() });

  // Notes ---------------------------------------------------------------
  const derived_json = JSON.stringify(empty_derived());
  router.add('GET', '/api/state', () => {
    const text = store.state_json();
    return new RawJson(`${text.slice(0, -1)},"derived":${derived_json}}`);
  });

  router.add('GET', '/api/blocks/since/:seq', ({ params }) => {
    if (!/^\d{1,15}$/.test(params.seq)) throw new InputError('seq must be a non-negative integer');
    return new RawJson(store.since_json(Number(params.seq)));
  });

  router.add('POST', '/api/ops', async ({ req }) => {
    const body = await read_json(req);
    if (!('ops' in body)) throw new InputError('ops is missing');
    const { created, changed } = store.apply_ops(body.ops);
    if (changed) announce_blocks();
    return { created };
  });

  router.add('GET', '/api/derived', () => empty_derived());

  router.add('POST', '/api/blocks/:id/restore', async ({ req, params }) => {
    const id = path_id(params.id);
    const body = await read_json(req);
    const result = store.restore(id, body.hlc);
    announce_blocks();
    return result;
  });

  router.add('POST', '/api/blocks/:id/undelete', async ({ req, params }) => {
    const id = path_id(params.id);
    await read_json(req);
    const result = store.undelete(id);
    if (result.blocks.length > 0) announce_blocks();
    return result;
  });

  router.add('POST', '/api/blocks/:id/mine', async ({ req, params }) => {
    const id = path_id(params.id);
    await read_json(req);
    const result = store.make_mine(id);
    if (result.changed) announce_blocks();
    return { block: result.block };
  });

  router.add('GET', '/api/blocks/:id/history', ({ params }) => store.history(path_id(params.id)));

  router.add('GET', '/api/changes', () => store.changes());

  // Files ---------------------------------------------------------------
  router.add('POST', '/api/files', async ({ req, url }) => {
    const name = clean_name(url.searchParams.get('name'));
    const mime = clean_mime(req.headers['content-type']);
    const record = await files.receive(req, name, mime);
    try {
      return store.add_file(record);
    } catch (err) {
      await files.discard(record.id);
      throw err;
    }
  });

  router.add('GET', '/api/files/:id', ({ params }) => {
    const id = path_id(params.id, 'file id');
    const record = store.file(id);
    if (!record) throw new InputError(`no file ${id}`, 404);
    const { sha256, ...rest } = record;
    return rest;
  });

  router.add(
    'GET',
    '/api/files/:id/raw',
    ({ res, params, url, cors }) => {
      const id = path_id(params.id, 'file id');
      const record = store.file(id);
      if (!record) throw new InputError(`no file ${id}`, 404);
      const risky = can_run_script(record.mime);
      const download = url.searchParams.get('download') === '1';
      const disposition = `${download || risky ? 'attachment' : 'inline'}; filename*=UTF-8''${encodeURIComponent(record.name)}`;
      const stream = fs.createReadStream(files.path_of(id));
      stream.on('open', () => {
        res.writeHead(200, {
          ...cors,
          'content-type': record.mime,
          'content-length': record.size,
          'content-disposition': disposition,
          'x-content-type-options': 'nosniff',
          'content-security-policy': risky ? "sandbox; default-src 'none'" : 'sandbox',
          'referrer-policy': 'no-referrer',
          'cache-control': 'private, no-cache',
        });
        stream.pipe(res);
      });
      stream.on('error', (err) => {
        if (res.headersSent) res.destroy(err);
        else send_error(res, 404, `file ${id} is missing from storage`);
      });
      return undefined;
    },
    { query_token: true },
  );

  router.add('POST', '/api/blocks/:id/files', async ({ req, params }) => {
    const id = path_id(params.id);
    const body = await read_json(req);
    if (typeof body.asset_id !== 'string') throw new InputError('asset_id is missing');
    const asset = path_id(body.asset_id, 'asset_id');
    const result = store.attach(id, asset);
    if (result.changed) announce_blocks();
    return { ok: true };
  });

  router.add('DELETE', '/api/blocks/:id/files/:asset', ({ params }) => {
    const id = path_id(params.id);
    const asset = path_id(params.asset, 'file id');
    store.detach(id, asset);
    announce_blocks();
    return { ok: true };
  });

  // Event stream --------------------------------------------------------
  router.add(
    'GET',
    '/api/events',
    ({ req, res, cors }) => {
      hub.open(req, res, cors);
      return undefined;
    },
    { query_token: true },
  );

  // AI keys, kept by the desktop program through the secret broker -------
  const ai_keys = () => {
    const out = {};
    for (const name of AI_PROVIDERS) {
      const key = broker.get(`ai:${name}`);
      out[name] =
        typeof key === 'string' && key !== ''
          ? { set: true, hint: key_hint(key), source: 'saved', origin: null, onlyHere: null, exposedTo: [] }
          : { set: false, hint: null, source: null, origin: null, onlyHere: null, exposedTo: [] };
    }
    return out;
  };

  router.add('GET', '/api/ai/keys', () => ai_keys());

  router.add('PUT', '/api/ai/keys', async ({ req }) => {
    const body = await read_json(req);
    if (!AI_PROVIDERS.includes(body.name)) throw new InputError('name must be one of tinfoil, anthropic, openrouter, jev');
    let key = body.key;
    if (key !== null) {
      if (typeof key !== 'string') throw new InputError('key must be text or null');
      key = key.trim();
      if (key === '') throw new InputError('key is empty');
      if (key.length > MAX_KEY_LENGTH) throw new InputError('key is too long');
      // eslint-disable-next-line no-control-regex
      if (/[\u0000-\u001f\u007f]/.test(key)) throw new InputError('key holds control characters');
    }
    await broker.change('ai', body.name, key);
    log(`ai key ${body.name} ${key === null ? 'removed' : 'saved'}`);
    hub.emit('status', {});
    return ai_keys();
  });

  // Plain answers for the first page load --------------------------------
  router.add('GET', '/api/views', () => []);
  router.add('GET', '/api/conversations', () => ({ notices: [], muted: [], assistant: null }));
  router.add('GET', '/api/plugins', () => ({ plugins: [], states: {}, folders: [] }));
  router.add('GET', '/api/spaces', () => ({ spaces: [space], current: space.id }));
  router.add('GET', '/api/sync', () => ({ status: { state: 'ok', lastSyncAt: null } }));
  router.add('GET', '/api/info', () => ({
    db: config.db,
    files: config.files,
    plugins: path.join(config.data, 'plugins'),
    models: path.join(config.data, 'models'),
  }));
  router.add('GET', '/api/store', () => ({
    state: 'unavailable',
    error: "The store isn't available",
    serial: null,
    plugins: [],
  }));

  broker.on_incomplete = () =>
    hub.emit('notice', {
      text: "Tovrin couldn't read all of this device's secrets, so it changes none until it can.",
      tone: 'warn',
    });

  // The request handler ---------------------------------------------------
  async function handle(req, res) {
    const started = Date.now();
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      send_error(res, 400, 'bad request address');
      return;
    }
    res.on('finish', () => log(`${req.method} ${url.pathname} ${res.statusCode} ${Date.now() - started}ms`));

    const origin = req.headers.origin;
    let cors = {};
    if (origin !== undefined) {
      if (!origin_allowed(origin)) {
        send_error(res, 403, 'this origin may not use the notes server');
        return;
      }
      cors = cors_headers(origin);
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }

    const found = router.match(req.method, url.pathname);
    const query_token = found.route?.options.query_token ? url.searchParams.get('t') : null;
    if (!token_ok(bearer_of(req) ?? query_token ?? '')) {
      send_json(res, 401, { error: 'a valid access token is needed' }, { ...cors, 'www-authenticate': 'Bearer' });
      return;
    }
    for (const [name, value] of Object.entries(cors)) res.setHeader(name, value);
    if (!found.route) {
      if (found.allowed.length > 0) {
        send_json(res, 405, { error: `${req.method} is not allowed here` }, { allow: found.allowed.join(', ') });
      } else {
        send_error(res, 404, `no such endpoint: ${url.pathname}`);
      }
      return;
    }
    try {
      const result = await found.route.handler({ req, res, url, params: found.params, cors });
      if (result !== undefined) send_json(res, 200, result);
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (err instanceof InputError || err instanceof BrokerError) {
        send_error(res, err.status, err.message);
      } else {
        log(`error in ${req.method} ${url.pathname}: ${err && err.stack ? err.stack : err}`);
        send_error(res, 500, 'the notes server failed to answer');
      }
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      log(`unhandled: ${err && err.stack ? err.stack : err}`);
      if (!res.headersSent) send_error(res, 500, 'the notes server failed to answer');
    });
  });
  server.keepAliveTimeout = 5000;

  return {
    server,
    store,
    hub,
    close() {
      hub.close();
      server.close();
      server.closeAllConnections?.();
      store.close();
    },
  };
}
