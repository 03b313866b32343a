// What a pending tray button that waits on a plugin's request shows: the standing of the cloud job that runs the
// request, when that plugin's work runs in Tovrin Compute.
import type { CloudJob } from '../compute/types';
import { jobStanding, pluginRunJob } from '../compute/wording';

export type TrayStanding =
  | { kind: 'needs'; text: 'needs your approval'; job: string }
  | { kind: 'earlier'; text: string; job: string }
  | { kind: 'waiting'; text: 'waiting' };

const WAITING: TrayStanding = { kind: 'waiting', text: 'waiting' };

export interface StandingContext {
  /** The plugin as the plugin listing has it (`runner`: `here`, whether it runs on this device, and `line`). */
  plugin: { runner?: { here?: unknown; line?: unknown } | null } | undefined;
  /** The compute state, or null before it is known. */
  compute: { available?: boolean; online?: boolean; jobs?: readonly CloudJob[] } | null;
  /** The current space's id. */
  space: string | null;
}

/** Whether a plugin's work runs in Tovrin Compute and this device can approve it. */
export function cloudApplies({ plugin, compute }: Pick<StandingContext, 'plugin' | 'compute'>): boolean {
  const runner = plugin?.runner;
  return !!runner && runner.here !== true && typeof runner.line === 'string' && runner.line.includes('Tovrin Compute') && compute?.available === true;
}

/**
 * The standing of a pending action's request (`ask`, begun at `since`): "needs your approval" when its job waits
 * for the person; the job's standing in lower case, with its detail, when the job ended other than done; else
 * "waiting".
 */
export function trayStanding(action: { pluginId: string; ask: string | null; since: number | null }, ctx: StandingContext): TrayStanding {
  if (action.since === null || action.ask === null || ctx.space === null || !cloudApplies(ctx)) return WAITING;
  const job = pluginRunJob(ctx.compute?.jobs ?? [], ctx.space, action.pluginId, null, action.ask);
  if (!job) return WAITING;
  const standing = jobStanding(job, ctx.compute?.online !== false);
  if (standing.needs) return { kind: 'needs', text: 'needs your approval', job: job.id };
  if (standing.group === 'earlier' && job.state !== 'done') {
    const text = standing.text.toLowerCase();
    return { kind: 'earlier', text: standing.detail ? `${text}: ${standing.detail}` : text, job: job.id };
  }
  return WAITING;
}
