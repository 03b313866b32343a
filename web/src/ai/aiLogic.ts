// The AI settings' rules without a browser: the answers' shapes, labels, sizes, where keys are kept and how a local
// model's row reads.
import type { HostFlags } from '../host/host';

export type Help = 'backlog' | 'changed-here' | 'off';

export interface CapabilityRoute {
  model?: string | null;
  provider?: string | null;
  privacy?: string | null;
}

export interface AiCapability {
  name: string;
  route: CapabilityRoute | null;
  verified: boolean | null;
  missing: { reason: string } | null;
}

export interface EnclaveCheck {
  verified: boolean | null;
  enclave?: unknown;
}

export interface AiSettings {
  device: { help: Help; kind: string };
  local: { supported: boolean; server: { write?: { label?: string } } | null; choice: { labels?: { write?: string } } | null };
  prefs: { localUrl: string | null; models: { local: string | null } };
  capabilities: AiCapability[];
  tinfoil: { tovrin: EnclaveCheck; key: EnclaveCheck };
  keys: { tinfoil: boolean };
}

export const PROVIDERS = ['tinfoil', 'anthropic', 'openrouter', 'jev'] as const;
export type Provider = (typeof PROVIDERS)[number];

export interface AiKey {
  set: boolean;
  hint: string | null;
  source: 'environment' | 'saved' | null;
  origin: { name: string } | null;
  onlyHere: boolean | null;
  exposedTo: { name: string }[];
}
export type AiKeys = Partial<Record<Provider, AiKey>>;

export const PROVIDER_LABELS: Readonly<Record<Provider, string>> = {
  tinfoil: 'Tinfoil',
  anthropic: 'Anthropic',
  openrouter: 'OpenRouter',
  jev: 'Veltrane',
};

export const CAPABILITY_LABELS: Readonly<Record<string, string>> = {
  write: 'Write',
  decide: 'Decide',
  embed: 'Embed text',
  transcribe: 'Transcribe audio',
  see: 'Read images',
  'find-personal': 'Find personal info',
};

type Flags = Pick<HostFlags, 'phone' | 'desktop' | 'browserBuild'>;

/** The label of a capability route's provider. */
export function routeProviderLabel(provider: string, flags: Flags): string {
  switch (provider) {
    case 'tovrin':
      return 'Tovrin private AI';
    case 'tinfoil':
      return 'Tinfoil, your key';
    case 'claude':
      return 'Anthropic';
    case 'openrouter':
      return 'OpenRouter';
    case 'local':
      return flags.phone ? 'this iPhone' : 'this device';
    case 'jev':
      return 'Veltrane';
    default:
      return provider;
  }
}

/** The providers whose keys this host lists. */
export function listedProviders(flags: Flags): readonly Provider[] {
  return flags.phone ? ['tinfoil'] : PROVIDERS;
}

/** Where this host keeps keys. */
export function keyPlace(flags: Flags): string {
  if (flags.desktop) return 'Windows Credential Manager';
  if (flags.phone) return "this iPhone's Keychain";
  if (flags.browserBuild) return 'this browser’s protected storage';
  return "the connected computer's secret store";
}

/** The key field's placeholder for a provider. */
export function keyPlaceholder(provider: Provider): string {
  if (provider === 'anthropic') return 'Anthropic API key (sk-ant-…)';
  if (provider === 'openrouter') return 'OpenRouter API key (sk-or-…)';
  return `${PROVIDER_LABELS[provider]} API key`;
}

/** A size in bytes: "<x.x> GB" from 1,000,000,000 bytes, else "<n> MB" (rounded, at least 1). */
export function sizeText(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
}

// ---- Local models ----

export type LocalPhase = 'notInstalled' | 'downloading' | 'starting' | 'running' | 'stopped' | 'error' | 'unsupported';

export interface LocalDownload {
  label: string;
  size: number;
  done: number;
  received?: number;
  bytesPerSecond: number;
  verifying: boolean;
}

export interface LocalStatus {
  phase: LocalPhase;
  installed: { runtime: string | null; models: string[]; bytes: number };
  download: LocalDownload | null;
  writer: string | null;
  decider: string | null;
  gpu: { name?: string } | null;
  variant: string | null;
  restarts: number;
  error: string | null;
}

export interface CatalogModel {
  id: string;
  label: string;
  role: 'writer' | 'decider';
  default: boolean;
  size: number;
  installed: boolean;
  note: string;
  license: string;
}

export interface LocalModelsState {
  status: LocalStatus;
  catalog: { models: CatalogModel[]; runtime: { version: string; size: number; license: string } };
}

/** The state of "Local models" on the device AI page. */
export function localModelsLabel(settings: AiSettings, phase: LocalPhase | null): string {
  const label = settings.local.server?.write?.label ?? settings.local.choice?.labels?.write ?? 'A model';
  if (settings.local.server || phase === 'running') return `${label} · Running`;
  if (phase === 'downloading') return 'Downloading';
  if (phase === 'starting') return 'Starting';
  if (phase === 'stopped' || phase === 'error') return `${label} · Stopped`;
  return 'Not set up';
}

export function writers(state: LocalModelsState): CatalogModel[] {
  return state.catalog.models.filter((m) => m.role === 'writer');
}

export function theDecider(state: LocalModelsState): CatalogModel | null {
  const deciders = state.catalog.models.filter((m) => m.role === 'decider');
  return deciders.find((m) => m.default) ?? deciders[0] ?? null;
}

/** Whether a writer may be downloaded now. */
export function canDownload(state: LocalModelsState): boolean {
  const { phase } = state.status;
  return phase === 'notInstalled' || (phase === 'error' && !writers(state).some((w) => w.installed));
}

/** What downloading this writer fetches: it, the decider and the runtime, each only when not here yet. */
export function downloadSize(state: LocalModelsState, writer: CatalogModel): number {
  const decider = theDecider(state);
  let bytes = writer.installed ? 0 : writer.size;
  if (decider && !decider.installed) bytes += decider.size;
  if (!state.status.installed.runtime) bytes += state.catalog.runtime.size;
  return bytes;
}

/** A download's progress: the percent, "<done> of <total>" and the time left, or "Checking" while verifying. */
export function downloadProgress(d: LocalDownload): { checking: boolean; percent: number; text: string } {
  if (d.verifying) return { checking: true, percent: 100, text: 'Checking' };
  const percent = d.size > 0 ? Math.round((d.done / d.size) * 100) : 0;
  let text = `${sizeText(d.done)} of ${sizeText(d.size)}`;
  if (d.bytesPerSecond > 0) {
    const minutes = Math.max(1, Math.round((d.size - d.done) / d.bytesPerSecond / 60));
    text += ` · about ${minutes} min left`;
  }
  return { checking: false, percent, text };
}

export type ModelRowState =
  | { kind: 'running'; meta: string }
  | { kind: 'starting'; text: 'Restarting' | 'Starting' }
  | { kind: 'progress'; progress: ReturnType<typeof downloadProgress> }
  | { kind: 'next' }
  | { kind: 'downloaded' }
  | { kind: 'download'; size: number }
  | { kind: 'size' };

/** How a writer or the decider reads in the list, by the models' state. */
export function modelRowState(state: LocalModelsState, m: CatalogModel): ModelRowState {
  const s = state.status;
  const inUse = m.role === 'writer' ? s.writer === m.id : s.decider === m.id;
  if (inUse && s.phase === 'running') {
    const on = s.gpu?.name ?? (s.variant === 'cpu' ? 'the CPU' : 'this device');
    return { kind: 'running', meta: `${sizeText(m.size)} · on ${on}` };
  }
  if (inUse && s.phase === 'starting') return { kind: 'starting', text: s.restarts > 0 ? 'Restarting' : 'Starting' };
  if (inUse && s.phase === 'downloading' && !m.installed) {
    if (s.download && s.download.label === m.label) return { kind: 'progress', progress: downloadProgress(s.download) };
    return { kind: 'next' };
  }
  if (m.installed) return { kind: 'downloaded' };
  if (m.role === 'writer' && canDownload(state)) return { kind: 'download', size: downloadSize(state, m) };
  return { kind: 'size' };
}

/** The distinct licenses of the catalog's models, joined by " and ". */
export function modelLicenses(state: LocalModelsState): string {
  return [...new Set(state.catalog.models.map((m) => m.license))].join(' and ');
}
