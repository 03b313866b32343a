// Whether a plugin's rerun or open ask runs in Tovrin Compute and how it stands (`CloudRunStatus`), and its one-line
// form (`cloudRunText`).
import { AlertTriangle, Check, Clock, Loader } from 'lucide-react';
import { useRef, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { useSpaceStatus } from '../data/spaceStatus';
import { appStore } from '../store/appStore';
import { useNow } from '../lib/layout';
import { Button } from '../shared/ui/controls';
import { errorText } from '../shared/settings/places';
import { ApprovalRequestCard } from './ApprovalRequestCard';
import { canRetry } from './CloudJobsPage';
import { useBoost, useCompute, computeStore } from './computeStore';
import type { CloudJob, ComputeState } from './types';
import { isLive, jobStanding, pluginRunJob } from './wording';

/** How long after its start a run without a job still reads as starting. */
export const STARTING_FOR = 90_000;

export interface RunnerOf {
  id: string;
  runner?: { here?: boolean; line?: string } | null;
}

export type RunTone = 'danger' | 'warning' | null;

/** Cloud applies when the plugin runs elsewhere, in Tovrin Compute, and this device can approve. */
export function cloudApplies(plugin: RunnerOf, compute: Pick<ComputeState, 'available'> | null): boolean {
  return plugin.runner?.here !== true && (plugin.runner?.line ?? '').includes('Tovrin Compute') && compute?.available === true;
}

/** The one-line form; null when there is nothing to say. */
export function cloudRunText(cloud: boolean, since: number | null, job: CloudJob | null, now = Date.now()): { text: string; tone: RunTone } | null {
  if (!cloud || since === null) return null;
  if (!job) return { text: now - since < STARTING_FOR ? 'Starting in Tovrin Compute' : 'Not started yet', tone: null };
  if (job.state === 'done') return null;
  const s = jobStanding(job, true, now);
  const ended = !isLive(job);
  return { text: ended && s.detail ? `${s.text} · ${s.detail}` : s.text, tone: ended ? 'danger' : s.needs ? 'warning' : null };
}

function Line({ glyph, tone, children }: { glyph: ReactNode; tone?: RunTone; children?: ReactNode }) {
  return (
    <div className={`cloud-run${tone ? ` ${tone}` : ''}`} role="status">
      {glyph}
      <span>{children}</span>
    </div>
  );
}

const glyph = (kind: 'warn' | 'turning' | 'done' | 'clock') =>
  kind === 'warn' ? (
    <AlertTriangle size={16} aria-hidden="true" />
  ) : kind === 'turning' ? (
    <Loader className="pv-turning" size={16} aria-hidden="true" />
  ) : kind === 'done' ? (
    <Check size={16} aria-hidden="true" />
  ) : (
    <Clock size={16} aria-hidden="true" />
  );

export function CloudRunStatus({
  plugin,
  since,
  ask = null,
  fallback = null,
}: {
  plugin: RunnerOf;
  since: number | null;
  ask?: string | null;
  fallback?: ReactNode;
}) {
  const compute = useCompute();
  const space = useSpaceStatus().current?.id ?? null;
  const now = useNow(1000);
  const cloud = cloudApplies(plugin, compute.view);
  useBoost(cloud && since !== null);
  // Once found, the job stays shown for its subject even after it leaves the matching set.
  const remembered = useRef<{ subject: string; id: string } | null>(null);
  const jobs = compute.view?.jobs ?? [];
  const subject = `${space}\n${plugin.id}\n${since}\n${ask}`;
  let job = space && since !== null ? pluginRunJob(jobs, space, plugin.id, ask ? null : since, ask) : null;
  if (job) remembered.current = { subject, id: job.id };
  else if (remembered.current?.subject === subject) job = jobs.find((j) => j.id === remembered.current?.id) ?? null;

  if (!cloud || since === null) return <>{fallback}</>;
  if (!job) {
    return now - since < STARTING_FOR ? (
      <Line glyph={glyph('turning')}>Starting in Tovrin Compute</Line>
    ) : (
      <Line glyph={glyph('clock')}>Waiting for confirmation from the runner</Line>
    );
  }
  const s = jobStanding(job, compute.view?.online !== false, now);
  const request = compute.view?.asking.find((r) => r.job === job.id) ?? null;
  if (s.needs && request) return <ApprovalRequestCard request={request} />;
  if (job.state === 'done') return <Line glyph={glyph('done')}>Ran in Tovrin Compute</Line>;
  const ended = !isLive(job);
  const warn = s.needs || job.state === 'failed' || job.state === 'expired' || job.state === 'cancelled';
  const retry = async () => {
    try {
      const answer = (await computeStore.runAction(`retry:${job.id}`, () => endpoints.retryComputeJob(job.id))) as { asked?: boolean } | null;
      if (answer?.asked === false) appStore.toast('This request is no longer waiting to run');
    } catch (e) {
      appStore.toast(errorText(e), 'error');
    }
  };
  return (
    <Line glyph={glyph(warn ? 'warn' : job.state === 'running' ? 'turning' : 'clock')} tone={ended ? 'danger' : s.needs ? 'warning' : null}>
      {s.text}
      {s.detail ? ` · ${s.detail}` : ''}
      {canRetry(job, jobs, space) ? (
        <Button variant="secondary" onClick={() => void retry()}>
          Try again
        </Button>
      ) : null}
      <a href={`#/settings/jobs/${encodeURIComponent(job.id)}`}>Details</a>
    </Line>
  );
}
