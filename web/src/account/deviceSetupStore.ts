// The page's one source of truth about the sync account and this device's place in it: the last answer of the notes
// server, the open account flow, polling while it matters, and the per-person recovery-check schedule.
import { useEffect, useSyncExternalStore } from 'react';
import { ApiError } from '../api/client';
import * as endpoints from '../api/endpoints';
import { setAccountSource } from '../data/account';
import { readKey, readTextList, removeKey, writeKey } from '../lib/storage';
import type { Account, RecoveryChange, SecurityAlert, SyncAccount } from './types';

// ---- Flows and intents ----

export type SetupIntent =
  | { kind: 'device' | 'approvals' | 'bring' | 'account' | 'connect' }
  | { kind: 'sync'; space: { id: string; name: string } };

export type AccountFlow =
  | { kind: 'device-setup'; intent: SetupIntent }
  | { kind: 'recover' | 'new-code' | 'check' | 'add-device' }
  | { kind: 'approve'; reqId: string };

export const INTENT_KEY = 'tovrin.device-setup.v1';
const PLAIN_INTENTS = ['device', 'approvals', 'bring', 'account', 'connect'];

/** The persisted intent, when it reads as one. */
export function readIntent(): SetupIntent | null {
  try {
    const value: unknown = JSON.parse(readKey(INTENT_KEY) ?? '');
    if (!value || typeof value !== 'object') return null;
    const v = value as { kind?: unknown; space?: { id?: unknown; name?: unknown } };
    if (typeof v.kind === 'string' && PLAIN_INTENTS.includes(v.kind)) return { kind: v.kind as 'device' };
    if (v.kind === 'sync' && v.space && typeof v.space === 'object') {
      const { id, name } = v.space;
      if (typeof id === 'string' && id.length <= 128 && typeof name === 'string' && name.length <= 200) {
        return { kind: 'sync', space: { id, name } };
      }
    }
  } catch {
    // Unreadable: none.
  }
  return null;
}

export function writeIntent(intent: SetupIntent | null): void {
  if (intent === null) removeKey(INTENT_KEY);
  else writeKey(INTENT_KEY, JSON.stringify(intent));
}

// ---- Recovery-check schedule ----

const DAY = 86_400_000;
const FIRST_CHECKS = [7, 30, 90];

interface CheckRecord {
  since: number;
  count: number;
  last: number | null;
}

function readRecord(user: string): Partial<CheckRecord> | null {
  try {
    const value: unknown = JSON.parse(readKey(`tovrin.recovery-check.${user}`) ?? '');
    return value && typeof value === 'object' ? (value as Partial<CheckRecord>) : null;
  } catch {
    return null;
  }
}

const writeJson = (key: string, value: unknown) => writeKey(key, JSON.stringify(value));
const readNumber = (key: string): number | null => {
  try {
    const v: unknown = JSON.parse(readKey(key) ?? '');
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  } catch {
    return null;
  }
};

export const RecoveryCheckSchedule = {
  codeMade(user: string, at = Date.now()): void {
    writeJson(`tovrin.recovery-check.${user}`, { since: at, count: 0, last: null });
  },
  nextCheck(user: string): number | null {
    const r = readRecord(user);
    if (!r || typeof r.since !== 'number' || typeof r.count !== 'number') return null;
    const base = typeof r.last === 'number' ? r.last : r.since;
    let next = r.count < FIRST_CHECKS.length ? r.since + FIRST_CHECKS[r.count] * DAY : base + 182 * DAY;
    if (r.count > 0) next = Math.max(next, base + 7 * DAY);
    return next;
  },
  lastCheck(user: string): number | null {
    const r = readRecord(user);
    if (!r) return null;
    if (typeof r.last === 'number') return r.last;
    return typeof r.since === 'number' ? r.since : null;
  },
  checkDue(user: string, now = Date.now()): boolean {
    const next = RecoveryCheckSchedule.nextCheck(user);
    return next !== null && now >= next;
  },
  checkAnswered(user: string, now = Date.now()): void {
    const r = readRecord(user);
    const since = typeof r?.since === 'number' ? r.since : now;
    const count = typeof r?.count === 'number' ? r.count : 0;
    writeJson(`tovrin.recovery-check.${user}`, { since, count: count + 1, last: now });
  },
  secondDeviceHidden(user: string, now = Date.now()): boolean {
    const until = readNumber(`tovrin.second-device.${user}`);
    return until !== null && now < until;
  },
  hideSecondDevice(user: string, days = 14, now = Date.now()): void {
    writeJson(`tovrin.second-device.${user}`, now + days * DAY);
  },
  joinOffered(user: string): boolean {
    return readKey(`tovrin.join-offer.${user}`) !== null;
  },
  markJoinOffered(user: string, now = Date.now()): void {
    writeJson(`tovrin.join-offer.${user}`, now);
  },
};

// ---- Alerts, changes and re-keying ----

export function alertKey(a: SecurityAlert): string {
  return [a.kind, a.code ?? '', a.g ?? '', a.holder ?? '', a.seq ?? ''].join('|');
}

/** Pending changes grouped by who asked and the code they add (a removal stands alone), in first-seen order. */
export function groupChanges(changes: readonly RecoveryChange[]): RecoveryChange[][] {
  const groups = new Map<string, RecoveryChange[]>();
  for (const c of changes) {
    const key = c.add ? `${c.by}\u0000${c.add}` : `\u0001${c.id}`;
    const group = groups.get(key);
    if (group) group.push(c);
    else groups.set(key, [c]);
  }
  return [...groups.values()];
}

export const WRONG_CANCEL_CODE = "That isn't the recovery code these requests would remove.";

/** Cancels every change of a group in order; with a code and several members a failing member is skipped. */
export async function cancelGroup(
  group: readonly RecoveryChange[],
  code: string | null,
  cancel: (id: string, body: Record<string, unknown>) => Promise<unknown> = endpoints.cancelRecoveryChange,
): Promise<SyncAccount> {
  let result: SyncAccount | null = null;
  const skip = code !== null && group.length > 1;
  for (const change of group) {
    try {
      result = (await cancel(change.id, code !== null ? { code } : {})) as SyncAccount;
    } catch (e) {
      if (!skip) throw e;
    }
  }
  if (result === null) throw new Error(WRONG_CANCEL_CODE);
  return result;
}

const rekeyingSeen = new Map<string, number>();

/** When the page first saw this re-keying (in memory only). */
export function rekeyingStart(rekeying: { from: number; to: number }, now = Date.now()): number {
  const key = `${rekeying.from}-${rekeying.to}`;
  let at = rekeyingSeen.get(key);
  if (at === undefined) {
    at = now;
    rekeyingSeen.set(key, at);
  }
  return at;
}

export const REKEY_SLOW = 30_000;

// ---- The store ----

export interface AccountProblem {
  status: number;
  message: string;
  fault: string | null;
}

export interface DeviceSetupApi {
  getSyncAccount(): Promise<unknown>;
  getAccount(): Promise<unknown>;
}

export class DeviceSetupStore {
  status: SyncAccount | null = null;
  problem: AccountProblem | null = null;
  flow: AccountFlow | null = null;
  email: string | null = null;
  version = 0;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inflight: Promise<SyncAccount | null> | null = null;
  private started = false;
  watchers = 0;
  cancelledChange: RecoveryChange | null = null;

  constructor(
    private api: DeviceSetupApi = endpoints,
    private hidden: () => boolean = () => typeof document !== 'undefined' && document.hidden,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  refresh(): Promise<SyncAccount | null> {
    if (this.inflight) return this.inflight;
    const run = async (): Promise<SyncAccount | null> => {
      let result: SyncAccount | null = null;
      try {
        result = (await this.api.getSyncAccount()) as SyncAccount;
        this.status = result;
        this.problem = null;
      } catch (e) {
        const status = e instanceof ApiError ? e.status : 0;
        const body = e instanceof ApiError ? (e.body as { fault?: unknown } | null) : null;
        const fault = body && typeof body.fault === 'string' ? body.fault : null;
        this.problem = { status, message: e instanceof Error ? e.message : String(e), fault };
        if (status === 401 || fault !== null) this.status = null;
      }
      await this.readSession();
      this.inflight = null;
      this.changed();
      this.schedule();
      return result;
    };
    this.inflight = run();
    return this.inflight;
  }

  async readSession(): Promise<void> {
    try {
      const account = (await this.api.getAccount()) as Account;
      this.email = account.signedIn && !account.expired ? (account.user?.email ?? null) : null;
    } catch {
      // Keep what we had.
    }
  }

  set(account: SyncAccount): void {
    this.status = account;
    this.problem = null;
    this.changed();
    this.schedule();
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    const intent = readIntent();
    if (intent) this.flow = { kind: 'device-setup', intent };
    void this.readSession().then(() => this.changed());
    void this.refresh();
    if (typeof window !== 'undefined') {
      window.addEventListener('focus', () => void this.refresh());
      document.addEventListener('visibilitychange', () => {
        if (!document.hidden) void this.refresh();
      });
    }
  }

  schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const state = this.status?.state;
    const ms = state === 'waiting' ? 3000 : state === 'enrolled' ? (this.watchers > 0 ? 5000 : 20_000) : null;
    if (ms === null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.hidden()) this.schedule();
      else void this.refresh();
    }, ms);
  }

  watch(): () => void {
    this.watchers++;
    this.schedule();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.watchers--;
      this.schedule();
    };
  }

  open(flow: AccountFlow): void {
    if (flow.kind === 'device-setup') writeIntent(flow.intent);
    this.flow = flow;
    this.changed();
  }

  close(): void {
    if (this.flow?.kind === 'device-setup') writeIntent(null);
    this.flow = null;
    this.changed();
  }

  user(): string | null {
    return this.status?.user ?? null;
  }

  liveDevices() {
    return (this.status?.devices ?? []).filter((d) => !d.revoked);
  }

  holders() {
    return this.status?.holders ?? [];
  }

  holder(id: string) {
    return this.holders().find((h) => h.id === id) ?? null;
  }

  private dismissed(): string[] {
    const user = this.user();
    return user ? readTextList(`tovrin.alerts-dismissed.${user}`) : [];
  }

  alerts(): SecurityAlert[] {
    const all = this.status?.alerts ?? [];
    const hidden = new Set(this.dismissed());
    return all.filter((a) => !hidden.has(alertKey(a)));
  }

  dismissedAlerts(): number {
    return (this.status?.alerts ?? []).length - this.alerts().length;
  }

  dismissAlert(alert: SecurityAlert): void {
    const user = this.user();
    if (!user) return;
    const list = this.dismissed();
    const key = alertKey(alert);
    if (!list.includes(key)) writeJson(`tovrin.alerts-dismissed.${user}`, [...list, key]);
    this.changed();
  }

  restoreAlerts(): void {
    const user = this.user();
    if (!user) return;
    removeKey(`tovrin.alerts-dismissed.${user}`);
    this.changed();
  }

  noteCancelled(change: RecoveryChange | null): void {
    this.cancelledChange = change;
    this.changed();
  }
}

export const deviceSetupStore = new DeviceSetupStore();

// The space status reads the live device count through this seam.
setAccountSource({
  start: () => deviceSetupStore.start(),
  liveDeviceCount: () => deviceSetupStore.liveDevices().length,
  subscribe: (fn) => deviceSetupStore.subscribe(fn),
});

/** The store; re-renders the component on every change. */
export function useDeviceSetup(store: DeviceSetupStore = deviceSetupStore): DeviceSetupStore {
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  return store;
}

/** Starts the store once the component mounts. */
export function useStartedDeviceSetup(store: DeviceSetupStore = deviceSetupStore): DeviceSetupStore {
  useEffect(() => store.start(), [store]);
  return useDeviceSetup(store);
}

/** Runs `refresh` when the window gets the focus back, the host resumes the page, or the page becomes visible. */
export function useRefreshOnReturn(refresh: () => unknown): void {
  useEffect(() => {
    const again = () => void refresh();
    const visible = () => {
      if (!document.hidden) void refresh();
    };
    window.addEventListener('focus', again);
    window.addEventListener('tovrin-host-resume', again);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('focus', again);
      window.removeEventListener('tovrin-host-resume', again);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [refresh]);
}

/** Watches the account (5 s polling) while the component is mounted. */
export function useAccountWatch(store: DeviceSetupStore = deviceSetupStore): void {
  useEffect(() => store.watch(), [store]);
}
