// The display texts of devices, key holders and recovery-code changes, shared by every account screen.
import { hostFlags } from '../host/host';
import { deviceWord as layoutDeviceWord } from '../lib/layout';
import type { KeyHolder, RecoveryChange, SyncAccount } from './types';

type Time = number | string | Date;
const formatters = new Map<string, Intl.DateTimeFormat>();
const fmt = (o: Intl.DateTimeFormatOptions) => {
  const key = JSON.stringify(o);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, o);
    formatters.set(key, f);
  }
  return f;
};

/** "computer" on the desktop and in a browser, "iPhone" in the phone app. */
export function deviceWord(phone = hostFlags.phone): string {
  return layoutDeviceWord(phone);
}

const PLATFORMS: Readonly<Record<string, string>> = {
  windows: 'Windows',
  macos: 'Mac',
  darwin: 'Mac',
  linux: 'Linux',
  ios: 'iPhone',
  ipados: 'iPad',
  android: 'Android',
};

export function platformName(platform: string | null | undefined): string {
  if (!platform) return '';
  return PLATFORMS[platform] ?? platform.charAt(0).toUpperCase() + platform.slice(1);
}

export function isPhone(platform: string | null | undefined): boolean {
  return platform === 'ios' || platform === 'android';
}

/** Month and day, with the year only when it is not this year. */
export function accountDate(time: Time, now: Time = Date.now()): string {
  const d = new Date(time);
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return fmt(sameYear ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' }).format(d);
}

/** Weekday, month and day, " at " and the time. */
export function dayTime(time: Time): string {
  const d = new Date(time);
  return `${fmt({ weekday: 'short', month: 'short', day: 'numeric' }).format(d)} at ${fmt({ hour: 'numeric', minute: '2-digit' }).format(d)}`;
}

/** The year, the month's full name and the day. */
export function longDate(time: Time): string {
  return fmt({ year: 'numeric', month: 'long', day: 'numeric' }).format(new Date(time));
}

export function holderName(h: Pick<KeyHolder, 'kind' | 'name' | 'platform'>): string {
  if (h.kind === 'recovery') return 'Recovery code';
  if (h.kind === 'passkey') return h.name || 'Passkey';
  return h.name || (isPhone(h.platform) ? 'A phone' : 'A computer');
}

/** How other texts refer to a holder by its id. */
export function holderReference(id: string | null | undefined, holders: readonly KeyHolder[], phone = hostFlags.phone): string {
  const h = holders.find((x) => x.id === id);
  if (!h) return "a device your account doesn't list";
  if (h.thisDevice) return `this ${deviceWord(phone)}`;
  if (h.kind === 'recovery') return 'your recovery code';
  return holderName(h);
}

export function addedLine(h: KeyHolder, holders: readonly KeyHolder[], now: Time = Date.now(), phone = hostFlags.phone): string {
  const date = accountDate(h.addedAt, now);
  if (h.approvedBy === 'self') {
    if (h.kind === 'device') return `Set up your account on ${date}`;
    const first = holders.find((x) => x.approvedBy === 'self' && x.kind === 'device');
    return first ? `Added by ${holderReference(first.id, holders, phone)} on ${date}` : `Made with your account on ${date}`;
  }
  if (h.approvedBy === 'recovery') return `Added with your recovery code on ${date}`;
  return `Added by ${holderReference(h.approvedBy, holders, phone)} on ${date}`;
}

const REASONS: Readonly<Record<string, string>> = {
  compromised: 'someone else may have it',
  replaced: 'replaced',
  lost: 'lost',
  'code-rotated': 'replaced by a new code',
};

export function removedLine(h: KeyHolder, now: Time = Date.now()): string {
  let text = h.kind === 'recovery' ? 'Removed' : 'Revoked';
  if (h.revokedAt) text += ` ${accountDate(h.revokedAt, now)}`;
  const reason = h.revokeReason ? REASONS[h.revokeReason] : undefined;
  if (reason) text += ` · ${reason}`;
  return text;
}

export interface ChangeText {
  title: string;
  line: string;
  who: string;
  mine: boolean;
}

export function recoveryChangeText(change: RecoveryChange, account: Pick<SyncAccount, 'holders'>, phone = hostFlags.phone): ChangeText {
  const holders = account.holders ?? [];
  const mine = holders.some((h) => h.id === change.by && h.thisDevice);
  const verb = change.add ? 'replace' : 'remove';
  const due = dayTime(change.dueAt);
  return {
    mine,
    title: change.add ? 'Your recovery code is being replaced' : 'Your recovery code is being removed',
    line: mine
      ? `You asked to ${verb} your recovery code from this ${deviceWord(phone)}. It can take effect after ${due}; your current code works until replacement finishes.`
      : `A request to ${verb} your recovery code can take effect after ${due}. If this wasn't you, cancel it now.`,
    who: `Asked from ${holderReference(change.by, holders, phone)} on ${dayTime(change.requestedAt)}.`,
  };
}
