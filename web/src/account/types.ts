// The sync account as the notes server reports it (GET /api/sync/account and every account-changing POST).

export type DeviceState = 'new' | 'setup' | 'not-enrolled' | 'waiting' | 'enrolled' | 'revoked' | 'key-mismatch';

export interface JoinState {
  reqId: string;
  words: string[];
  approveBy: number;
  state: 'open' | 'denied' | 'expired' | 'cancelled' | (string & {});
}

export interface Device {
  id: string;
  name: string | null;
  platform: string | null;
  thisDevice: boolean;
  revoked: boolean;
  [key: string]: unknown;
}

export interface KeyHolder {
  id: string;
  kind: 'device' | 'recovery' | 'passkey' | (string & {});
  name: string | null;
  platform: string | null;
  thisDevice: boolean;
  revoked: boolean;
  revokedAt: number | null;
  revokeReason: string | null;
  addedAt: number;
  approvedBy: string;
  rootFrom: number | null;
  seq: number;
}

export interface SecurityAlert {
  kind: string;
  code?: string | null;
  g?: number | null;
  holder?: string | null;
  seq?: number | null;
  rid?: string | null;
  at: number;
  detail?: string | null;
}

export interface JoinRequest {
  reqId: string;
  name: string | null;
  platform: string | null;
  words: string[];
  approveBy: number;
}

export interface RecoveryChange {
  id: string;
  add?: string;
  remove?: string | null;
  by: string;
  requestedAt: number;
  dueAt: number;
}

export interface Rekeying {
  from: number;
  to: number;
  revoked: string[];
}

export interface SyncAccount {
  state: DeviceState;
  user: string;
  device: { id: string; name: string };
  join: JoinState | null;
  devices: Device[];
  holders: KeyHolder[];
  alerts: SecurityAlert[];
  requests: JoinRequest[];
  pendingRecoveryChanges: RecoveryChange[];
  recovery: boolean;
  codeCheck: boolean;
  rekeying: Rekeying | null;
  notices: { code: string; text: string }[];
  g: number;
}

/** GET /api/account. */
export interface Account {
  configured: boolean;
  signedIn: boolean;
  expired: boolean;
  user: { id: string; email: string; firstName?: string | null; lastName?: string | null; profilePictureUrl?: string | null } | null;
}

/** The account as the settings home shows it. */
export interface AccountSummary {
  signedIn: boolean;
  name: string | null;
  email: string | null;
  picture: string | null;
}
