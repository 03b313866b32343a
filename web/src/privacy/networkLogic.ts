// The network and activity tabs' rules without a browser: the answers' shapes, byte counts, refusal texts and the
// traffic line of a plugin host.

export type Where = 'space' | 'device';

export interface Traffic {
  requests: number;
  bytesOut: number;
  refused: number;
}

export interface PluginHostRow {
  plugin: string;
  name: string;
  host: string;
  why: string | null;
  blocked: { where: Where; plugin: string | null } | null;
  last30: Traffic;
  cloud30?: Traffic | null;
}

export interface NetworkView {
  plugins: PluginHostRow[];
  paused: { plugin: string; where: Where }[];
  blocks: { host: string; plugin: string | null; where: Where }[];
  refused: { plugin: string; name?: string; host: string | null; at: number; reason: string | null }[];
  tovrin: { host: string; why: string; when: string; from: ('device' | 'cloud')[] }[];
  rules: string[];
}

export type ActivityKind = 'sent' | 'first-contact' | 'cloud-sent' | 'refused' | 'ai' | 'suggested' | 'loaded' | 'checked';
export type Proof = 'job-signed' | 'checked-here' | 'recorded-here' | 'load-log-here';

export interface ActivityRow {
  kind: ActivityKind;
  plugin: string | null;
  name: string | null;
  what: string;
  at: number;
  where: string;
  proof: Proof;
}

export interface Activity {
  rows: ActivityRow[];
  proof: Partial<Record<Proof, { label: string; detail: string }>>;
  loadLogBroken: number | null;
  loadLogWhy: string | null;
  grants: { plugin: string; name: string; fields: { field: string; shown: string }[] }[];
}

const REFUSALS: Readonly<Record<string, string>> = {
  'no-net': 'its grant reaches no host',
  'not-granted': "the host isn't in its grant",
  'bad-host': "the host isn't a name on 443",
  'not-declared': "that computation doesn't name the host",
  'https-only': 'not over https',
  credentials: 'credentials in the URL',
  'send-from-read': 'a computation that only reads tried to send',
  tainted: 'it had read something from outside in that run',
  blocked: 'you blocked the host',
  paused: 'you paused its network',
  'no-secret': "a secret its grant doesn't have",
  'secret-host': 'a secret bound to another host',
  'private-address': 'the name pointed at a private address',
  unresolved: "the name didn't resolve",
};

/** The text of a refusal code. */
export function refusalText(code: string | null | undefined): string {
  if (code === null || code === undefined || code === '') return 'refused';
  if (code.startsWith('gate:')) return `the cloud's gate refused it (${code.slice(5)})`;
  return REFUSALS[code] ?? code;
}

/** A byte count: "<n> B" under 1,000, "<x> KB" under 1,000,000 (one decimal under 10,000 bytes), else "<x.x> MB". */
export function bytesText(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return bytes < 10_000 ? `${(bytes / 1000).toFixed(1)} KB` : `${Math.round(bytes / 1000)} KB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A plugin host's traffic: here, in Tovrin Compute, and what was refused. */
export function trafficText(row: Pick<PluginHostRow, 'last30' | 'cloud30'>): string {
  const parts = [
    row.last30.requests > 0 || row.last30.bytesOut > 0
      ? `${count(row.last30.requests, 'request', 'requests')}, ${bytesText(row.last30.bytesOut)} sent`
      : 'Not reached from here',
  ];
  if (row.cloud30) parts.push(`cloud ${row.cloud30.requests}, ${bytesText(row.cloud30.bytesOut)}`);
  const refused = row.last30.refused + (row.cloud30?.refused ?? 0);
  if (refused > 0) parts.push(`${refused} refused`);
  return parts.join(', ');
}

export type HostChoice = 'allowed' | Where;

/**
 * The requests that move a plugin's host from its current block to `next`: unblock where it is blocked for this
 * plugin, then block at the new place; "allowed" only unblocks.
 */
export function blockMoves(row: PluginHostRow, next: HostChoice): { host: string; plugin: string; where: Where; blocked: boolean }[] {
  const moves: { host: string; plugin: string; where: Where; blocked: boolean }[] = [];
  if (row.blocked && row.blocked.plugin !== null) moves.push({ host: row.host, plugin: row.plugin, where: row.blocked.where, blocked: false });
  if (next !== 'allowed') moves.push({ host: row.host, plugin: row.plugin, where: next, blocked: true });
  return moves;
}

export const ACTIVITY_FILTERS: readonly { value: string; label: string; kinds: readonly ActivityKind[] | null }[] = [
  { value: 'all', label: 'All activity', kinds: null },
  { value: 'sent', label: 'Sent', kinds: ['sent', 'first-contact', 'cloud-sent'] },
  { value: 'refused', label: 'Refused', kinds: ['refused'] },
  { value: 'ai', label: 'AI calls', kinds: ['ai'] },
  { value: 'suggested', label: 'Suggestions', kinds: ['suggested'] },
  { value: 'loaded', label: 'Code loaded', kinds: ['loaded'] },
  { value: 'checked', label: 'Containers checked', kinds: ['checked'] },
];

export const PROOF_TONES: Readonly<Record<Proof, string | undefined>> = {
  'job-signed': 'green',
  'checked-here': 'violet',
  'recorded-here': undefined,
  'load-log-here': 'amber',
};

export const GRANT_LABELS: Readonly<Record<string, string>> = {
  read: 'Reads',
  write: 'Writes',
  ai: 'AI',
  suggest: 'Suggestions',
  net: 'Network',
  secrets: 'Secrets',
  files: 'Files',
  spend: 'Spending',
  runs: 'Runs',
};

export const LOAD_LOG_WHY = 'a line was changed or dropped after it was written';
