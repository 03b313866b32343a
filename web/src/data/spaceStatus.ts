// The space summary the frame shows on every page: the spaces, the current one, the sync state and where the AI
// runs. The store polls the server and offers the labels of the status bar, the space menu and the settings.
import { useEffect, useSyncExternalStore } from 'react';
import * as endpoints from '../api/endpoints';
import { hostFlags, type HostFlags } from '../host/host';
import { accountSource, liveDeviceCount, onAccountSource } from './account';
import { afterFirstPaint } from '../lib/firstPaint';

export interface Space {
  id: string;
  name: string;
  kind: string;
  lastOpenedAt?: number | null;
  createdAt?: number | null;
  [key: string]: unknown;
}

export type SyncState = 'ok' | 'syncing' | 'offline' | 'error';
export interface SyncStatus {
  state: SyncState | string;
  lastSyncAt: number | string | null;
}

export interface Chip {
  label: string;
  tone?: 'green' | 'amber';
  plain?: boolean;
}

export interface AiSummary {
  name: string;
  chip: Chip;
  model: string | null;
  on: boolean;
}

export interface SpaceStatusState {
  spaces: Space[];
  current: Space | null;
  sync: SyncStatus | null;
  ai: AiSummary | null;
}

export interface SpaceStatusApi {
  getSpaces(): Promise<unknown>;
  getSync(): Promise<unknown>;
  getAiSettings(): Promise<unknown>;
}

const POLL_EVERY = 5000;
const POLL_HIDDEN = 15_000;
const AI_EVERY = 30_000;

// ---- Labels ----

export const PROVIDER_NAMES: Readonly<Record<string, string>> = {
  tovrin: 'Tovrin private AI',
  tinfoil: 'Your Tinfoil key',
  claude: 'Your Anthropic key',
  openrouter: 'OpenRouter',
  local: 'This computer',
};

export function privacyChip(route: { privacy?: unknown } | null | undefined, verified: boolean | null): Chip {
  if (!route) return { label: 'Unavailable', plain: true };
  if (route.privacy === 'device') return { label: 'On this device', tone: 'green' };
  if (route.privacy === 'attested') {
    if (verified === true) return { label: 'Verified enclave', tone: 'green' };
    if (verified === false) return { label: 'Not verified, not sent', tone: 'amber' };
    return { label: 'Not checked yet', plain: true };
  }
  return { label: 'Sent to provider' };
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);

/**
 * The AI summary of the AI settings: `running` describes the generator in use (`generator`, `privacy`, `model`),
 * `space` the current space's AI (`kind`, `reason`), `tinfoil` the enclave checks.
 */
export function aiSummary(settings: unknown): AiSummary {
  const s = obj(settings) ?? {};
  const running = obj(s.running);
  const generator = typeof running?.generator === 'string' && running.generator !== '' ? running.generator : null;
  if (!generator) {
    const space = obj(s.space);
    const reason = typeof space?.reason === 'string' && space.reason !== '' ? space.reason : 'Choose where it runs';
    return {
      name: space?.kind === 'off' ? 'AI off' : 'AI not running here',
      chip: { label: reason, plain: true },
      model: null,
      on: false,
    };
  }
  const tinfoil = obj(s.tinfoil);
  const record = obj(generator === 'tovrin' ? tinfoil?.tovrin : tinfoil?.key);
  const verified = typeof record?.verified === 'boolean' ? record.verified : null;
  return {
    name: PROVIDER_NAMES[generator] ?? generator,
    chip: privacyChip(running, verified),
    model: typeof running?.model === 'string' ? running.model : null,
    on: true,
  };
}

export type StatusTone = 'local' | 'warn' | 'synced';

export function spaceStatusLabel(
  space: Space | null,
  sync: SyncStatus | null,
  showSync = true,
  devices: number = liveDeviceCount(),
  flags: Pick<HostFlags, 'phone' | 'desktop' | 'browserBuild'> = hostFlags,
): { label: string; tone: StatusTone } {
  if (!space) return { label: '', tone: 'local' };
  if (space.kind !== 'synced') {
    const here = flags.phone || flags.desktop || flags.browserBuild;
    return { label: here ? 'On this device' : 'On the connected computer', tone: 'local' };
  }
  const state = sync?.state;
  if (showSync && (state === 'offline' || state === 'error')) {
    return { label: state === 'error' ? 'Sync error' : 'Offline · kept here', tone: 'warn' };
  }
  if (showSync && state === 'syncing') return { label: 'Syncing…', tone: 'local' };
  const never = sync === null || sync.lastSyncAt === null || sync.lastSyncAt === '' || sync.lastSyncAt === undefined;
  if (showSync && never && state !== 'ok') return { label: 'Waiting to sync', tone: 'local' };
  if (devices === 0) return { label: 'Synced', tone: 'synced' };
  return { label: `Synced · ${devices} device${devices === 1 ? '' : 's'}`, tone: 'synced' };
}

/** The style class of a space's mark, "t0" to "t3", from a hash of its id. */
export function spaceMarkTone(id: string): string {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return `t${h % 4}`;
}

// ---- Store ----

export class SpaceStatusStore implements SpaceStatusState {
  spaces: Space[] = [];
  current: Space | null = null;
  sync: SyncStatus | null = null;
  ai: AiSummary | null = null;
  version = 0;
  private listeners = new Set<() => void>();
  private aiAskedAt: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private started = false;
  private waitForAccount: (() => void) | null = null;

  constructor(
    private api: SpaceStatusApi = endpoints,
    private hidden: () => boolean = () => typeof document !== 'undefined' && document.hidden,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  update(partial: Partial<SpaceStatusState>): void {
    Object.assign(this, partial);
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  /** Starts the account store and the polling chain, once. */
  start(): void {
    if (this.started) return;
    this.started = true;
    // The account store may register after the first use; it is started (and followed) as soon as it does.
    const follow = () => {
      const source = accountSource();
      if (!source) return false;
      source.start();
      source.subscribe?.(() => this.update({}));
      return true;
    };
    if (!follow()) {
      const off = onAccountSource(() => {
        if (!follow()) return;
        off();
        this.waitForAccount = null;
      });
      this.waitForAccount = off;
    }
    // Coming back to the window shows what changed meanwhile (another device's sync, the AI summary) at once.
    if (typeof window !== 'undefined') window.addEventListener('focus', this.onFocus);
    void this.poll(true);
  }

  private onFocus = (): void => {
    void this.refresh();
  };

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (typeof window !== 'undefined') window.removeEventListener('focus', this.onFocus);
    this.started = false;
    this.waitForAccount?.();
    this.waitForAccount = null;
  }

  /** Polls at once, asking the AI settings again; the regular chain goes on as before. */
  refresh(): Promise<void> {
    this.aiAskedAt = null;
    return this.poll(false);
  }

  private async poll(chain: boolean): Promise<void> {
    try {
      const askAi = this.aiAskedAt === null || Date.now() - this.aiAskedAt > AI_EVERY;
      if (askAi) this.aiAskedAt = Date.now();
      const [spaces, sync, ai] = await Promise.allSettled([
        this.api.getSpaces(),
        this.api.getSync(),
        askAi ? this.api.getAiSettings() : Promise.reject(new Error('not asked')),
      ]);
      const next: Partial<SpaceStatusState> = {};
      if (spaces.status === 'fulfilled') {
        const answer = obj(spaces.value);
        const list = Array.isArray(answer?.spaces) ? (answer.spaces as Space[]) : [];
        next.spaces = list;
        next.current = list.find((s) => s.id === answer?.current) ?? null;
      }
      if (sync.status === 'fulfilled') {
        const status = obj(obj(sync.value)?.status);
        next.sync = status ? (status as unknown as SyncStatus) : null;
      }
      if (ai.status === 'fulfilled') next.ai = aiSummary(ai.value);
      // Most polls answer what is held: those change nothing, so that the frame, which shows the status on every
      // page, is not drawn again every few seconds (under the person's typing). The spaces and the current space
      // (one of them) go together.
      const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
      if ('spaces' in next && same(next.spaces, this.spaces) && same(next.current, this.current)) {
        delete next.spaces;
        delete next.current;
      }
      if ('sync' in next && same(next.sync, this.sync)) delete next.sync;
      if ('ai' in next && same(next.ai, this.ai)) delete next.ai;
      if (Object.keys(next).length > 0) this.update(next);
    } finally {
      if (chain && this.started) {
        this.timer = setTimeout(() => void this.poll(true), this.hidden() ? POLL_HIDDEN : POLL_EVERY);
      }
    }
  }
}

export const spaceStatusStore = new SpaceStatusStore();

/** The space status; re-renders on every update. Its first use starts the account store and the polling. */
export function useSpaceStatus(store: SpaceStatusStore = spaceStatusStore): SpaceStatusState {
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  useEffect(() => afterFirstPaint(() => store.start()), [store]);
  return store;
}

export function refreshSpaceStatus(store: SpaceStatusStore = spaceStatusStore): Promise<void> {
  return store.refresh();
}
