// The rules of app updates that need no browser: version order, release notes, progress, the status labels and
// which update prompt shows.

export type UpdateState = 'idle' | 'checking' | 'upToDate' | 'downloading' | 'ready' | 'error';

/** What the shell reports of its updates. */
export interface UpdateStatus {
  current: string;
  state: UpdateState;
  version: string | null;
  notes: string | null;
  error: string | null;
  checkedAt: number | null;
  downloaded: number;
  total: number | null;
}

/** A restart under way: the version it installs and, after a failure, why it failed. */
export interface Installing {
  version: string | null;
  error: string | null;
}

/** The update that was ready before a restart, kept to say what changed after it. */
export interface StoredInstalling {
  version: string;
  notes: string | null;
}

export const INSTALLING_KEY = 'tovrin.update.installing';
export const LATER_KEY = 'tovrin.update.later';

const STATES: readonly UpdateState[] = ['idle', 'checking', 'upToDate', 'downloading', 'ready', 'error'];

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null);

/** The shell's answer as a status; null when it is not one. */
export function readStatus(value: unknown): UpdateStatus | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const current = text(v.current);
  const state = STATES.includes(v.state as UpdateState) ? (v.state as UpdateState) : null;
  if (current === null || state === null) return null;
  return {
    current,
    state,
    version: text(v.version),
    notes: text(v.notes),
    error: text(v.error),
    checkedAt: count(v.checkedAt),
    downloaded: count(v.downloaded) ?? 0,
    total: count(v.total),
  };
}

export function readStoredInstalling(raw: string | null): StoredInstalling | null {
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as Record<string, unknown>;
    const version = text(v?.version);
    return version ? { version, notes: text(v.notes) } : null;
  } catch {
    return null;
  }
}

function places(v: string): number[] {
  return v.split('.').map((p) => {
    const n = parseInt(p, 10);
    return Number.isFinite(n) ? n : 0;
  });
}

/** Whether version a is newer than b: the first place where they differ decides; a missing place counts as 0. */
export function versionNewer(a: string, b: string): boolean {
  return compareVersions(a, b) > 0;
}

export function compareVersions(a: string, b: string): number {
  const x = places(a);
  const y = places(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/** The lines of release notes: leading bullets removed, trimmed, empty lines dropped. */
export function releaseNoteLines(notes: string | null | undefined): string[] {
  if (!notes) return [];
  return notes
    .split(/\r?\n/)
    .map((line) => line.replace(/^\s*[-•*]\s*/, '').trim())
    .filter((line) => line !== '');
}

/** The rounded percentage downloaded, at most 100; null without a known size. */
export function downloadPercent(status: Pick<UpdateStatus, 'downloaded' | 'total'>): number | null {
  if (!status.total) return null;
  return Math.min(100, Math.round((status.downloaded / status.total) * 100));
}

export type UpdatePrompt =
  | { kind: 'installing'; installing: Installing }
  | { kind: 'updated'; version: string; notes: string | null }
  | { kind: 'ready'; version: string; notes: string | null }
  | null;

/**
 * Which prompt shows, in order of precedence: the restart under way, what changed since the last start, the ready
 * update that was not put off. `forget` tells the caller to remove a stored version that is not newer than the
 * running one (its update did install, or it is stale).
 */
export function updatePrompt(
  status: UpdateStatus | null,
  installing: Installing | null,
  stored: StoredInstalling | null,
  later: string | null,
): { prompt: UpdatePrompt; forget: boolean } {
  let forget = false;
  if (installing) return { prompt: { kind: 'installing', installing }, forget };
  if (status && stored) {
    const order = compareVersions(stored.version, status.current);
    if (order === 0) return { prompt: { kind: 'updated', version: status.current, notes: stored.notes }, forget };
    if (order < 0) forget = true;
  }
  if (status?.state === 'ready' && status.version && status.version !== later) {
    return { prompt: { kind: 'ready', version: status.version, notes: status.notes }, forget };
  }
  return { prompt: null, forget };
}

/** The note of the About section's update row for a status. */
export function aboutNote(status: UpdateStatus, formatDay: (time: number) => string): string {
  switch (status.state) {
    case 'idle':
      return 'Checks when it opens, and every six hours';
    case 'checking':
      return 'Looking for updates';
    case 'downloading':
      return `Downloading ${status.version ?? ''}`.trim();
    case 'ready':
      return `${status.version ?? ''} is ready; quitting installs it too`.trim();
    case 'upToDate':
      return status.checkedAt !== null ? `Up to date · checked ${formatDay(status.checkedAt)}` : 'Up to date';
    case 'error':
      return `Couldn't update: ${status.error ?? 'unknown error'}`;
  }
}

/** The next poll: soon while the shell is busy, else after half a minute. */
export function pollDelay(status: UpdateStatus | null): number {
  return status?.state === 'checking' || status?.state === 'downloading' ? 1500 : 30_000;
}
