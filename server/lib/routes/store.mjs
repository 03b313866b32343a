// /api/store: the plugin store this server plays (lib/plugin_store.mjs): its listing (`fresh=1` asks the store
// again), a plugin's store page, its install sheet, installing or updating it, approving the version the sheet showed,
// and removing it from this device. /api/test/store (test mode only) makes the store publish the versions it holds
// back, as a store does when an author releases one.
import { read_json } from '../http.mjs';
import { checked_grant } from '../plugins/sheet.mjs';
import { InputError } from '../store.mjs';
import { path_text } from './checks.mjs';
import { approval_space, grant_plugin } from './plugins.mjs';

export default function store_routes(router, context) {
  const { config, plugin_store: shop } = context;

  router.add('GET', '/api/store', ({ url }) => shop.listing({ fresh: url.searchParams.get('fresh') === '1' }));

  router.add('GET', '/api/store/:id', ({ params }) => shop.page(path_text(params.id, 'plugin')));

  router.add('GET', '/api/store/:id/sheet', ({ params }) => shop.sheet(path_text(params.id, 'plugin')));

  router.add('POST', '/api/store/:id/install', async ({ req, params }) => {
    const id = path_text(params.id, 'plugin');
    await read_json(req);
    return { ok: true, ...(await shop.install(id)) };
  });

  router.add('POST', '/api/store/:id/grant', async ({ req, params }) => {
    const id = path_text(params.id, 'plugin');
    const { version, space: shown_in, ...choices } = await read_json(req);
    if (typeof version !== 'string') throw new InputError('version must be the version the sheet showed');
    const space = approval_space(context, { space: shown_in });
    await shop.approve(
      id,
      version,
      space,
      (sheet) => checked_grant(sheet, choices),
      (plugin) => grant_plugin(context, plugin, choices, space),
    );
    return { ok: true };
  });

  router.add('DELETE', '/api/store/:id', async ({ params }) => {
    await shop.remove(path_text(params.id, 'plugin'));
    return { ok: true };
  });

  if (!config.test_mode) return;
  router.add('POST', '/api/test/store', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.publish !== 'string') throw new InputError('publish must name a plugin of the store');
    return { published: shop.publish(body.publish) };
  });
}
