// The texts every cloud-job screen uses: job titles, triggers, failure reasons, the job's standing, the container
// check chip, the until and ago texts, the approver chip, the trust-root note, request and plugin lines, trust-log
// labels, the notification line and which job belongs to a plugin run.
import type { ApprovalRequest, CloudJob, ComputeState, ContainerCheck, RequestPlugin } from './types';

export function jobTitle(job: Pick<CloudJob, 'why' | 'kind'> | null | undefined): string {
  if (job?.why) return job.why;
  switch (job?.kind) {
    case 'enrich':
      return 'Read new notes';
    case 'plugins':
      return 'Run plugins';
    case 'agent':
      return 'Answer you';
    case 'custody':
      return 'Keep keys';
    default:
      return 'A cloud job';
  }
}

export function triggerText(trigger: string | null | undefined): string {
  if (trigger === 'request') return 'By you';
  if (trigger === 'schedule') return 'On its schedule';
  return 'After a change';
}

export const LIVE_STATES: ReadonlySet<string> = new Set(['queued', 'waiting', 'leasing', 'requesting', 'running']);
export const isLive = (job: Pick<CloudJob, 'state'>) => LIVE_STATES.has(job.state);

export const FAILURE_REASONS: Readonly<Record<string, string>> = {
  'approve-timeout': 'Nobody approved it in time',
  denied: 'Denied',
  'grant-expired': 'Its grant ran out',
  'lease-lost': 'The container went silent',
  'lease-failed': 'No container could start',
  'no-hello': 'The container never answered',
  'runner-online': 'One of your devices did it',
  'cloud-off': 'Tovrin Compute is off for this space',
  expired: 'No device approved it within a week',
  'unknown-image': "The container's image isn't one your devices trust",
  attestation: 'The container failed its own check',
  cancelled: 'Cancelled',
  'other-account': 'That container serves another account',
  'request-refused': 'The relay refused its request',
  'host-tcb': 'No container host met the security floor',
  'runner-isolation': "The container couldn't keep its plugins apart, so it ran none",
  'plugins-off': "Plugins don't run in Tovrin Compute yet",
  hydrate: "The container couldn't open this space",
  'no-snapshot': 'This space has no snapshot in the cloud yet',
  'control-fetch': "The container couldn't reach this space in the cloud",
  'snapshot-missing': "This space's snapshot isn't in the cloud",
  'snapshot-fetch': "The container couldn't download this space's snapshot",
  'snapshot-hash': "The cloud sent a snapshot that isn't this space's",
  'snapshot-key': "This space's snapshot didn't open with the keys it was given",
  'snapshot-open': "This space's snapshot couldn't be read",
  'plugin-missing': "A plugin's code isn't in this space",
  'plugin-fetch': "The container couldn't download a plugin's code",
  'plugin-mismatch': "A plugin's code isn't the code you approved",
  'tail-fetch': "The container couldn't download this space's latest changes",
  'tail-key': "This space's latest changes didn't open with the keys it was given",
  'clock-ahead': "A device's clock is ahead of the container's",
};

export function failureReason(code: string | null | undefined): string | null {
  if (!code) return null;
  return Object.hasOwn(FAILURE_REASONS, code) ? FAILURE_REASONS[code] : 'Something went wrong';
}

export type Tone = 'green' | 'amber' | 'violet' | null;
export type StandingGroup = 'needs' | 'running' | 'earlier';

export interface Standing {
  text: string;
  tone: Tone;
  detail: string | null;
  needs: boolean;
  group: StandingGroup;
}

const standing = (text: string, group: StandingGroup, tone: Tone = null, detail: string | null = null, needs = false): Standing => ({
  text,
  tone,
  detail,
  needs,
  group,
});

/**
 * How a job stands. Live jobs that are not waiting for the person are in group "running" (the Cloud jobs page lists
 * "live jobs that do not wait for approval" under Running), ended ones in "earlier".
 */
export function jobStanding(job: CloudJob, online = true, now = Date.now()): Standing {
  const request = job.request;
  switch (job.state) {
    case 'requesting':
    case 'leasing':
      switch (request?.state) {
        case 'asking':
          return standing('Needs your approval', 'needs', 'amber', null, true);
        case 'checking':
          return standing('Checking the container', 'running');
        case 'retrying':
          return standing('Checking the container again', 'running', 'amber', 'Nothing sent yet');
        case 'granted':
          return standing('Starting', 'running');
        case 'denied':
          return standing('Denied', 'running', 'amber');
        case 'expired':
          return standing('Trying again', 'running', null, failureReason('approve-timeout'));
        case 'answered':
          return standing('Answered on another device', 'running');
        case 'failed':
          return standing('Not checked here', 'running', 'amber', request.reason ?? null);
        case 'revoked':
          return standing('Revoked', 'running');
      }
      if (job.state === 'leasing') return standing('Starting a container', 'running');
      return standing('Waiting for approval', 'running', null, online ? 'On another device' : 'Waiting for a device to approve');
    case 'queued':
      if (!job.error) return standing('Queued', 'running');
      if (job.notBefore != null && job.notBefore - now > 60_000) {
        return standing(`Trying again in ${Math.ceil((job.notBefore - now) / 60_000)} min`, 'running', null, failureReason(job.error));
      }
      return standing('Trying again', 'running', null, failureReason(job.error));
    case 'waiting':
      if (!online) return standing('Waiting for a device to approve', 'running');
      if (job.error === 'host-tcb') return standing('Trying another container', 'running');
      if (job.error) return standing('Trying again', 'running', null, failureReason(job.error));
      return standing('Waiting for a container', 'running');
    case 'running':
      return standing('Running', 'running', 'green');
    case 'done':
      return standing('Done', 'earlier');
    case 'failed':
      return standing('Failed', 'earlier', 'amber', failureReason(job.error));
    case 'expired':
      return standing('Expired', 'earlier', null, failureReason(job.error));
    case 'cancelled':
      if (request?.state === 'revoked') return standing('Revoked', 'earlier');
      if (job.error === 'denied' || request?.state === 'denied') return standing('Denied', 'earlier', 'amber');
      if (job.error === 'runner-online') return standing('Ran on your device', 'earlier');
      return standing('Cancelled', 'earlier');
    default:
      return standing(String(job.state), 'earlier');
  }
}

export interface Chip {
  label: string;
  tone: Tone;
}

export function checkChip(check: ContainerCheck | null | undefined): Chip | null {
  if (!check?.label) return null;
  if (check.verified) return { label: check.label, tone: 'green' };
  const passed = typeof check.passed === 'boolean' ? check.passed : check.label !== 'Not verified, not sent';
  return { label: check.label, tone: passed ? 'violet' : 'amber' };
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const monthDay = (t: number) => {
  const d = new Date(t);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
};
const sameDay = (a: number, b: number) => new Date(a).toDateString() === new Date(b).toDateString();

export function untilText(until: number | null | undefined, now = Date.now()): string {
  if (until == null) return 'Until revoked';
  if (until <= now) return 'Ended';
  if (until - now < 3_600_000) return `For ${Math.max(1, Math.round((until - now) / 60_000))} min`;
  if (sameDay(until, now)) {
    const d = new Date(until);
    return `Until ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  }
  return `Until ${monthDay(until)}`;
}

export function agoText(at: number | null | undefined, now = Date.now()): string {
  if (at == null) return '';
  const d = now - at;
  if (d < 60_000) return 'Just now';
  if (d < 3_600_000) return `${Math.round(d / 60_000)} min ago`;
  if (d < 86_400_000) return `${Math.round(d / 3_600_000)} h ago`;
  return monthDay(at);
}

export function approverChip(state: Pick<ComputeState, 'available' | 'online'>): Chip {
  if (!state.available) return { label: 'Not set up', tone: null };
  return state.online ? { label: 'Approving', tone: 'green' } : { label: 'Offline', tone: 'amber' };
}

export function trustRootNote(roots: ComputeState['roots']): string | null {
  if (!roots) return "This device couldn't load what it checks containers against, so it grants nothing.";
  if (roots.dev) return 'Checked against the dev TEE on this machine: nothing here is a verified container.';
  if (roots.log) return null;
  return "No release is in Tovrin's transparency log yet, so this device refuses every container.";
}

const DECISIONS: Readonly<Record<string, string>> = {
  asking: 'Waiting for you',
  denied: 'Denied',
  retrying: 'Nothing sent; checking again',
  expired: 'Waited too long',
  revoked: 'Revoked',
  answered: 'Answered on another device',
  failed: 'Not checked',
};

export function requestLines(r: Pick<ApprovalRequest, 'check' | 'state' | 'approval' | 'reason'>): [string, string][] {
  const lines: [string, string][] = [];
  const check = r.check;
  if (check?.label) lines.push(['Check', check.label]);
  if (check?.image?.version) {
    const log = check.image.log != null ? `, log entry ${check.image.log}` : '';
    lines.push(['Image', `${check.image.version}${log}${check.image.first ? ' (new)' : ''}`]);
  }
  for (const f of (check?.failures ?? []).slice(0, 4)) lines.push(['Failed', f]);
  const decision = r.state === 'granted' ? (r.approval === 'auto' ? 'Approved automatically' : 'Approved by you') : DECISIONS[r.state];
  if (decision) lines.push(['Decision', decision]);
  if (r.state !== 'granted' && r.reason) lines.push(['Why', r.reason]);
  return lines;
}

const names = (list: readonly string[]) => list.join(', ');

export function pluginLine(p: RequestPlugin): string {
  const parts = [p.hosts && p.hosts.length > 0 ? `Reaches ${names(p.hosts)}` : 'Reaches no host'];
  if (p.secrets && p.secrets.length > 0) parts.push(`with your ${names(p.secrets)} ${p.secrets.length === 1 ? 'secret' : 'secrets'}`);
  if (p.missing && p.missing.length > 0) parts.push(`${names(p.missing)} missing here`);
  parts.push(p.files === 'picked' ? 'reads the files you picked for it' : 'reads the files attached to the notes it reads');
  return parts.join('; ');
}

export function trustLogLabel(entry: { what: string; label?: string | null; reason?: string | null }): string {
  switch (entry.what) {
    case 'checked':
      return entry.label || 'Checked';
    case 'granted':
      return 'Keys granted';
    case 'denied':
      return entry.reason ? `Denied: ${entry.reason}` : 'Denied';
    case 'asked':
      return 'Asked you';
    case 'retry':
      return 'Log out of reach, nothing sent';
    case 'revoked':
      return 'Grant revoked';
    case 'log':
      return 'The transparency log failed its check';
    default:
      return entry.what;
  }
}

/** The single line a notification shows of a request's `why`; empty when nothing is left. */
export function notificationLine(why: string | null | undefined): string {
  return (why ?? '')
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 80);
}

/** The cloud job of a plugin run: live first, else the newest. */
export function pluginRunJob(jobs: readonly CloudJob[], space: string, plugin: string, rerun: number | null, ask: string | null): CloudJob | null {
  const matching = jobs
    .filter(
      (j) =>
        j.kind === 'plugins' &&
        (j.local === space || j.space === space) &&
        j.pendingPlugin?.plugin === plugin &&
        (ask ? j.pendingPlugin?.ask === ask : j.pendingPlugin?.rerun === rerun),
    )
    .sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0));
  return matching.find(isLive) ?? matching[0] ?? null;
}
