// /api/ai/...: the AI keys, which the desktop program keeps through the secret broker (SQLite holds only when and
// where each was saved), the device's AI settings, and the one-click local models the stand-in plays.
// /api/spaces/{id}/ai...: a space's AI settings, the preview of a model change, each plugin's placement, and
// /api/spaces/{id}/effects: the plugins' outside actions waiting for the person's answer (see space_ai.mjs).
//
// POST /api/test/effects (test mode only, 403 otherwise) records a waiting effect as a plugin's action would:
//   {space (the open one by default), plugin, label, error}; answers {effect}
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { LocalModels, model } from '../local_models.mjs';
import { KeySync } from '../key_sync.mjs';
import { NO_AI_HERE, SpaceAi } from '../space_ai.mjs';
import { path_id, path_text } from './checks.mjs';

const AI_PROVIDERS = ['tinfoil', 'anthropic', 'openrouter', 'jev'];
const MAX_KEY_LENGTH = 1024;
const HELP = ['backlog', 'changed-here', 'off'];
const KEY_META = 'ai_key_meta';

export function key_hint(key) {
  // Short keys show nothing: a hint must never give most of a key away.
  return key.length >= 12 ? key.slice(-4) : '';
}

// A pasted secret: trimmed, not empty, not too long, no control characters.
export function secret_text(value, what = 'key') {
  if (typeof value !== 'string') throw new InputError(`${what} must be text`);
  const text = value.trim();
  if (text === '') throw new InputError(`${what} is empty`);
  if (text.length > MAX_KEY_LENGTH) throw new InputError(`${what} is too long`);
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(text)) throw new InputError(`${what} holds control characters`);
  return text;
}

const CAPABILITIES = ['write', 'decide', 'embed', 'transcribe', 'see', 'find-personal'];
const LOCAL_ONLY = 'Start a local model: only it runs here.';

const provider = (body) => {
  if (!AI_PROVIDERS.includes(body.name)) throw new InputError('name must be one of tinfoil, anthropic, openrouter, jev');
  return body.name;
};

// An address of the person's own model server: an http(s) URL, or null.
function local_url(value) {
  if (value === null || value === '') return null;
  if (typeof value !== 'string' || value.length > 500) throw new InputError('localUrl must be an http or https address');
  let url;
  try {
    url = new URL(value.trim());
  } catch {
    throw new InputError('localUrl must be an http or https address');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new InputError('localUrl must be an http or https address');
  if (url.username || url.password) throw new InputError('localUrl must not hold credentials');
  return url.href.replace(/\/$/, '');
}

// The local model servers the person may run themselves, looked for on their usual loopback ports.
const KNOWN_SERVERS = [
  { name: 'LM Studio', url: 'http://127.0.0.1:1234', list: '/v1/models', models: (j) => (j?.data ?? []).map((m) => m?.id) },
  { name: 'Ollama', url: 'http://127.0.0.1:11434', list: '/api/tags', models: (j) => (j?.models ?? []).map((m) => m?.name) },
];

async function detect_servers() {
  const found = await Promise.all(
    KNOWN_SERVERS.map(async (s) => {
      try {
        const res = await fetch(s.url + s.list, { signal: AbortSignal.timeout(1500), redirect: 'error' });
        if (!res.ok) return null;
        const models = s.models(await res.json()).filter((m) => typeof m === 'string' && m !== '');
        return { name: s.name, url: s.url, models };
      } catch {
        return null;
      }
    }),
  );
  return found.filter(Boolean);
}

export default function ai_routes(router, { store, broker, hub, log, cloud, accounts, spaces, config, plugins }) {
  const local = new LocalModels({ store, emit: (status) => hub.emit('localModels', { status }) });
  const key_sync = new KeySync({ store, cloud, accounts });
  const key_meta = () => store.setting(KEY_META) ?? {};
  const set_key_meta = (name, meta) => store.set_setting(KEY_META, { ...key_meta(), [name]: meta });

  const saved_keys = () =>
    AI_PROVIDERS.filter((name) => {
      const key = broker.get(`ai:${name}`);
      return typeof key === 'string' && key !== '';
    });
  // This device and the account's other live devices, by their ids in the account once this device is in it.
  const devices = () => {
    const own = accounts.device();
    let listed = [];
    try {
      listed = accounts.view().devices.filter((d) => !d.revoked);
    } catch {
      // not signed in: only this device is known
    }
    const mine = listed.find((d) => d.thisDevice);
    return {
      me: { id: mine?.id ?? own.id, name: mine?.name ?? own.name },
      others: listed.filter((d) => !d.thisDevice).map((d) => ({ id: d.id, name: d.name, platform: d.platform })),
    };
  };
  const space_ai = new SpaceAi({
    spaces,
    store,
    facts: () => {
      const now = Date.now();
      const compute = store.setting('compute') ?? {};
      const standing = (compute.approvals ?? []).filter((a) => a.until === null || a.until > now).flatMap((a) => [a.space, a.local]);
      const installed = local.writer && local.status().installed.models.includes(local.writer);
      return {
        ...devices(),
        local: { phase: local.phase, writer: installed ? local.writer : null, label: installed ? (model(local.writer)?.label ?? null) : null },
        keys: saved_keys(),
        compute: { ready: accounts.enrolled(), standing },
      };
    },
  });

  function ai_settings() {
    const saved = store.setting('ai') ?? {};
    const open = space_ai.view(spaces.current().id);
    const tinfoil_key = broker.get('ai:tinfoil');
    const unchecked = { verified: null, enclave: null };
    const running = local.running_label();
    const writer = model(local.writer);
    const decider = model(local.decider);
    const route = (name) => {
      const m = name === 'write' ? writer : name === 'decide' ? (decider ?? writer) : null;
      return running && m ? { model: m.label, provider: 'local', privacy: 'device' } : null;
    };
    return {
      device: { help: saved.help ?? 'off', kind: 'computer' },
      local: {
        supported: true,
        server: running ? { write: { label: running } } : null,
        choice: writer ? { labels: { write: writer.label } } : null,
      },
      prefs: { localUrl: saved.localUrl ?? null, models: { local: saved.localModel ?? null } },
      capabilities: CAPABILITIES.map((name) => {
        const r = route(name);
        return { name, route: r, verified: null, missing: r ? null : { reason: name === 'write' || name === 'decide' ? LOCAL_ONLY : NO_AI_HERE } };
      }),
      tinfoil: { tovrin: unchecked, key: unchecked },
      keys: { tinfoil: typeof tinfoil_key === 'string' && tinfoil_key !== '' },
      running: null,
      space: { kind: open.kind, reason: open.kind === 'off' || open.here.ok ? null : open.here.reason },
    };
  }

  router.add('GET', '/api/ai/settings', () => ai_settings());

  router.add('PUT', '/api/ai/settings', async ({ req }) => {
    const body = await read_json(req);
    const next = { ...(store.setting('ai') ?? {}) };
    if (body.help !== undefined) {
      if (!HELP.includes(body.help)) throw new InputError('help must be backlog, changed-here or off');
      next.help = body.help;
    }
    if (body.localUrl !== undefined) next.localUrl = local_url(body.localUrl);
    const chosen = body.models?.local;
    if (chosen !== undefined) {
      if (chosen !== null && (typeof chosen !== 'string' || chosen.length > 200)) throw new InputError('models.local must be a model name or null');
      next.localModel = chosen === null || chosen.trim() === '' ? null : chosen.trim();
    }
    store.set_setting('ai', next);
    hub.emit('status', {});
    return ai_settings();
  });

  const ai_keys = () => {
    const enrolment = key_sync.enrolment();
    const removed = key_sync.removed_devices(enrolment);
    const metas = key_meta();
    const out = {};
    for (const name of AI_PROVIDERS) {
      const key = broker.get(`ai:${name}`);
      const meta = metas[name] ?? {};
      out[name] =
        typeof key === 'string' && key !== ''
          ? {
              set: true,
              hint: key_hint(key),
              source: 'saved',
              origin: meta.origin ? { name: meta.origin } : null,
              onlyHere: enrolment ? meta.only_here === true : null,
              exposedTo: enrolment ? key_sync.exposed_to(meta, removed) : [],
            }
          : { set: false, hint: null, source: null, origin: null, onlyHere: null, exposedTo: [] };
    }
    return out;
  };

  const keys_changed = (what) => {
    log(`ai key ${what}`);
    hub.emit('status', {});
    return ai_keys();
  };

  router.add('GET', '/api/ai/keys', () => ai_keys());

  router.add('PUT', '/api/ai/keys', async ({ req }) => {
    const body = await read_json(req);
    const name = provider(body);
    const key = body.key === null ? null : secret_text(body.key);
    await broker.change('ai', name, key);
    const meta = key_meta()[name] ?? {};
    set_key_meta(name, key === null ? undefined : { ...meta, saved_at: Date.now(), kept_at: null, origin: key_sync.device_name() });
    return keys_changed(`${name} ${key === null ? 'removed' : 'saved'}`);
  });

  const saved_key = (name) => {
    const key = broker.get(`ai:${name}`);
    if (typeof key !== 'string' || key === '') throw new InputError(`no ${name} key is saved`, 404);
    return key_meta()[name] ?? {};
  };

  router.add('PUT', '/api/ai/keys/local', async ({ req }) => {
    const body = await read_json(req);
    const name = provider(body);
    if (typeof body.onlyHere !== 'boolean') throw new InputError('onlyHere must be true or false');
    const meta = saved_key(name);
    set_key_meta(name, { ...meta, only_here: body.onlyHere, only_here_at: body.onlyHere ? (meta.only_here_at ?? Date.now()) : null });
    return keys_changed(`${name} kept ${body.onlyHere ? 'only here' : 'in sync'}`);
  });

  router.add('POST', '/api/ai/keys/keep', async ({ req }) => {
    const body = await read_json(req);
    const name = provider(body);
    const meta = saved_key(name);
    if (meta.only_here === true) throw new InputError('turn off "Keep future changes only here" first', 409);
    set_key_meta(name, { ...meta, kept_at: Date.now() });
    return keys_changed(`${name} kept as is`);
  });

  // ---- Local models ----
  router.add('GET', '/api/ai/local/models', () => local.view());
  router.add('POST', '/api/ai/local/models/install', async ({ req }) => {
    const body = await read_json(req);
    return local.install(body.writer, body.decider ?? null);
  });
  router.add('POST', '/api/ai/local/models/start', async ({ req }) => {
    await read_json(req);
    return local.start();
  });
  router.add('POST', '/api/ai/local/models/stop', async ({ req }) => {
    await read_json(req);
    return local.stop();
  });
  router.add('DELETE', '/api/ai/local/models', () => local.remove());
  router.add('POST', '/api/ai/local/detect', async ({ req }) => {
    await read_json(req);
    return { servers: await detect_servers() };
  });

  // ---- A space's AI ----
  const space_id = (params) => path_id(params.id, 'space id');
  const changed = (answer) => {
    hub.emit('status', {});
    return answer;
  };
  router.add('GET', '/api/spaces/:id/ai', ({ params }) => space_ai.view(space_id(params)));
  router.add('PUT', '/api/spaces/:id/ai', async ({ req, params }) => {
    const id = space_id(params);
    return changed(space_ai.change(id, await read_json(req)));
  });
  router.add('POST', '/api/spaces/:id/ai/preview', async ({ req, params }) => {
    const id = space_id(params);
    return space_ai.preview(id, await read_json(req));
  });
  router.add('PUT', '/api/spaces/:id/ai/plugins/:plugin', async ({ req, params }) => {
    const id = space_id(params);
    const plugin = path_text(params.plugin, 'plugin');
    const body = await read_json(req);
    if (!plugins().some((p) => p.id === plugin)) throw new InputError('There is no such plugin on this device.', 404);
    return changed(space_ai.place_plugin(id, plugin, body));
  });

  router.add('GET', '/api/spaces/:id/effects', ({ params }) => space_ai.effects(space_id(params)));
  router.add('POST', '/api/spaces/:id/effects/:effect', async ({ req, params }) => {
    const id = space_id(params);
    const effect = path_text(params.effect, 'effect');
    return space_ai.answer(id, effect, await read_json(req));
  });

  router.add('POST', '/api/test/effects', async ({ req }) => {
    if (!config.test_mode) throw new InputError('The effects control answers only in test mode.', 403);
    const body = await read_json(req);
    const id = body.space === undefined ? spaces.current().id : path_id(String(body.space), 'space');
    return { effect: space_ai.add_effect(id, { plugin: body.plugin, label: body.label ?? null, error: body.error ?? null }) };
  });
}
