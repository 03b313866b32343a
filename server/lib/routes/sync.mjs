// /api/sync: the sync state of the current space. Nothing syncs in the stand-in.
export default function sync_routes(router) {
  router.add('GET', '/api/sync', () => ({ status: { state: 'ok', lastSyncAt: null } }));
}
