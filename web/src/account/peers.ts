// The other devices of the account as the open space sees them (the space's AI view lists them with whether each is
// online), for the Devices page's rows. The page gets them from the part that reads the space.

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
