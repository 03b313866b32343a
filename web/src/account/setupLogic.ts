// The device setup flow's decisions that need no browser: which step the flow stands at and its dots.
import type { FlowDot } from '../shared/flow';
import type { AccountProblem, SetupIntent } from './deviceSetupStore';
import type { SyncAccount } from './types';

export type SetupStep =
  | 'checking'
  | 'signin'
  | 'ready'
  | 'blocked'
  | 'secure'
  | 'spaces'
  | 'sync'
  | 'notifications';

export interface NotificationLike {
  enabled: boolean;
  delivery: string;
  permission: string;
  settingsLabel?: string;
  canOpenSettings?: boolean;
  detail?: string;
}

export type NotificationState = 'on' | 'off' | 'unavailable';

export function notificationState(status: NotificationLike): NotificationState {
  if (status.enabled) return 'on';
  if (status.delivery === 'unavailable' || status.permission === 'unavailable') return 'unavailable';
  return 'off';
}

export interface SetupProgress {
  signedIn: boolean | null;
  user: string | null;
  email: string | null;
  configured: boolean;
  status: NotificationLike | null;
  error: string | null;
  waiting: boolean;
}

export const EMPTY_PROGRESS: SetupProgress = {
  signedIn: null,
  user: null,
  email: null,
  configured: true,
  status: null,
  error: null,
  waiting: false,
};

export function setupStep(
  progress: SetupProgress,
  account: { status: SyncAccount | null; problem: AccountProblem | null },
  intent: SetupIntent,
): SetupStep {
  if (progress.signedIn === null) return 'checking';
  if (!progress.signedIn) return 'signin';
  if (intent.kind === 'account') return 'ready';
  const { status, problem } = account;
  if (problem || !status || status.user !== progress.user) return 'checking';
  switch (status.state) {
    case 'revoked':
    case 'key-mismatch':
      return 'blocked';
    case 'enrolled':
      if (intent.kind === 'bring') return 'spaces';
      if (intent.kind === 'sync') return 'sync';
      if (intent.kind === 'approvals') {
        if (!progress.status) return 'checking';
        return notificationState(progress.status) === 'off' ? 'notifications' : 'ready';
      }
      return 'ready';
    default:
      return 'secure';
  }
}

export type SetupMode = 'code' | 'approve' | 'recover' | null;

export function setupDots(intent: SetupIntent, openedSignedOut: boolean, mode: SetupMode): FlowDot[] {
  const dots: FlowDot[] = [];
  if (openedSignedOut) dots.push({ id: 'signin', label: 'Sign in' });
  if (mode === 'code') dots.push({ id: 'code', label: 'Recovery code' }, { id: 'check', label: 'Check' });
  else if (mode === 'approve') dots.push({ id: 'approve', label: 'Approve' });
  if (intent.kind === 'bring') dots.push({ id: 'spaces', label: 'Notes' });
  if (intent.kind === 'approvals') dots.push({ id: 'notifications', label: 'Notifications' });
  if (intent.kind !== 'bring') dots.push({ id: 'ready', label: 'Done' });
  return dots;
}

export function flowLabel(intent: SetupIntent): string {
  if (intent.kind === 'sync') return `Sync ${intent.space.name}`;
  if (intent.kind === 'account') return 'Sign in';
  return 'Set up this device';
}

/** The live line of this device's join request. */
export function joinLine(join: SyncAccount['join'], now: number, left: (deadline: number) => string): { text: string; tone: 'wait' | 'stop' } {
  if (!join) return { text: 'Asking your account', tone: 'wait' };
  if (join.state === 'denied') return { text: 'Denied on your other device', tone: 'stop' };
  if (join.state === 'cancelled') return { text: 'Cancelled', tone: 'stop' };
  if (join.state === 'expired' || join.approveBy <= now) return { text: 'Ran out after 15 minutes', tone: 'stop' };
  return { text: `Waiting · ${left(join.approveBy)}`, tone: 'wait' };
}
