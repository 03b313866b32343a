// /api/view/run, /api/view/op, /api/views, /api/view-types: running views over the notes, editing through them,
// and the saved (gathered) pages.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { VIEW_TYPES, ViewEngine } from '../views.mjs';

export default function views_routes(router, { store, hub, plugins, announce_blocks }) {
  const views = new ViewEngine({
    store,
    plugins,
    changed: () => hub.emit('derived', {}),
    blocks_changed: announce_blocks,
  });

  router.add('GET', '/api/views', () => views.saved_list());

  router.add('GET', '/api/view-types', () => VIEW_TYPES);

  router.add('POST', '/api/view/run', async ({ req }) => {
    const body = await read_json(req);
    if (body.viewId !== undefined && body.viewId !== null) return views.run_saved(body.viewId);
    if (body.spec === undefined) throw new InputError('spec or viewId is missing');
    return { spec: body.spec, model: views.run(body.spec) };
  });

  router.add('POST', '/api/view/op', async ({ req }) => {
    const body = await read_json(req);
    return views.op(body);
  });
}
