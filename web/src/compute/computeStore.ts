// The page's store of the compute state: fetched one request at a time, polled only while something on screen
// subscribes (every 15 s, 5 s during a boost, 60 s while the document is hidden, and 250 ms after a window focus),
// and replaced by the reply of every compute action. The notifier raises one system notification per new approval
// request.
import { useEffect, useSyncExternalStore } from 'react';
import * as endpoints from '../api/endpoints';
import { errorMessage } from '../store/model/api';
import type { ComputeState } from './types';
import { notificationLine } from './wording';

const EVERY = 15_000;
const BOOSTED = 5_000;
const HIDDEN = 60_000;
const FOCUS_DELAY = 250;
const BOOST_DEFAULT = 120_000;
const ACTION_BOOST = 60_000;

export interface ComputeApi {
  getCompute(): Promise<unknown>;
}

export class ComputeStore {
  view: ComputeState | null = null;
  error: string | null = null;
  busy: string | null = null;
  private version = 0;
  private listeners = new Set<() => void>();
  private subscribers = 0;
  private fetching: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private focusTimer: ReturnType<typeof setTimeout> | null = null;
  private boostUntil = 0;

  constructor(
    private api: ComputeApi = endpoints,
    private win: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = typeof window === 'undefined' ? null : window,
    private hidden: () => boolean = () => typeof document !== 'undefined' && document.hidden,
    private now: () => number = Date.now,
  ) {}

  listen = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  /** One fetch at a time; a call during a fetch reuses it. */
  fetch(): Promise<void> {
    if (this.fetching) return this.fetching;
    this.fetching = (async () => {
      try {
        this.view = (await this.api.getCompute()) as ComputeState;
        this.error = null;
      } catch (e) {
        this.error = errorMessage(e);
      } finally {
        this.fetching = null;
        this.changed();
      }
    })();
    return this.fetching;
  }

  private onFocus = () => {
    if (this.focusTimer) return;
    this.focusTimer = setTimeout(() => {
      this.focusTimer = null;
      void this.fetch();
    }, FOCUS_DELAY);
  };

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    if (this.subscribers === 0) {
      this.timer = null;
      return;
    }
    const every = this.hidden() ? HIDDEN : this.now() < this.boostUntil ? BOOSTED : EVERY;
    this.timer = setTimeout(() => {
      void this.fetch().finally(() => this.schedule());
    }, every);
  }

  /** A component on screen wants the state: the first one starts polling, the last one to leave stops it. */
  subscribe(): () => void {
    this.subscribers++;
    if (this.subscribers === 1) {
      void this.fetch();
      this.schedule();
      this.win?.addEventListener('focus', this.onFocus);
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.subscribers--;
      if (this.subscribers === 0) {
        if (this.timer) clearTimeout(this.timer);
        if (this.focusTimer) clearTimeout(this.focusTimer);
        this.timer = null;
        this.focusTimer = null;
        this.win?.removeEventListener('focus', this.onFocus);
      }
    };
  }

  get polling(): boolean {
    return this.subscribers > 0;
  }

  boost(ms = BOOST_DEFAULT): void {
    this.boostUntil = Math.max(this.boostUntil, this.now() + ms);
    if (this.subscribers > 0) {
      void this.fetch();
      this.schedule();
    }
  }

  /** Runs a compute action under its key; its reply becomes the view. Failures fetch afresh and pass the error on. */
  async runAction(key: string, operation: () => Promise<unknown>): Promise<unknown> {
    this.busy = key;
    this.changed();
    try {
      const reply = await operation();
      if (reply && typeof reply === 'object' && Array.isArray((reply as ComputeState).jobs)) {
        this.view = reply as ComputeState;
        this.error = null;
      }
      this.boost(ACTION_BOOST);
      return reply;
    } catch (e) {
      await this.fetch();
      throw e;
    } finally {
      this.busy = null;
      this.changed();
    }
  }
}

export const computeStore = new ComputeStore();

export function useCompute(store: ComputeStore = computeStore): ComputeStore {
  useSyncExternalStore(store.listen, store.getVersion, store.getVersion);
  useEffect(() => store.subscribe(), [store]);
  return store;
}

export function useComputeBusy(store: ComputeStore = computeStore): string | null {
  useSyncExternalStore(store.listen, store.getVersion, store.getVersion);
  return store.busy;
}

export function useBoost(flag: boolean, store: ComputeStore = computeStore): void {
  useEffect(() => {
    if (flag) store.boost();
  }, [flag, store]);
}

// ---- Approval notifications ----

export interface NotifierBackend {
  status(): Promise<{ enabled: boolean; delivery: string }>;
  show(notice: { kind: string; job?: string; space?: string; line?: string }): Promise<void>;
}

const REMEMBER = 256;

export class ApprovalNotifier {
  private remembered = new Map<string, number>();
  private running: Promise<void> | null = null;
  private again = false;
  private stopped = false;

  constructor(
    private backend: () => Promise<NotifierBackend>,
    private fetchState: () => Promise<unknown> = endpoints.getCompute,
    private now: () => number = Date.now,
  ) {}

  refresh(): Promise<void> {
    if (this.stopped) return Promise.resolve();
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        await this.pass().catch(() => undefined);
      } while (this.again && !this.stopped);
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  stop(): void {
    this.stopped = true;
  }

  private async pass(): Promise<void> {
    const backend = await this.backend();
    const status = await backend.status();
    if (!status.enabled || status.delivery !== 'while-open' || this.again || this.stopped) return;
    const state = (await this.fetchState()) as Partial<ComputeState> | null;
    const now = this.now();
    for (const [id, until] of this.remembered) if (until <= now) this.remembered.delete(id);
    for (const r of state?.asking ?? []) {
      if (this.again || this.stopped) return;
      if (r.state !== 'asking' || !(r.approveBy > now) || this.remembered.has(r.reqId)) continue;
      this.remembered.set(r.reqId, r.approveBy);
      while (this.remembered.size > REMEMBER) this.remembered.delete(this.remembered.keys().next().value as string);
      const line = notificationLine(r.why);
      await backend.show({ kind: 'cloud-job', job: r.job, space: r.space, ...(line ? { line } : {}) }).catch(() => undefined);
    }
  }
}
