// The other devices of the account as the open space sees them (the space's AI view lists them with whether each is
// online), for the Devices page's rows.
import * as endpoints from '../api/endpoints';
import { useSpaceStatus } from '../data/spaceStatus';
import { useData } from '../data/useData';

export interface Peer {
  id: string;
  kind: 'cloud' | 'phone' | string;
  online: boolean;
  ready: boolean;
  reason?: string | null;
}

/** The online label of a device row, from the open space's peers; null when the space tells nothing of it. */
export function peerLabel(peers: readonly Peer[] | null, id: string): 'Online' | 'Offline' | null {
  const peer = peers?.find((p) => p.id === id);
  if (!peer) return null;
  return peer.online ? 'Online' : 'Offline';
}

/** The other devices as the open space's AI view knows them; null unless the open space is synced. */
export function useOpenSpacePeers(): Peer[] | null {
  const current = useSpaceStatus().current;
  const id = current?.kind === 'synced' ? current.id : null;
  const ai = useData(async () => (id ? ((await endpoints.getSpaceAi(id)) as { peers: Peer[] }) : null), [id]);
  return id ? (ai.data?.peers ?? null) : null;
}
