// /api/spaces: the spaces on this device and the current one. The stand-in has one space, kept on this device.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';

// The current space, made on the first start.
export function current_space(store) {
  let space = store.setting('space');
  if (!space) {
    const now = Date.now();
    space = { id: 'local', name: 'Notes', kind: 'local', lastOpenedAt: now, createdAt: now };
    store.set_setting('space', space);
  }
  return space;
}

export default function spaces_routes(router, { store }) {
  // Opening the space that is already open changes nothing; the stand-in knows no other.
  router.add('POST', '/api/spaces/:id/open', async ({ req, params }) => {
    const id = path_id(params.id, 'space id');
    await read_json(req);
    const space = current_space(store);
    if (id !== space.id) throw new InputError(`no space ${id}`, 404);
    return { ok: true, current: space.id };
  });
  current_space(store);
  router.add('GET', '/api/spaces', () => {
    const space = current_space(store);
    return { spaces: [space], current: space.id };
  });
}
