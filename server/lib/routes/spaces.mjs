// /api/spaces: the spaces on this device, the open one, making, renaming, opening, syncing and deleting them;
// /api/welcome (whether the first-run welcome is still to show); /api/developer-mode.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';

const MAX_NAME = 80;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** The open space, as the other areas read it (`settings` holds what they keep per space). */
export function current_space(store) {
  return store.space_get(store.setting('current-space')) ?? store.spaces_list()[0];
}

export function space_json(space) {
  return {
    id: space.id,
    name: space.name,
    kind: space.kind,
    lastOpenedAt: space.lastOpenedAt,
    createdAt: space.createdAt,
    syncedAt: space.syncedAt,
  };
}

function space_name(value) {
  if (typeof value !== 'string') throw new InputError('name must be text');
  const name = value.trim();
  if (name === '') throw new InputError('Give this space a name.');
  if (name.length > MAX_NAME) throw new InputError(`A space's name is at most ${MAX_NAME} characters.`);
  if (/[\u0000-\u001f\u007f]/.test(name)) throw new InputError('A space\'s name cannot hold control characters.');
  return name;
}

export default function spaces_routes(router, { spaces, files, accounts, store, plugin_host }) {
  const listing = () => ({ spaces: spaces.list().map(space_json), current: spaces.current().id });
  const known = (params) => {
    const id = path_id(params.id, 'space id');
    const space = spaces.get(id);
    if (!space) throw new InputError('There is no such space on this device.', 404);
    return space;
  };

  router.add('GET', '/api/spaces', listing);

  // `request` (a version-4 UUID) makes the call safe to repeat: the same request answers the space it made.
  router.add('POST', '/api/spaces', async ({ req }) => {
    const body = await read_json(req);
    const name = space_name(body.name);
    const request = body.request ?? null;
    if (request !== null && (typeof request !== 'string' || !UUID_V4.test(request))) {
      throw new InputError('request must be a lower-case version-4 UUID');
    }
    if (body.open !== undefined && typeof body.open !== 'boolean') throw new InputError('open must be true or false');
    const { space, created } = spaces.create({ name, request });
    if (created && body.open === true) spaces.open(space.id);
    return { space: space_json(spaces.get(space.id)), ...listing() };
  });

  router.add('PATCH', '/api/spaces/:id', async ({ req, params }) => {
    const space = known(params);
    const body = await read_json(req);
    const name = space_name(body.name);
    const changed = store.space_update(space.id, { name });
    return { space: space_json(changed), ...listing() };
  });

  router.add('DELETE', '/api/spaces/:id', async ({ req, params }) => {
    const space = known(params);
    await read_json(req);
    spaces.remove(space.id, files);
    // Its plugins' grants, stores and cursors go with it.
    plugin_host.records.drop_space(space.id);
    return { ok: true, ...listing() };
  });

  router.add('POST', '/api/spaces/:id/open', async ({ req, params }) => {
    const space = known(params);
    await read_json(req);
    spaces.open(space.id);
    return { ok: true, current: space.id };
  });

  // Syncing puts the space into the account's cloud; only a device set up in the account may.
  router.add('POST', '/api/spaces/:id/sync', async ({ req, params }) => {
    const space = known(params);
    await read_json(req);
    const now = Date.now();
    accounts.sync_space(space, now);
    const synced = store.space_update(space.id, { kind: 'synced', synced_at: now });
    return { space: space_json(synced) };
  });

  router.add('GET', '/api/welcome', () => ({ show: store.setting('welcomed') !== true }));
  router.add('POST', '/api/welcome', async ({ req }) => {
    await read_json(req);
    store.set_setting('welcomed', true);
    return { show: false };
  });

  router.add('GET', '/api/developer-mode', () => ({ on: store.setting('developer-mode') === true }));
  router.add('PUT', '/api/developer-mode', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.on !== 'boolean') throw new InputError('on must be true or false');
    store.set_setting('developer-mode', body.on);
    return { on: body.on };
  });
}
