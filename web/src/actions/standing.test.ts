import { describe, expect, it } from 'vitest';
import type { CloudJob } from '../compute/types';
import { trayStanding, type StandingContext } from './standing';

const action = { pluginId: 'harbour', ask: 'ask-1', since: 1_000 };
const cloud = { runner: { here: false, line: 'Runs in Tovrin Compute' } };
const job = (more: Partial<CloudJob>): CloudJob =>
  ({
    id: 'j1',
    kind: 'plugins',
    state: 'requesting',
    error: null,
    createdAt: 1_000,
    space: 's1',
    local: 's1',
    pendingPlugin: { plugin: 'harbour', ask: 'ask-1', rerun: null, selector: 'harbour' },
    request: { state: 'asking' },
    ...more,
  }) as CloudJob;
const ctx = (jobs: CloudJob[], more: Partial<StandingContext> = {}): StandingContext => ({
  plugin: cloud,
  compute: { available: true, online: true, jobs },
  space: 's1',
  ...more,
});

describe('the standing of a button that waits on a request', () => {
  it.each<[string, CloudJob[], Partial<StandingContext>, unknown]>([
    ['a job asking for approval', [job({})], {}, { kind: 'needs', text: 'needs your approval', job: 'j1' }],
    ['a failed job, with its reason', [job({ state: 'failed', error: 'lease-lost', request: null })], {}, { kind: 'earlier', text: 'failed: The container went silent', job: 'j1' }],
    ['a cancelled job, without detail', [job({ state: 'cancelled', request: null })], {}, { kind: 'earlier', text: 'cancelled', job: 'j1' }],
    ['a done job', [job({ state: 'done', request: null })], {}, { kind: 'waiting', text: 'waiting' }],
    ['a running job', [job({ state: 'running', request: null })], {}, { kind: 'waiting', text: 'waiting' }],
    ['no job for this request', [job({ pendingPlugin: { plugin: 'harbour', ask: 'other', rerun: null, selector: 'harbour' } })], {}, { kind: 'waiting', text: 'waiting' }],
    ['a job of another space', [job({ space: 's2', local: 's2' })], {}, { kind: 'waiting', text: 'waiting' }],
    ['a plugin that runs here', [job({})], { plugin: { runner: { here: true, line: 'Runs in Tovrin Compute' } } }, { kind: 'waiting', text: 'waiting' }],
    ['a plugin that does not run in Tovrin Compute', [job({})], { plugin: { runner: { here: false, line: 'Runs on your laptop' } } }, { kind: 'waiting', text: 'waiting' }],
    ['a device that cannot approve', [job({})], { compute: { available: false, jobs: [job({})] } }, { kind: 'waiting', text: 'waiting' }],
    ['no compute state yet', [], { compute: null }, { kind: 'waiting', text: 'waiting' }],
  ])('%s', (_name, jobs, more, want) => {
    expect(trayStanding(action, ctx(jobs, more))).toEqual(want);
  });

  it('takes the live job of the request before an older ended one', () => {
    const jobs = [job({ id: 'old', state: 'failed', error: 'lease-lost', createdAt: 500, request: null }), job({ id: 'new', createdAt: 2_000 })];
    expect(trayStanding(action, ctx(jobs))).toMatchObject({ kind: 'needs', job: 'new' });
    expect(trayStanding({ ...action, since: null }, ctx(jobs))).toEqual({ kind: 'waiting', text: 'waiting' });
  });
});
