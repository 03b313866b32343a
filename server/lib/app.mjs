// The HTTP API the page uses: access and cross-origin checks first, then the route of each area (routes/).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { BrokerError } from './broker.mjs';
import { edits_settled, on_loop_held } from './edits_gate.mjs';
import { EventHub } from './events.mjs';
import { FileStore } from './files.mjs';
import { bearer_of, cors_headers, host_allowed, hosts_of, make_token_check, origin_allowed, send_error, send_json } from './http.mjs';
import { PluginHost } from './plugins/host.mjs';
import { Router } from './router.mjs';
import { AREAS } from './routes/index.mjs';
import { listed_plugins } from './plugin_list.mjs';
import { DEFAULT_CATALOGUE, PluginStore, REVOCATION_CHECK_MS } from './plugin_store.mjs';
import { key_list } from './plugin_keys.mjs';
import { InputError, Store } from './store.mjs';
import { CloudStore } from './cloud_store.mjs';
import { SyncAccounts } from './sync_account.mjs';
import { SpaceStores } from './spaces.mjs';
import { plugin_cloud_runs } from './routes/compute.mjs';

// How long a connection may stay idle between requests, as the answers advertise it, and how much longer it is kept.
const KEEP_ALIVE_MS = 5000;
const KEEP_ALIVE_GRACE_MS = 10_000;
const GRACED = Symbol('kept past the advertised time');

export function create_app({ config, broker, log }) {
  fs.mkdirSync(config.data, { recursive: true });
  fs.mkdirSync(path.dirname(config.db), { recursive: true });
  const device_store = new Store(config.db);
  const spaces = new SpaceStores({ device: device_store, folder: path.join(path.dirname(config.db), 'spaces') });
  // The open space's notes, and the device's own settings: see SpaceStores.
  const store = spaces.view;
  fs.mkdirSync(path.dirname(config.cloud_db), { recursive: true });
  const cloud = new CloudStore(config.cloud_db);
  const accounts = new SyncAccounts({ cloud, store, config });
  const files = new FileStore(config.files);
  if (files.removed_partial > 0) log(`removed ${files.removed_partial} partial upload(s) an earlier run left behind`);
  const hub = new EventHub({ current: { blocks: () => ({ seq: store.seq() }) } });
  const token_ok = make_token_check(config.token);
  const router = new Router();
  const plugin_host = new PluginHost({
    config,
    store,
    hub,
    files,
    broker,
    log,
    open_space: () => spaces.current(),
    store_of: (space) => spaces.store_of(space),
    cloud_runs: (plugin) => plugin_cloud_runs(store, spaces.current().id, plugin),
  });
  hub.listen((name) => {
    if (name === 'blocks') plugin_host.notes_changed();
  });
  // Each space says which plugins it runs in Tovrin Compute rather than here.
  spaces.on_open = () => plugin_host.space_opened().catch(() => {});

  const plugin_store = new PluginStore({
    catalogue_file: config.store_catalogue ?? DEFAULT_CATALOGUE,
    data: config.data,
    store,
    host: plugin_host,
    sheet_context: (space = spaces.current().id) => ({ db: spaces.store_of(space).db, broker, keys: key_list(store), here: space }),
    synced: () => spaces.current().kind === 'synced',
  });

  // What every area may use: storage, the event hub, the secret broker, the settings and the log.
  const context = {
    config,
    store,
    spaces,
    cloud,
    accounts,
    files,
    hub,
    broker,
    log,
    plugin_host,
    plugin_store,
    announce_blocks: () => hub.emit('blocks', { seq: store.seq() }),
    // The plugins listed now, read afresh on every call: the plugins folder's (those from the store marked so), and
    // a test's fixtures.
    plugins: () => [...listed_plugins(store, config), ...plugin_store.mark(plugin_host.listing().plugins)],
    // The same plugins' declarations alone (id, name, attributes, types, computations), for what needs no more.
    declared_plugins: () => [...listed_plugins(store, config), ...plugin_host.declarations()],
  };
  for (const add_routes of AREAS) add_routes(router, context);

  // A write that came by an entry that does not wait for a batch of edits held every request until the batch was in.
  on_loop_held((ms, where) => log(`a write held the event loop ${ms} ms for a batch of edits${config.test_mode ? `: ${where}` : ''}`));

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
    // A client that goes away mid-answer (a page reloading during a long answer) is logged too.
    res.on('close', () => {
      if (!res.writableFinished) log(`${req.method} ${url.pathname} closed by the client ${Date.now() - started}ms`);
    });

    const hosts = hosts_of(req);
    if (hosts.length > 1) {
      send_error(res, 400, 'a request must name one host');
      return;
    }
    if (!host_allowed(hosts[0], req.socket.localPort)) {
      send_error(res, 421, 'requests must name this computer (127.0.0.1, localhost or [::1]) and the server\'s port');
      return;
    }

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
    // Public routes are the sign-in provider's pages, which the person's browser opens without the token.
    if (!found.route?.options.public && !token_ok(bearer_of(req) ?? query_token ?? '')) {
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
      // A request that may write (any but a GET, and a GET that says it writes) waits, without holding the others,
      // for a batch of edits being applied.
      if (req.method !== 'GET' || found.route.options.writes) await edits_settled();
      const result = await found.route.handler({ req, res, url, params: found.params, cors });
      if (result !== undefined) send_json(res, 200, result);
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (err instanceof InputError || err instanceof BrokerError) {
        send_json(res, err.status, { ...(err.extra ?? {}), error: err.message });
      } else {
        log(`error in ${req.method} ${url.pathname}: ${err && err.stack ? err.stack : err}`);
        send_error(res, 500, 'the notes server failed to answer');
      }
    }
  }

  const server = http.createServer((req, res) => {
    req.socket[GRACED] = false;
    handle(req, res).catch((err) => {
      log(`unhandled: ${err && err.stack ? err.stack : err}`);
      if (!res.headersSent) send_error(res, 500, 'the notes server failed to answer');
    });
  });
  // A connection kept open between requests is closed KEEP_ALIVE_GRACE_MS after Node would close it (a second past
  // the time its answers advertise, "Keep-Alive: timeout=5"). A client counts that time from when it has read the
  // last answer, which on a busy machine may be seconds after the server handed it to the socket: closed then, a
  // connection the client rightly sends its next request on is cut off under it ("fetch failed", a reset).
  server.keepAliveTimeout = KEEP_ALIVE_MS;
  server.on('timeout', (socket) => {
    // Only idle kept connections time out here (no other timeout is set): the first time, it gets the grace.
    if (socket[GRACED]) {
      socket.destroy();
    } else {
      socket[GRACED] = true;
      socket.setTimeout(KEEP_ALIVE_GRACE_MS);
    }
  });

  // What the store revoked never runs here: the host asks the store before it starts a plugin, and the runner is given
  // the revoked sources' hashes. The revocations are read now, before the first plugin starts, and every hour.
  plugin_host.revocations = { reason: (plugin) => plugin_store.revocation_of(plugin), hashes: () => plugin_store.revoked_hashes() };
  const read_revocations = () =>
    plugin_store.check_revocations().then(
      (r) => r.error && log(`plugin store: couldn't read its revocations: ${r.error}`),
      (err) => log(`plugin store: revocations: ${err?.stack ?? err}`),
    );
  read_revocations();
  plugin_host.reload().catch(() => {});
  const revocation_timer = setInterval(read_revocations, REVOCATION_CHECK_MS);
  revocation_timer.unref();
  // The page asks first for the open space's state: the thread that reads it starts now, beside the server's start.
  spaces.current_store().prepare_state();

  return {
    server,
    store,
    hub,
    plugin_host,
    // Ends the plugin runners first (each is asked to exit), then the rest.
    async close() {
      clearInterval(revocation_timer);
      await plugin_host.close();
      hub.close();
      server.close();
      server.closeAllConnections?.();
      spaces.close();
      device_store.close();
      cloud.close();
    },
  };
}
