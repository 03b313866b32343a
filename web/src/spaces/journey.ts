// The space-setup draft: which journey runs (first run, a new space, the tour), where it stands and the choices made
// so far. It is kept in local storage so that the reload that opening a new space needs, or a pause to install
// models, resumes where it stopped.
import { useSyncExternalStore } from 'react';
import { readKey, removeKey, writeKey } from '../lib/storage';

export const JOURNEY_KEY = 'tovrin.journey.v1';

export type JourneyEntry = 'first' | 'space' | 'tour';
export type JourneyPhase = 'welcome' | 'configure' | 'authorize' | 'apply' | 'ready' | 'tour' | 'paused';
export type JourneyAi = 'off' | 'tovrin' | 'computer' | 'tinfoil' | 'anthropic' | 'openrouter';
export type JourneyRun = 'any' | 'remote' | 'cloud';
export type JourneyNeed = 'connect' | 'account' | 'key' | 'models' | 'remote' | 'compute';

export interface JourneyState {
  entry: JourneyEntry;
  phase: JourneyPhase;
  request: string;
  lesson: number;
  name: string;
  sync: boolean;
  ai: JourneyAi;
  run: JourneyRun;
  device: string | null;
  space: string | null;
  account: string | null;
}

const ENTRIES: readonly JourneyEntry[] = ['first', 'space', 'tour'];
const PHASES: readonly JourneyPhase[] = ['welcome', 'configure', 'authorize', 'apply', 'ready', 'tour', 'paused'];
export const AI_CHOICES: readonly JourneyAi[] = ['off', 'tovrin', 'computer', 'tinfoil', 'anthropic', 'openrouter'];
const RUNS: readonly JourneyRun[] = ['any', 'remote', 'cloud'];
export const MAX_NAME = 80;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export const AI_LABELS: Readonly<Record<JourneyAi, { label: string; hint?: string }>> = {
  off: { label: 'Off', hint: 'No AI reads this space' },
  tovrin: { label: 'Tovrin private AI' },
  computer: { label: 'Models on this device', hint: 'Models installed here · text stays here' },
  tinfoil: { label: 'My Tinfoil key', hint: 'Verified private AI · your key' },
  anthropic: { label: 'My Anthropic key', hint: 'Anthropic receives the text · your key' },
  openrouter: { label: 'My OpenRouter key', hint: 'OpenRouter receives the text · your key' },
};

/** A lower-case version-4 UUID from the platform's secure random source. */
export function newRequestId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newJourney(entry: JourneyEntry): JourneyState {
  return {
    entry,
    phase: entry === 'first' ? 'welcome' : entry === 'tour' ? 'tour' : 'configure',
    request: newRequestId(),
    lesson: 0,
    name: entry === 'first' ? 'Notes' : '',
    sync: false,
    ai: 'off',
    run: 'any',
    device: null,
    space: null,
    account: null,
  };
}

const shortText = (v: unknown): string | null => (typeof v === 'string' && v !== '' && v.length <= 128 ? v : null);

/** A stored draft, or null when it is missing or any of its fields is out of range. */
export function parseJourney(text: string | null): JourneyState | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (!ENTRIES.includes(o.entry as JourneyEntry)) return null;
  if (!PHASES.includes(o.phase as JourneyPhase)) return null;
  if (!AI_CHOICES.includes(o.ai as JourneyAi)) return null;
  if (!RUNS.includes(o.run as JourneyRun)) return null;
  if (typeof o.request !== 'string' || !UUID_V4.test(o.request)) return null;
  if (typeof o.name !== 'string' || o.name.length > MAX_NAME) return null;
  if (typeof o.sync !== 'boolean') return null;
  const lesson = Number.isInteger(o.lesson) && (o.lesson as number) >= 0 && (o.lesson as number) <= 2 ? (o.lesson as number) : 0;
  return {
    entry: o.entry as JourneyEntry,
    phase: o.phase as JourneyPhase,
    request: o.request,
    lesson,
    name: o.name,
    sync: o.sync,
    ai: o.ai as JourneyAi,
    run: o.run as JourneyRun,
    device: shortText(o.device),
    space: shortText(o.space),
    account: shortText(o.account),
  };
}

// ---- The module store ----

let current: JourneyState | null | undefined;
const listeners = new Set<() => void>();

function read(): JourneyState | null {
  if (current === undefined) {
    current = parseJourney(readKey(JOURNEY_KEY));
    if (current === null) removeKey(JOURNEY_KEY);
  }
  return current;
}

function put(next: JourneyState | null): void {
  current = next;
  if (next) writeKey(JOURNEY_KEY, JSON.stringify(next));
  else removeKey(JOURNEY_KEY);
  for (const fn of [...listeners]) fn();
}

export function getJourney(): JourneyState | null {
  return read();
}

export function setJourney(patch: Partial<JourneyState>): void {
  const now = read();
  if (now) put({ ...now, ...patch });
}

export function startJourney(entry: JourneyEntry): void {
  put(newJourney(entry));
}

/** Keeps a new-space draft when one exists, else starts one. */
export function startNewSpace(): void {
  const now = read();
  if (now?.entry === 'space') {
    if (now.phase === 'paused') put({ ...now, phase: 'authorize' });
    else for (const fn of [...listeners]) fn();
    return;
  }
  put(newJourney('space'));
}

export function startTour(): void {
  put(newJourney('tour'));
}

export function clearJourney(): void {
  put(null);
}

/** Forgets what was read, so that the next read takes local storage again (tests). */
export function forgetJourney(): void {
  current = undefined;
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useJourney(): JourneyState | null {
  return useSyncExternalStore(subscribe, read, read);
}

// ---- What a draft still needs ----

export interface NeedFacts {
  /** This device is enrolled for the signed-in account. */
  enrolled: boolean;
  signedIn: boolean;
  /** The providers whose key is saved ("tinfoil", "anthropic", "openrouter"). */
  keys: readonly string[];
  /** This device can run models. */
  models: boolean;
  /** The ids of the account's other computers. */
  computers: readonly string[];
  /** Cloud compute is ready. */
  compute: boolean;
}

export function journeyNeeds(j: Pick<JourneyState, 'sync' | 'ai' | 'run' | 'device'>, f: NeedFacts): JourneyNeed | null {
  const aiOn = j.ai !== 'off';
  if ((j.sync || (aiOn && j.run !== 'any')) && !f.enrolled) return 'connect';
  if (j.ai === 'tovrin' && !f.keys.includes('tinfoil') && !f.signedIn) return 'account';
  if ((j.ai === 'tinfoil' || j.ai === 'anthropic' || j.ai === 'openrouter') && !f.keys.includes(j.ai)) return 'key';
  if (j.ai === 'computer' && !f.models) return 'models';
  if (aiOn && j.run === 'remote' && (j.device === null || !f.computers.includes(j.device))) return 'remote';
  if (aiOn && j.run === 'cloud' && !f.compute) return 'compute';
  return null;
}
