// Whether a plugin can run in Tovrin Compute instead of on this computer: only when it says it may run there (`runs`
// with "compute", or `asks.cloud`), runs sandboxed, and the space is synced (a container opens the space from its
// copy in the cloud, and a local space has none). Which plugins a space runs there is kept in records.mjs.
import { asks_of } from './grant.mjs';

/** Why the plugin cannot run in Tovrin Compute in the space, or null when it can. */
export function cloud_refusal(plugin, space) {
  const { manifest, info } = plugin;
  const runs = manifest?.runs ?? info?.runs;
  const asks = asks_of(manifest, info);
  const declared = (Array.isArray(runs) && runs.includes('compute')) || Boolean(asks.cloud && typeof asks.cloud === 'object');
  if (!declared) return "it doesn't ask to run in Tovrin Compute";
  if (manifest?.trust === 'full') return 'it asks for full access to this device, which a container cannot give';
  if (space?.kind !== 'synced') return `${space?.name ?? 'this space'} stays on this device; sync it first`;
  return null;
}
