// /api/keys: the person's keys that plugins' requests are signed with. A value goes only to the secret broker (ns
// "plugin-key", id the key's id); SQLite keeps the name, hosts, how it signs, the spaces where it works and when and
// where it was saved. Key sync (shared with the AI keys) is on or off per device enrolled in a sync account.
import { read_json } from '../http.mjs';
import { add_key, key_list, key_secret, key_users, save_keys } from '../plugin_keys.mjs';
import { InputError } from '../store.mjs';
import { KeySync } from '../key_sync.mjs';
import { path_id } from './checks.mjs';
import { secret_text } from './ai.mjs';
import { current_space } from './spaces.mjs';

const HOST_RE = /^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$/;
const ALGORITHMS = ['sha256', 'sha384', 'sha512', 'sha1'];

// A short text of a field: at most `max` characters, no control characters; `required` refuses a blank one.
function field(value, what, { required = false, max = 500, trim = true } = {}) {
  if (value === undefined || value === null) {
    if (required) throw new InputError(`${what} is needed`);
    return null;
  }
  if (typeof value !== 'string' || value.length > max) throw new InputError(`${what} must be text of at most ${max} characters`);
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(value)) throw new InputError(`${what} holds control characters`);
  const text = trim ? value.trim() : value;
  if (required && text.trim() === '') throw new InputError(`${what} is needed`);
  return text;
}

function auth_of(value) {
  if (!value || typeof value !== 'object') throw new InputError('auth must say how the key signs');
  switch (value.kind) {
    case 'header': {
      const template = field(value.template, 'the header template');
      return template ? { kind: 'header', template } : { kind: 'header' };
    }
    case 'query':
      return { kind: 'query', param: field(value.param, 'the query parameter', { required: true, max: 100 }) };
    case 'basic':
      return { kind: 'basic', user: field(value.user, 'the user name', { max: 200 }) ?? '' };
    case 'hmac': {
      if (!ALGORITHMS.includes(value.algorithm)) throw new InputError('algorithm must be sha256, sha384, sha512 or sha1');
      const out = {
        kind: 'hmac',
        algorithm: value.algorithm,
        header: field(value.header, 'the signature header', { required: true }),
        canonical: field(value.canonical, 'the signed string', { required: true, trim: false }),
      };
      const ts = field(value.timestampHeader, 'the timestamp header', { max: 100 });
      if (ts) out.timestampHeader = ts;
      return out;
    }
    case 'sigv4':
      return {
        kind: 'sigv4',
        service: field(value.service, 'the service', { required: true, max: 100 }),
        region: field(value.region, 'the region', { required: true, max: 100 }),
        accessKeyId: field(value.accessKeyId, 'the access key ID', { required: true, max: 200 }),
      };
    default:
      throw new InputError('auth.kind must be header, query, basic, hmac or sigv4');
  }
}

function hosts_of(value) {
  if (!Array.isArray(value) || value.length === 0 || value.length > 50) throw new InputError('hosts must list 1 to 50 host names');
  const hosts = value.map((h) => (typeof h === 'string' ? h.trim().toLowerCase() : ''));
  const bad = hosts.find((h) => !HOST_RE.test(h));
  if (bad !== undefined) throw new InputError(`${bad || 'a blank'} is not a host name`);
  return [...new Set(hosts)];
}

function spaces_of(value) {
  if (!Array.isArray(value) || value.length > 200) throw new InputError('spaces must be a list of space ids');
  return [...new Set(value.map((id) => path_id(String(id), 'space id')))];
}

export default function keys_routes(router, { store, broker, cloud, accounts, log, plugin_host }) {
  const sync = new KeySync({ store, cloud, accounts });
  const all = () => key_list(store);
  const save_all = (keys) => save_keys(store, keys);
  const find = (id) => {
    const key = all().find((k) => k.id === id);
    if (!key) throw new InputError('no such key', 404);
    return key;
  };
  const update = (id, patch) => save_all(all().map((k) => (k.id === id ? { ...k, ...patch } : k)));

  const reply = () => {
    const enrolment = sync.enrolment();
    const removed = sync.removed_devices(enrolment);
    const state = sync.state();
    const space = current_space(store);
    const grants = plugin_host.records.grants();
    return {
      keys: all().map((k) => {
        const set = typeof broker.get(key_secret(k.id)) === 'string';
        return {
          id: k.id,
          name: k.name,
          hosts: k.hosts,
          auth: k.auth,
          spaces: k.spaces,
          set,
          problem: null,
          onlyHere: k.only_here === true,
          origin: { name: k.origin, at: k.saved_at },
          usedBy: key_users(grants, k.id),
          exposedTo: enrolment && set ? sync.exposed_to(k, removed) : [],
        };
      }),
      // The spaces this device knows: the stand-in keeps the open one.
      spaces: [{ id: space.id, name: space.name }],
      here: space.id,
      sync: enrolment ? { on: state.on, notice: state.notice, problem: null, remoteOffPending: state.received.length } : null,
    };
  };

  router.add('GET', '/api/keys', () => reply());

  // The sync routes come before the routes of one key, whose id they would otherwise match.
  const enrolled = () => {
    if (!sync.enrolment()) throw new InputError('Key sync needs this device set up in your sync account.', 409);
  };

  router.add('PUT', '/api/keys/sync', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.on !== 'boolean') throw new InputError('on must be true or false');
    enrolled();
    const state = sync.state();
    if (body.on && !state.on) sync.set_state({ on: true, notice: true, since: state.since ?? Date.now() });
    if (!body.on) sync.set_state({ on: false, notice: false });
    return reply();
  });

  router.add('POST', '/api/keys/sync/confirm-off', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.removeReceived !== 'boolean') throw new InputError('removeReceived must be true or false');
    enrolled();
    if (sync.state().on) throw new InputError('key sync is on', 409);
    sync.set_state({ received: [] });
    return reply();
  });

  router.add('POST', '/api/keys/sync/notice', async ({ req }) => {
    await read_json(req);
    sync.set_state({ notice: false });
    return reply();
  });

  router.add('POST', '/api/keys', async ({ req }) => {
    const body = await read_json(req);
    const key = await add_key(store, broker, {
      name: field(body.name, 'name', { required: true, max: 100 }),
      hosts: hosts_of(body.hosts),
      auth: auth_of(body.auth),
      spaces: spaces_of(body.spaces ?? []),
      value: secret_text(body.value, 'value'),
      origin: sync.device_name(),
    });
    log(`plugin key ${key.id} added`);
    return reply();
  });

  router.add('PUT', '/api/keys/:id', async ({ req, params }) => {
    const id = path_id(params.id, 'key id');
    find(id);
    const body = await read_json(req);
    const patch = {
      name: field(body.name, 'name', { required: true, max: 100 }),
      hosts: hosts_of(body.hosts),
      auth: auth_of(body.auth),
      spaces: spaces_of(body.spaces ?? []),
    };
    if (body.value !== undefined) {
      await broker.change('plugin-key', id, secret_text(body.value, 'value'));
      Object.assign(patch, { saved_at: Date.now(), kept_at: null, origin: sync.device_name() });
    }
    update(id, patch);
    log(`plugin key ${id} changed`);
    return reply();
  });

  router.add('DELETE', '/api/keys/:id', async ({ params }) => {
    const id = path_id(params.id, 'key id');
    find(id);
    await broker.change('plugin-key', id, null);
    save_all(all().filter((k) => k.id !== id));
    log(`plugin key ${id} removed`);
    return reply();
  });

  router.add('PUT', '/api/keys/:id/local', async ({ req, params }) => {
    const id = path_id(params.id, 'key id');
    const key = find(id);
    const body = await read_json(req);
    if (typeof body.onlyHere !== 'boolean') throw new InputError('onlyHere must be true or false');
    update(id, { only_here: body.onlyHere, only_here_at: body.onlyHere ? (key.only_here_at ?? Date.now()) : null });
    return reply();
  });

  router.add('POST', '/api/keys/:id/keep', async ({ req, params }) => {
    const id = path_id(params.id, 'key id');
    const key = find(id);
    await read_json(req);
    if (!sync.state().on) throw new InputError('key sync is off', 409);
    if (key.only_here === true) throw new InputError('turn off "Keep future changes only here" first', 409);
    update(id, { kept_at: Date.now() });
    return reply();
  });
}
