// The settings section "Cloud jobs": requests waiting for approval, running and earlier jobs, the approvals in
// force, one page per job, and the verification log; and the Compute grants section of the Devices page.
import { AlertTriangle } from 'lucide-react';
import { useEffect, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { hostFlags } from '../host/host';
import { useData } from '../data/useData';
import { useSpaceStatus } from '../data/spaceStatus';
import { deviceSetupStore, useDeviceSetup } from '../account/deviceSetupStore';
import { errorMessage } from '../store/model/api';
import { SettingsGroup, SettingsPage, SettingsRow, SettingsSwitchRow, SettingsTag } from '../shared/settings';
import { Button } from '../shared/ui/controls';
import { Skeleton } from '../shared/ui/lists';
import { ApprovalRequestCard } from './ApprovalRequestCard';
import { computeStore, useCompute, useComputeBusy } from './computeStore';
import { PluginRunLogs } from './runLog';
import type { CloudJob, ComputeState } from './types';
import {
  agoText,
  approverChip,
  checkChip,
  failureReason,
  isLive,
  jobStanding,
  jobTitle,
  pluginLine,
  requestLines,
  triggerText,
  trustLogLabel,
  trustRootNote,
  untilText,
} from './wording';

const EARLIER_SHOWN = 12;
const JOBS_BACK = { label: 'Cloud jobs', path: ['jobs'] } as const;

const Chip = ({ chip }: { chip: { label: string; tone: string | null } | null }) =>
  chip ? <SettingsTag tone={chip.tone ?? undefined}>{chip.label}</SettingsTag> : null;

/** Whether a plugin job of this device's current space may be run again. */
export function canRetry(job: CloudJob, jobs: readonly CloudJob[], currentSpace: string | null): boolean {
  if (job.kind !== 'plugins' || !job.pendingPlugin || job.local == null || job.local !== currentSpace) return false;
  const ended = job.state === 'failed' || job.state === 'expired' || (job.state === 'cancelled' && job.error !== 'runner-online');
  if (!ended) return false;
  const selector = job.pendingPlugin.selector ?? null;
  return !jobs.some(
    (other) => other.id !== job.id && (other.local === job.local || other.space === job.space) && (other.createdAt ?? 0) > (job.createdAt ?? 0) && (other.pendingPlugin?.selector ?? null) === selector,
  );
}

export function CloudJobsPage({ sub }: { sub: string | null }) {
  if (sub === 'verification') return <VerificationLogPage back={JOBS_BACK} />;
  if (hostFlags.browserBuild) {
    return (
      <SettingsPage title="Cloud jobs">
        <SettingsGroup foot="Open an installed Tovrin app for job history and approvals.">
          <SettingsRow label="Private AI & models" to={['ai']} />
        </SettingsGroup>
      </SettingsPage>
    );
  }
  if (sub) return <JobPage id={sub} />;
  return <JobsList />;
}

function JobsList() {
  const compute = useCompute();
  const busy = useComputeBusy();
  const [actionError, setActionError] = useState<string | null>(null);
  const [all, setAll] = useState(false);
  const view = compute.view;
  if (!view) {
    return (
      <SettingsPage title="Cloud jobs">
        {compute.error ? (
          <SettingsGroup foot={compute.error} warn>
            <SettingsRow label="Retry" onClick={() => void computeStore.fetch()} accent />
            <SettingsRow
              label="Set up this device"
              meta="To approve cloud jobs here"
              accent
              onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'approvals' } })}
            />
          </SettingsGroup>
        ) : (
          <Skeleton count={3} />
        )}
      </SettingsPage>
    );
  }
  const now = Date.now();
  const asking = view.asking.filter((r) => r.state === 'asking');
  const live = view.jobs.filter((j) => isLive(j) && !jobStanding(j, view.online, now).needs);
  const ended = view.jobs.filter((j) => !isLive(j)).sort((a, b) => (b.endedAt ?? b.createdAt ?? 0) - (a.endedAt ?? a.createdAt ?? 0));
  const foot = actionError ?? view.error ?? trustRootNote(view.roots);
  const revoke = (grant: string) => {
    setActionError(null);
    computeStore.runAction(`revoke:${grant}`, () => endpoints.revokeComputeGrant(grant)).catch((e) => setActionError(errorMessage(e)));
  };
  return (
    <SettingsPage title="Cloud jobs" chip={<Chip chip={approverChip(view)} />}>
      {asking.length > 0 ? (
        <SettingsGroup title="Needs you">
          {asking.map((r) => (
            <ApprovalRequestCard key={r.reqId} request={r} anchor={`approval-${r.job}`} />
          ))}
        </SettingsGroup>
      ) : null}
      {live.length > 0 ? (
        <SettingsGroup title="Running">
          {live.map((j) => (
            <JobRow key={j.id} job={j} view={view} now={now} />
          ))}
        </SettingsGroup>
      ) : null}
      {ended.length > 0 ? (
        <SettingsGroup title="Earlier">
          {(all ? ended : ended.slice(0, EARLIER_SHOWN)).map((j) => (
            <JobRow key={j.id} job={j} view={view} now={now} />
          ))}
          {!all && ended.length > EARLIER_SHOWN ? <SettingsRow label={`Show all ${ended.length}`} onClick={() => setAll(true)} /> : null}
        </SettingsGroup>
      ) : null}
      {view.jobs.length === 0 && asking.length === 0 ? (
        <SettingsGroup title="No cloud jobs yet">
          <SettingsRow label={view.online ? "They run here when your devices can't, with approval" : 'This device approves them while it\'s online'} />
        </SettingsGroup>
      ) : null}
      {foot ? <SettingsGroup foot={foot} warn /> : null}
      {hostFlags.phone ? <PhoneApprovalSwitches /> : null}
      {view.grants.length > 0 ? (
        <SettingsGroup title="Approvals in force" foot="Revoking stops its writes, cancels the job and starts the space's next key">
          {view.grants.map((g) => (
            <SettingsRow key={g.grant} label={g.name} meta={`${untilText(g.until, now)} · ${g.approval === 'auto' ? 'Approved automatically' : 'Approved by you'}`}>
              <Button variant="danger" disabled={busy !== null} onClick={() => revoke(g.grant)}>
                Revoke
              </Button>
            </SettingsRow>
          ))}
        </SettingsGroup>
      ) : null}
      <SettingsGroup>
        <SettingsRow label="Private AI & models" to={['ai']} />
        <SettingsRow label="Notifications" to={['notifications']} />
        <SettingsRow label="Verification log" value={String(view.checks ?? 0)} to={['jobs', 'verification']} />
      </SettingsGroup>
    </SettingsPage>
  );
}

interface PhoneSettings {
  settings?: { ask?: boolean; auto?: boolean };
}

/** Whether this phone asks for approval of cloud jobs, and approves in the background. */
function PhoneApprovalSwitches() {
  const account = useDeviceSetup();
  const phone = useData(async () => (await endpoints.getComputePhone()) as PhoneSettings);
  const enrolled = account.status?.state === 'enrolled';
  const ask = enrolled && phone.data?.settings?.ask === true;
  const auto = ask && phone.data?.settings?.auto === true;
  const put = async (body: { ask?: boolean; auto?: boolean }) => phone.set((await endpoints.putComputePhone(body)) as PhoneSettings);
  return (
    <SettingsGroup title="On this device">
      <SettingsSwitchRow
        label="Ask for approval here"
        on={ask}
        onChange={async (next) => {
          if (next && !enrolled) deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'approvals' } });
          else await put({ ask: next });
        }}
      />
      <SettingsSwitchRow label="Approve in the background" meta="Best effort, when iOS wakes Tovrin" on={auto} disabled={!ask} onChange={(next) => put({ auto: next })} />
      {enrolled ? null : (
        <SettingsRow
          label="Set up this device"
          meta="To approve cloud jobs here"
          accent
          onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'approvals' } })}
        />
      )}
    </SettingsGroup>
  );
}

function JobRow({ job, view, now }: { job: CloudJob; view: ComputeState; now: number }) {
  const s = jobStanding(job, view.online, now);
  const at = isLive(job) ? job.createdAt : (job.endedAt ?? job.createdAt);
  const meta = [job.name, s.detail, agoText(at, now)].filter((p) => p).join(' · ');
  return (
    <SettingsRow label={jobTitle(job)} meta={meta} to={['jobs', job.id]} value={<Chip chip={{ label: s.text, tone: s.tone }} />} />
  );
}

function JobPage({ id }: { id: string }) {
  const compute = useCompute();
  const busy = useComputeBusy();
  const status = useSpaceStatus();
  const [actionError, setActionError] = useState<string | null>(null);
  const view = compute.view;
  const job = view?.jobs.find((j) => j.id === id) ?? null;
  if (!view || !job) {
    return (
      <SettingsPage title="Cloud job" back={JOBS_BACK}>
        {view ? (
          <SettingsGroup>
            <SettingsRow label="This job isn't in the list any more" />
          </SettingsGroup>
        ) : (
          <Skeleton count={4} />
        )}
      </SettingsPage>
    );
  }
  const now = Date.now();
  const s = jobStanding(job, view.online, now);
  const live = isLive(job);
  const request = view.asking.find((r) => r.job === job.id && r.state === 'asking');
  const grant = view.grants.find((g) => g.job === job.id);
  const mine = job.local != null && job.local === status.current?.id;
  const run = (key: string, op: () => Promise<unknown>) => {
    setActionError(null);
    computeStore.runAction(key, op).catch((e) => setActionError(errorMessage(e)));
  };
  const summary = job.state === 'done' ? null : live ? (s.needs ? null : s.detail ? `${s.text} · ${s.detail}` : s.text) : (s.detail ?? s.text);
  const chip = checkChip(job.request?.check);
  const plugins = job.request?.plugins ?? [];
  return (
    <SettingsPage title={jobTitle(job)} back={JOBS_BACK} chip={<Chip chip={{ label: s.text, tone: s.tone }} />}>
      {live && request ? <ApprovalRequestCard request={request} anchor={`approval-${job.id}`} /> : null}
      <SettingsGroup foot={actionError ?? undefined} warn={actionError !== null}>
        {summary ? (
          <SettingsRow
            label={summary}
            leading={job.state === 'failed' || job.state === 'expired' ? <AlertTriangle size={16} aria-hidden="true" /> : undefined}
            meta={[!live && s.detail ? s.text : null, !live ? agoText(job.endedAt, now) : null, (job.attempts ?? 0) > 1 ? `${job.attempts} attempts` : null].filter((p) => p).join(' · ') || undefined}
          />
        ) : null}
        {canRetry(job, view.jobs, status.current?.id ?? null) ? (
          <SettingsRow label="Try again" accent onClick={() => run('retry', () => endpoints.retryComputeJob(job.id))} />
        ) : null}
      </SettingsGroup>
      <SettingsGroup>
        <SettingsRow label="Space" value={job.name ?? ''} />
        <SettingsRow label="Asked" value={`${triggerText(job.trigger)} · ${agoText(job.createdAt, now)}`} />
        <SettingsRow label="Started" value={job.startedAt ? agoText(job.startedAt, now) : 'Not yet'} />
        {!live ? <SettingsRow label="Ended" value={agoText(job.endedAt, now)} /> : null}
        {(job.attempts ?? 0) > 1 ? <SettingsRow label="Attempts" value={String(job.attempts)} /> : null}
      </SettingsGroup>
      {job.request ? (
        <SettingsGroup
          title="Container"
          foot={job.request.check?.passed && !job.request.check.verified ? "Checked under the dev TEE's roots: fine for testing, never verified" : undefined}
        >
          <SettingsRow label="Verification" value={<Chip chip={chip} />} />
          {requestLines({ check: job.request.check, state: job.request.state ?? '', approval: job.request.approval, reason: job.request.reason })
            .filter(([label]) => label !== 'Check')
            .map(([label, text], i) => (
              <SettingsRow key={`${label}:${i}`} label={label} value={text} />
            ))}
          {grant ? <SettingsRow label="Keys" value={untilText(grant.until, now)} /> : null}
        </SettingsGroup>
      ) : null}
      {plugins.length > 0 ? (
        <SettingsGroup title="Plugins" foot="Each runs sandboxed, under its grant in this space">
          {plugins.map((p) => (
            <SettingsRow key={p.id} label={p.id} meta={pluginLine(p)} />
          ))}
        </SettingsGroup>
      ) : null}
      {mine ? <Diagnostics job={job} /> : null}
      {mine && job.kind === 'plugins' ? <PluginRunLogs job={job.id} /> : null}
      <SettingsGroup>
        {grant ? (
          <SettingsRow
            label="Revoke its keys"
            meta="Its writes stop; the space starts a new key"
            danger
            disabled={busy !== null}
            onClick={() => run('revoke', () => endpoints.revokeComputeGrant(grant.grant))}
          />
        ) : live ? (
          <SettingsRow label="Cancel this job" danger disabled={busy !== null} onClick={() => run('cancel', () => endpoints.cancelComputeJob(job.id))} />
        ) : null}
      </SettingsGroup>
    </SettingsPage>
  );
}

const EVENT_LABELS: Readonly<Record<string, string>> = {
  queued: 'Queued',
  waiting: 'Waiting to start',
  leasing: 'Starting a container',
  requesting: 'Checking the container',
  approval: 'Waiting for approval',
  running: 'Running',
  done: 'Done',
  failed: 'Failed',
  expired: 'Expired',
  cancelled: 'Cancelled',
};

const BLOCK_REASONS: Readonly<Record<string, string>> = {
  'one-lease': 'Your account already has a container',
  capacity: 'Confidential execution capacity is occupied',
  rate: 'Hourly limit for background container starts',
  off: 'The container service is backing off',
  'lease-failed': "A container couldn't start",
  'no-hello': 'The container started but never answered',
  'host-tcb': "The Azure host was below Tovrin's security floor",
  'approve-timeout': 'Nobody approved it in time',
  'no-approver': 'No device that can approve is reachable',
};

interface Diagnosis {
  queue?: {
    current?: { state?: string; attempts?: number; blockedBy?: string | null; recycledHosts?: number } | null;
    events?: { state: string; at: number; blockedBy?: string | null; code?: string | null }[];
    retry?: { at: number; reason?: string | null } | null;
    approveBy?: number | null;
    ops?: number;
    bytes?: number;
  };
  verification?: { what: string; label?: string | null; reason?: string | null; at: number }[];
  image?: { version?: string | null; checkpoint?: number | null } | null;
}

const clock = (t: number) => new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

function Diagnostics({ job }: { job: CloudJob }) {
  const key = `${job.state}:${job.attempts}:${job.error}:${job.request?.state}`;
  const { data, error, reload } = useData<Diagnosis>(() => endpoints.getComputeDiagnostics(job.id) as Promise<Diagnosis>, [job.id, key]);
  const [copy, setCopy] = useState<string | null>(null);
  if (error) {
    return (
      <SettingsGroup title="Compute diagnostics">
        <SettingsRow label={errorMessage(error)} onClick={reload} value="Retry" />
      </SettingsGroup>
    );
  }
  if (!data) return null;
  const q = data.queue ?? {};
  const events = q.events && q.events.length > 0 ? q.events : q.current?.state ? [{ state: q.current.state, at: Date.now(), blockedBy: q.current.blockedBy }] : [];
  return (
    <>
      <SettingsGroup title="Compute diagnostics" foot="Queue events and checks from this device. Plugin output is in the space's encrypted logs.">
        {q.retry ? (
          <SettingsRow label="Next lease or job retry" meta={BLOCK_REASONS[q.retry.reason ?? ''] ?? 'Queue backoff'} value={clock(q.retry.at)} />
        ) : q.current?.blockedBy ? (
          <SettingsRow label="Waiting to start" value={BLOCK_REASONS[q.current.blockedBy] ?? q.current.blockedBy} />
        ) : null}
        {q.approveBy ? <SettingsRow label="Approval expires" value={clock(q.approveBy)} /> : null}
        <SettingsRow label="Attempts" value={String(q.current?.attempts ?? job.attempts ?? 0)} />
        <SettingsRow label="Hosts below the security floor" value={String(q.current?.recycledHosts ?? 0)} />
        <SettingsRow label="Records written" value={String(q.ops ?? 0)} />
        <SettingsRow label="Bytes written" value={String(q.bytes ?? 0)} />
        {data.image?.version ? (
          <SettingsRow label="Compute image" value={data.image.version} meta={data.image.checkpoint != null ? `Log checkpoint ${data.image.checkpoint}` : undefined} />
        ) : null}
        <SettingsRow label="Diagnostic report" meta={copy ?? undefined}>
          <Button
            aria-label="Copy Compute diagnostics"
            onClick={() =>
              void navigator.clipboard
                .writeText(JSON.stringify({ job: job.id, kind: job.kind, diagnostics: data }, null, 2))
                .then(() => setCopy('Copied Compute diagnostics'))
                .catch(() => setCopy("Couldn't copy Compute diagnostics"))
            }
          >
            Copy
          </Button>
        </SettingsRow>
      </SettingsGroup>
      {events.length > 0 ? (
        <SettingsGroup title="Job events">
          {events.map((e, i) => (
            <SettingsRow
              key={i}
              label={EVENT_LABELS[e.state] ?? e.state}
              meta={e.blockedBy ? BLOCK_REASONS[e.blockedBy] ?? e.blockedBy : 'code' in e && e.code ? `${e.code} · ${failureReason(e.code)}` : undefined}
              value={clock(e.at)}
            />
          ))}
        </SettingsGroup>
      ) : null}
      {(data.verification ?? []).length > 0 ? (
        <SettingsGroup title="Checks on this device">
          {data.verification!.map((v, i) => (
            <SettingsRow key={i} label={trustLogLabel(v)} value={clock(v.at)} />
          ))}
        </SettingsGroup>
      ) : null}
    </>
  );
}

interface TrustEntry {
  what: string;
  label?: string | null;
  reason?: string | null;
  at: number;
  until?: number | null;
  image?: { version?: string | null; first?: boolean } | null;
  check?: { label?: string | null; verified?: boolean; passed?: boolean } | null;
}

export function VerificationLogPage({ back, underDevices }: { back: { label: string; path: readonly string[] }; underDevices?: boolean }) {
  const settings = useData(() => endpoints.getAiSettings() as Promise<Record<string, unknown>>, []);
  const trust = useData(() => endpoints.getComputeTrust(100) as Promise<{ entries?: TrustEntry[] }>, []);
  const tinfoil = (settings.data?.tinfoil ?? {}) as Record<string, { verified?: boolean | null; enclave?: string | null } | undefined>;
  const keys = (settings.data?.keys ?? {}) as Record<string, unknown>;
  const enclaveChip = (r: { verified?: boolean | null } | undefined) =>
    r?.verified === true
      ? { label: 'Verified enclave', tone: 'green' }
      : r?.verified === false
        ? { label: 'Not verified, not sent', tone: 'amber' }
        : { label: 'Not checked yet', tone: null };
  const host = (r: { enclave?: string | null } | undefined) => (r?.enclave ?? '').replace(/^[a-z]+:\/\//, '') || undefined;
  const entries = trust.data?.entries ?? [];
  return (
    <SettingsPage title="Verification log" back={back}>
      <SettingsGroup
        title={underDevices ? "Tinfoil's enclaves" : 'Enclaves'}
        foot={underDevices ? "Checked against Tinfoil's published measurements before anything is sent." : "Checked against Tinfoil's published measurements before anything is sent"}
      >
        <SettingsRow label="Tovrin private AI" meta={host(tinfoil.tovrin)} value={<Chip chip={enclaveChip(tinfoil.tovrin)} />} />
        {keys.tinfoil === true || tinfoil.key?.enclave ? (
          <SettingsRow label="Your Tinfoil key" meta={host(tinfoil.key)} value={<Chip chip={enclaveChip(tinfoil.key)} />} />
        ) : null}
      </SettingsGroup>
      <SettingsGroup
        title={underDevices ? 'Tovrin Compute containers' : 'Containers'}
        foot={
          underDevices
            ? "Each container's evidence and its image's log entry, checked on this device before any key is sealed to it."
            : 'Checked on this device before any key is sealed to one'
        }
      >
        {!trust.data && !trust.error ? (
          <SettingsRow label="Loading" />
        ) : entries.length === 0 ? (
          <SettingsRow label="None yet" />
        ) : (
          entries.map((e, i) => (
            <SettingsRow
              key={i}
              label={trustLogLabel(e)}
              meta={[agoText(e.at), e.image?.version ? `image ${e.image.version}${e.image.first ? ' (new)' : ''}` : null, e.until != null ? untilText(e.until, e.at) : null]
                .filter((p) => p)
                .join(' · ')}
              value={e.what === 'checked' ? <Chip chip={checkChip(e.check ?? null)} /> : undefined}
            />
          ))
        )}
      </SettingsGroup>
    </SettingsPage>
  );
}

/** The Devices page's "Tovrin Compute grants": standing approvals and single-run grants of other spaces. */
export function ComputeGrantsSection() {
  const [view, setView] = useState<ComputeState | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    endpoints
      .getCompute()
      .then((v) => live && setView(v as ComputeState))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  if (!view) return null;
  const now = Date.now();
  const standing = new Set(view.approvals.map((a) => a.space));
  const single = view.grants.filter((g) => !standing.has(g.space) && !(g.local != null && view.approvals.some((a) => a.local === g.local)));
  const act = (op: () => Promise<unknown>) => {
    setError(null);
    op()
      .then((v) => setView(v as ComputeState))
      .catch((e) => setError(errorMessage(e)));
  };
  const any = view.approvals.length + single.length > 0;
  return (
    <SettingsGroup title="Tovrin Compute grants" foot={error ?? (any ? 'Revoking stops new runs at once, and the space starts a new key.' : undefined)} warn={error !== null}>
      {view.approvals.map((a) => (
        <SettingsRow key={`a:${a.space}`} label={a.name} meta={`Approves automatically${a.plugins ? ", plugins' jobs too" : ''} · ${untilText(a.until, now)}`}>
          <Button variant="danger" onClick={() => act(() => endpoints.deleteComputeApproval(a.local ?? a.space, { expected: a.revision }))}>
            Revoke
          </Button>
        </SettingsRow>
      ))}
      {single.map((g) => (
        <SettingsRow key={`g:${g.grant}`} label={g.name} meta={`One run · ${untilText(g.until, now)}`}>
          <Button variant="danger" onClick={() => act(() => endpoints.revokeComputeGrant(g.grant))}>
            Revoke
          </Button>
        </SettingsRow>
      ))}
      {!any ? <SettingsRow label="None" /> : null}
    </SettingsGroup>
  );
}
