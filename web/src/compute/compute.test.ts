import { describe, expect, it, vi } from 'vitest';
import { ApprovalNotifier, ComputeStore } from './computeStore';
import { runLogText, type PluginRunLog } from './runLog';
import type { CloudJob, ComputeState } from './types';
import { agoText, checkChip, jobStanding, notificationLine, pluginRunJob, untilText } from './wording';
import { whoAsks } from './ApprovalRequestCard';
import { canRetry } from './CloudJobsPage';
import { cloudApplies, cloudRunText } from './CloudRunStatus';

const NOW = new Date(2026, 5, 10, 9, 0, 0).getTime();
const job = (over: Partial<CloudJob>): CloudJob => ({ id: 'j1', kind: 'enrich', state: 'queued', ...over });

describe('job standing', () => {
  it.each([
    [{ state: 'requesting', request: { state: 'asking' } }, 'Needs your approval', 'needs', true],
    [{ state: 'leasing' }, 'Starting a container', 'running', false],
    [{ state: 'requesting' }, 'Waiting for approval', 'running', false],
    [{ state: 'queued' }, 'Queued', 'running', false],
    [{ state: 'queued', error: 'lease-lost', notBefore: NOW + 150_000 }, 'Trying again in 3 min', 'running', false],
    [{ state: 'queued', error: 'lease-lost', notBefore: NOW + 30_000 }, 'Trying again', 'running', false],
    [{ state: 'waiting', error: 'host-tcb' }, 'Trying another container', 'running', false],
    [{ state: 'waiting' }, 'Waiting for a container', 'running', false],
    [{ state: 'running' }, 'Running', 'running', false],
    [{ state: 'done' }, 'Done', 'earlier', false],
    [{ state: 'failed', error: 'nope' }, 'Failed', 'earlier', false],
    [{ state: 'cancelled', request: { state: 'revoked' } }, 'Revoked', 'earlier', false],
    [{ state: 'cancelled', error: 'denied' }, 'Denied', 'earlier', false],
    [{ state: 'cancelled', error: 'runner-online' }, 'Ran on your device', 'earlier', false],
    [{ state: 'cancelled' }, 'Cancelled', 'earlier', false],
  ] as const)('%o reads %s in group %s', (over, text, group, needs) => {
    const s = jobStanding(job(over as Partial<CloudJob>), true, NOW);
    expect([s.text, s.group, s.needs]).toEqual([text, group, needs]);
  });

  it('gives reasons, with one for an unknown code, and says which device waits when offline', () => {
    expect(jobStanding(job({ state: 'failed', error: 'nope' }), true, NOW).detail).toBe('Something went wrong');
    expect(jobStanding(job({ state: 'expired', error: 'approve-timeout' }), true, NOW).detail).toBe('Nobody approved it in time');
    expect(jobStanding(job({ state: 'requesting' }), false, NOW).detail).toBe('Waiting for a device to approve');
  });
});

describe('time and chip texts', () => {
  it.each([
    [null, 'Until revoked'],
    [NOW - 1, 'Ended'],
    [NOW + 10_000, 'For 1 min'],
    [NOW + 30 * 60_000, 'For 30 min'],
    [NOW + 3 * 3_600_000, 'Until 12:00'],
    [NOW + 3 * 86_400_000, 'Until Jun 13'],
  ])('until %s reads %s', (until, text) => expect(untilText(until, NOW)).toBe(text));

  it.each([
    [null, ''],
    [NOW - 5_000, 'Just now'],
    [NOW - 5 * 60_000, '5 min ago'],
    [NOW - 3 * 3_600_000, '3 h ago'],
    [NOW - 3 * 86_400_000, 'Jun 7'],
  ])('ago %s reads %s', (at, text) => expect(agoText(at, NOW)).toBe(text));

  it('colours the container check by what it proved', () => {
    expect(checkChip({ label: 'Verified', verified: true })).toEqual({ label: 'Verified', tone: 'green' });
    expect(checkChip({ label: 'Dev TEE', passed: true })).toEqual({ label: 'Dev TEE', tone: 'violet' });
    expect(checkChip({ label: 'Not verified, not sent' })).toEqual({ label: 'Not verified, not sent', tone: 'amber' });
    expect(checkChip({ label: 'Image seen' })?.tone).toBe('violet');
    expect(checkChip({})).toBeNull();
  });

  it('makes a notification line of one line at most 80 characters long', () => {
    expect(notificationLine('Read\nthe\t\tnotes  ')).toBe('Read the notes');
    expect(notificationLine('x'.repeat(100))).toHaveLength(80);
    expect(notificationLine(' \n ')).toBe('');
  });

  it('names who asks: two by name, more as the first and a count', () => {
    const name = (id: string) => id.toUpperCase();
    expect(whoAsks([], name)).toBe('Tovrin');
    expect(whoAsks(['a', 'b'], name)).toBe('A and B');
    expect(whoAsks(['a', 'b', 'c'], name)).toBe('A and 2 more');
  });
});

describe('run-log text', () => {
  const log: PluginRunLog = {
    plugin: 'tides',
    computation: 'read',
    phase: 'run',
    at: Date.UTC(2026, 0, 2, 3, 4, 5),
    name: 'Laptop',
    outcome: 'ok',
    lines: [
      { t: 1234, level: 'warn', text: 'slow' },
      { t: 5, level: 'info', by: 'tovrin', text: 'stopped' },
    ],
  };
  it('has a header of plugin, computation, time and name for an ok run, and pads the level column to 6', () => {
    expect(runLogText(log)).toBe('tides · read · 2026-01-02T03:04:05.000Z · Laptop\n+1.234s warn   slow\n+0.005s tovrin stopped');
  });
  it('names a phase other than run, the outcome, and the dropped lines', () => {
    const text = runLogText({ ...log, phase: 'load', outcome: 'time', dropped: 1200, lines: [] }, (n) => n.toLocaleString('en-US'));
    expect(text).toBe('tides · read · load · 2026-01-02T03:04:05.000Z · Laptop · Time limit\n… 1,200 lines dropped');
  });
});

describe('plugin jobs', () => {
  const plugin = (over: Partial<CloudJob>): CloudJob =>
    job({ kind: 'plugins', local: 's1', space: 'S1', pendingPlugin: { plugin: 'p', rerun: 10, selector: 'sel' }, ...over });
  it('finds the live job of a run first, else the newest', () => {
    const jobs = [plugin({ id: 'old', state: 'done', createdAt: 1 }), plugin({ id: 'live', state: 'running', createdAt: 2 }), plugin({ id: 'new', state: 'failed', createdAt: 3 })];
    expect(pluginRunJob(jobs, 's1', 'p', 10, null)?.id).toBe('live');
    expect(pluginRunJob(jobs.filter((j) => j.id !== 'live'), 'S1', 'p', 10, null)?.id).toBe('new');
    expect(pluginRunJob(jobs, 's1', 'p', 11, null)).toBeNull();
  });
  it('offers a retry only where it may run again', () => {
    expect(canRetry(plugin({ state: 'cancelled', error: 'runner-online' }), [], 's1')).toBe(false);
    const lost = plugin({ id: 'a', state: 'cancelled', error: 'lease-lost', createdAt: 1 });
    expect(canRetry(lost, [lost], 's1')).toBe(true);
    expect(canRetry(lost, [lost], 'other')).toBe(false);
    expect(canRetry(lost, [lost, plugin({ id: 'b', state: 'queued', createdAt: 2 })], 's1')).toBe(false);
  });
});

const state = (over: Partial<ComputeState> = {}): ComputeState => ({
  ready: true,
  available: true,
  online: true,
  jobs: [],
  asking: [],
  grants: [],
  approvals: [],
  approvalRevisions: {},
  checks: 0,
  ...over,
});

describe('ComputeStore', () => {
  it('fetches nothing without subscribers, even after a boost; keeps the last view on a failure', async () => {
    vi.useFakeTimers();
    try {
      const getCompute = vi.fn().mockResolvedValueOnce(state({ checks: 1 })).mockRejectedValueOnce(new Error('offline')).mockResolvedValue(state({ checks: 2 }));
      const store = new ComputeStore({ getCompute }, null, () => false);
      store.boost();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(getCompute).not.toHaveBeenCalled();
      const leave = store.subscribe();
      await vi.advanceTimersByTimeAsync(0);
      expect(store.view?.checks).toBe(1);
      // Still within the boost: every 5 s.
      await vi.advanceTimersByTimeAsync(5_000);
      expect([store.view?.checks, store.error]).toEqual([1, 'offline']);
      await vi.advanceTimersByTimeAsync(5_000);
      expect([store.view?.checks, store.error]).toEqual([2, null]);
      leave();
      const calls = getCompute.mock.calls.length;
      await vi.advanceTimersByTimeAsync(120_000);
      expect(getCompute.mock.calls.length).toBe(calls);
    } finally {
      vi.useRealTimers();
    }
  });

  it('marks the action busy while it runs and takes its reply as the view', async () => {
    const store = new ComputeStore({ getCompute: vi.fn().mockResolvedValue(state()) }, null);
    let finish: (v: unknown) => void = () => undefined;
    const running = store.runAction('approve:r1', () => new Promise((resolve) => (finish = resolve)));
    expect(store.busy).toBe('approve:r1');
    finish(state({ checks: 9 }));
    await running;
    expect([store.busy, store.view?.checks]).toEqual([null, 9]);
  });
});

describe('ApprovalNotifier', () => {
  it('notifies a request once, forgets it when its time passes, and only while notifications show while open', async () => {
    let now = NOW;
    const shown: unknown[] = [];
    let status = { enabled: true, delivery: 'while-open' };
    const asking = [{ reqId: 'r1', job: 'j1', space: 's', name: 'Home', state: 'asking', approveBy: NOW + 60_000, why: 'Read\nnew notes' }];
    const notifier = new ApprovalNotifier(
      async () => ({ status: async () => status, show: async (n) => void shown.push(n) }),
      async () => state({ asking: asking as ComputeState['asking'] }),
      () => now,
    );
    await notifier.refresh();
    await notifier.refresh();
    expect(shown).toEqual([{ kind: 'cloud-job', job: 'j1', space: 's', line: 'Read new notes' }]);
    now = NOW + 120_000;
    asking[0].approveBy = NOW + 180_000;
    await notifier.refresh();
    expect(shown).toHaveLength(2);
    status = { enabled: true, delivery: 'toast' };
    asking[0].reqId = 'r2';
    await notifier.refresh();
    expect(shown).toHaveLength(2);
  });
});

describe('plugin run status', () => {
  const plugin = (line: string, here = false) => ({ id: 'harbour', runner: { here, line } });
  it('applies only to a plugin running in Tovrin Compute on a device that can approve', () => {
    expect(cloudApplies(plugin('Runs in Tovrin Compute'), { available: true })).toBe(true);
    expect(cloudApplies(plugin('Runs in Tovrin Compute'), { available: false })).toBe(false);
    expect(cloudApplies(plugin('Runs in Tovrin Compute', true), { available: true })).toBe(false);
    expect(cloudApplies(plugin('Runs on this computer'), { available: true })).toBe(false);
  });

  it.each([
    [false, NOW - 10_000, null, null],
    [true, null, null, null],
    [true, NOW - 10_000, null, { text: 'Starting in Tovrin Compute', tone: null }],
    [true, NOW - 100_000, null, { text: 'Not started yet', tone: null }],
    [true, NOW - 100_000, job({ kind: 'plugins', state: 'done' }), null],
    [true, NOW - 100_000, job({ kind: 'plugins', state: 'requesting', request: { state: 'asking' } }), { text: 'Needs your approval', tone: 'warning' }],
    [true, NOW - 100_000, job({ kind: 'plugins', state: 'running' }), { text: 'Running', tone: null }],
    [true, NOW - 100_000, job({ kind: 'plugins', state: 'failed', error: 'lease-lost' }), { text: 'Failed · The container went silent', tone: 'danger' }],
  ] as const)('cloud %s, started %s, job %o reads %o', (cloud, since, j, want) => {
    expect(cloudRunText(cloud, since, j as CloudJob | null, NOW)).toEqual(want);
  });
});
