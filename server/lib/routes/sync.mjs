// /api/sync: the sync state of the open space. Nothing moves in the stand-in: a synced space reads as up to date
// since it was first synced.
import { current_space } from './spaces.mjs';

export default function sync_routes(router, { store }) {
  router.add('GET', '/api/sync', () => {
    const space = current_space(store);
    return { status: { state: 'ok', lastSyncAt: space.kind === 'synced' ? space.syncedAt : null } };
  });
}
