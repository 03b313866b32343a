// /api/compute: cloud jobs as this device sees them. The stand-in plays the cloud relay with real, kept state: jobs
// of the device's spaces, the approval requests they file, grants of single runs, standing approvals of a space
// (each change names the revision it replaces, so two devices cannot overwrite each other), the verification log
// and each job's run logs. Only a device set up in the account may approve, deny, revoke or change approvals.
//
// POST /api/test/compute (test mode only, 403 otherwise) plays the cloud, with `action`:
//   request {space, why, kind, plugins, approve_in_ms}  a job of the space (the open one by default) asks for
//                                                        approval; answers {job, reqId}
//   advance {job, state, error, log}                     moves a job to `state` ("running", "done", "failed", ...),
//                                                        with a failure code; `log` ({plugin, computation, lines})
//                                                        adds a run log of the job
import crypto from 'node:crypto';
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';
import { current_space } from './spaces.mjs';

const KEY = 'compute';
const LIVE = new Set(['queued', 'waiting', 'leasing', 'requesting', 'running']);
const STATES = new Set([...LIVE, 'done', 'failed', 'expired', 'cancelled']);
const KINDS = new Set(['enrich', 'plugins', 'agent', 'custody']);
const LASTS = { hour: 3_600_000, day: 86_400_000, week: 7 * 86_400_000, always: null };
const APPROVE_MS = 15 * 60_000;
const GRANT_MS = 3_600_000;
const TRUST_KEPT = 500;
const CHECK = { label: 'Dev TEE', verified: false, passed: true, image: { version: '0.1.0-dev', log: null, first: false }, failures: [] };

const id = (prefix) => `${prefix}${crypto.randomBytes(9).toString('base64url')}`;
const revision = () => crypto.randomBytes(8).toString('hex');

function empty() {
  return { jobs: [], requests: [], grants: [], approvals: [], revisions: {}, trust: [], logs: [] };
}

export default function compute_routes(router, { store, accounts, hub, config }) {
  const read = () => ({ ...empty(), ...(store.setting(KEY) ?? {}) });
  const write = (state) => {
    store.set_setting(KEY, state);
    hub.emit('status', {});
  };
  const enrolled = () => accounts.enrolled();
  const need_enrolled = () => {
    if (!enrolled()) throw new InputError('Only a device set up in your account can approve cloud jobs.', 403);
  };
  const trust = (state, entry) => {
    state.trust.push({ at: Date.now(), ...entry });
    if (state.trust.length > TRUST_KEPT) state.trust.splice(0, state.trust.length - TRUST_KEPT);
  };
  const event = (job, state, extra = {}) => {
    job.events = [...(job.events ?? []), { state, at: Date.now(), ...extra }];
  };
  const revision_of = (state, space) => {
    if (!state.revisions[space]) state.revisions[space] = revision();
    return state.revisions[space];
  };

  // Requests whose time ran out end, and so do their jobs.
  const settle = (state, now = Date.now()) => {
    let changed = false;
    for (const r of state.requests) {
      if (r.state !== 'asking' || r.approveBy > now) continue;
      r.state = 'expired';
      const job = state.jobs.find((j) => j.id === r.job);
      if (job && LIVE.has(job.state)) {
        job.state = 'expired';
        job.error = 'approve-timeout';
        job.endedAt = now;
        event(job, 'expired', { code: 'approve-timeout' });
      }
      changed = true;
    }
    for (const g of [...state.grants]) {
      if (g.until !== null && g.until <= now) state.grants.splice(state.grants.indexOf(g), 1);
    }
    for (const a of [...state.approvals]) {
      if (a.until !== null && a.until <= now) state.approvals.splice(state.approvals.indexOf(a), 1);
    }
    return changed;
  };

  const view = () => {
    const state = read();
    if (settle(state)) write(state);
    const can = enrolled();
    for (const s of new Set(state.jobs.map((j) => j.space))) revision_of(state, s);
    const job_json = (j) => {
      const request = state.requests.find((r) => r.job === j.id) ?? null;
      const { events, ...rest } = j;
      return {
        ...rest,
        request: request
          ? { state: request.state, reason: request.reason ?? null, approval: request.approval ?? null, check: request.check, plugins: request.plugins }
          : null,
      };
    };
    return {
      ready: can,
      available: can,
      online: can,
      error: null,
      roots: { dev: true, log: false },
      jobs: state.jobs.map(job_json),
      asking: state.requests.filter((r) => r.state === 'asking'),
      grants: state.grants,
      approvals: state.approvals,
      approvalRevisions: { ...state.revisions },
      checks: state.trust.length,
    };
  };

  const find = (list, key, value, what) => {
    const found = list.find((x) => x[key] === value);
    if (!found) throw new InputError(`There is no such ${what}.`, 404);
    return found;
  };

  const grant_run = (state, request, approval, now = Date.now()) => {
    request.state = 'granted';
    request.approval = approval;
    const job = state.jobs.find((j) => j.id === request.job);
    trust(state, { what: 'checked', label: CHECK.label, check: CHECK, image: CHECK.image, job: request.job });
    trust(state, { what: 'granted', job: request.job, until: now + GRANT_MS });
    state.grants.push({ grant: id('g'), job: request.job, space: request.space, local: request.local, name: request.name, until: now + GRANT_MS, approval });
    if (job && LIVE.has(job.state)) {
      job.state = 'running';
      job.startedAt = now;
      job.attempts = (job.attempts ?? 0) + 1;
      event(job, 'running');
    }
  };

  router.add('GET', '/api/compute', view);

  router.add('POST', '/api/compute/requests/:id/approve', async ({ req, params }) => {
    await read_json(req);
    need_enrolled();
    const state = read();
    settle(state);
    const request = find(state.requests, 'reqId', path_id(params.id, 'request id'), 'request');
    if (request.state !== 'asking') throw new InputError('This request is no longer waiting for approval.', 409);
    grant_run(state, request, 'person');
    write(state);
    return view();
  });

  router.add('POST', '/api/compute/requests/:id/deny', async ({ req, params }) => {
    await read_json(req);
    need_enrolled();
    const state = read();
    settle(state);
    const request = find(state.requests, 'reqId', path_id(params.id, 'request id'), 'request');
    if (request.state !== 'asking') throw new InputError('This request is no longer waiting for approval.', 409);
    request.state = 'denied';
    trust(state, { what: 'denied', job: request.job, reason: 'Denied by you' });
    const job = state.jobs.find((j) => j.id === request.job);
    if (job && LIVE.has(job.state)) {
      Object.assign(job, { state: 'cancelled', error: 'denied', endedAt: Date.now() });
      event(job, 'cancelled', { code: 'denied' });
    }
    write(state);
    return view();
  });

  // A standing approval: `expected` must be the space's revision as the caller last read it.
  router.add('PUT', '/api/compute/approvals/:space', async ({ req, params }) => {
    const space = path_id(params.space, 'space id');
    const body = await read_json(req);
    need_enrolled();
    if (!Object.hasOwn(LASTS, body.lasts)) throw new InputError('lasts must be hour, day, week or always');
    if (typeof body.expected !== 'string') throw new InputError('expected must be the revision last read');
    if (body.plugins !== undefined && typeof body.plugins !== 'boolean') throw new InputError('plugins must be true or false');
    if (body.request !== undefined && typeof body.request !== 'string') throw new InputError('request must be a request id');
    const state = read();
    settle(state);
    if (body.expected !== revision_of(state, space)) {
      throw new InputError("This space's approvals changed on another device. Look again before changing them.", 409);
    }
    const now = Date.now();
    const request = body.request === undefined ? null : find(state.requests, 'reqId', body.request, 'request');
    if (request && request.space !== space && request.local !== space) throw new InputError('That request is of another space.');
    const name = request?.name ?? state.approvals.find((a) => a.space === space)?.name ?? state.jobs.find((j) => j.space === space)?.name ?? space;
    const next = revision();
    state.approvals = state.approvals.filter((a) => a.space !== space);
    state.approvals.push({ space, local: space, name, until: LASTS[body.lasts] === null ? null : now + LASTS[body.lasts], plugins: body.plugins === true, revision: next, lasts: body.lasts });
    state.revisions[space] = next;
    if (request?.state === 'asking') grant_run(state, request, 'auto', now);
    write(state);
    return view();
  });

  router.add('DELETE', '/api/compute/approvals/:space', async ({ req, params }) => {
    const space = path_id(params.space, 'space id');
    const body = await read_json(req);
    need_enrolled();
    if (typeof body.expected !== 'string') throw new InputError('expected must be the revision last read');
    const state = read();
    const approval = find(state.approvals, 'space', space, 'standing approval');
    if (approval.revision !== body.expected) {
      throw new InputError("This space's approvals changed on another device. Look again before changing them.", 409);
    }
    state.approvals = state.approvals.filter((a) => a !== approval);
    state.revisions[space] = revision();
    trust(state, { what: 'revoked', space });
    write(state);
    return view();
  });

  router.add('POST', '/api/compute/grants/:id/revoke', async ({ req, params }) => {
    await read_json(req);
    need_enrolled();
    const state = read();
    const grant = find(state.grants, 'grant', path_id(params.id, 'grant id'), 'grant');
    state.grants = state.grants.filter((g) => g !== grant);
    const request = state.requests.find((r) => r.job === grant.job);
    if (request) request.state = 'revoked';
    const job = state.jobs.find((j) => j.id === grant.job);
    if (job && LIVE.has(job.state)) {
      Object.assign(job, { state: 'cancelled', error: 'cancelled', endedAt: Date.now() });
      event(job, 'cancelled', { code: 'cancelled' });
    }
    trust(state, { what: 'revoked', job: grant.job });
    write(state);
    return view();
  });

  router.add('POST', '/api/compute/jobs/:id/cancel', async ({ req, params }) => {
    await read_json(req);
    need_enrolled();
    const state = read();
    const job = find(state.jobs, 'id', path_id(params.id, 'job id'), 'job');
    if (!LIVE.has(job.state)) throw new InputError('This job has already ended.', 409);
    Object.assign(job, { state: 'cancelled', error: 'cancelled', endedAt: Date.now() });
    event(job, 'cancelled', { code: 'cancelled' });
    for (const r of state.requests) if (r.job === job.id && r.state === 'asking') r.state = 'expired';
    state.grants = state.grants.filter((g) => g.job !== job.id);
    write(state);
    return view();
  });

  router.add('POST', '/api/compute/jobs/:id/retry', async ({ req, params }) => {
    await read_json(req);
    need_enrolled();
    const state = read();
    const job = find(state.jobs, 'id', path_id(params.id, 'job id'), 'job');
    const ended = job.state === 'failed' || job.state === 'expired' || (job.state === 'cancelled' && job.error !== 'runner-online');
    if (job.kind !== 'plugins' || !job.pendingPlugin || !ended) return { ...view(), asked: false };
    const now = Date.now();
    const again = { ...job, id: id('j'), state: 'queued', error: null, createdAt: now, startedAt: null, endedAt: null, attempts: 0, events: [] };
    event(again, 'queued');
    state.jobs.push(again);
    write(state);
    return { ...view(), asked: true };
  });

  router.add('GET', '/api/compute/jobs/:id/diagnostics', ({ params }) => {
    const state = read();
    const job = find(state.jobs, 'id', path_id(params.id, 'job id'), 'job');
    const request = state.requests.find((r) => r.job === job.id);
    return {
      queue: {
        current: { state: job.state, attempts: job.attempts ?? 0, blockedBy: null, recycledHosts: 0 },
        events: job.events ?? [],
        retry: null,
        approveBy: request?.state === 'asking' ? request.approveBy : null,
        ops: 0,
        bytes: 0,
      },
      verification: state.trust.filter((t) => t.job === job.id),
      image: { version: CHECK.image.version, checkpoint: null },
    };
  });

  router.add('GET', '/api/compute/trust', ({ url }) => {
    const limit = Math.min(Math.max(Number.parseInt(url.searchParams.get('limit') ?? '200', 10) || 200, 1), TRUST_KEPT);
    return { entries: read().trust.slice(-limit).reverse() };
  });

  // The run logs of one cloud job (`device` is "x_" and the job id).
  router.add('GET', '/api/plugin-logs', ({ url }) => {
    const device = url.searchParams.get('device') ?? '';
    if (!device.startsWith('x_')) throw new InputError('device must name a cloud job as x_<job id>');
    const job = path_id(device.slice(2), 'job id');
    return { on: true, logs: read().logs.filter((l) => l.job === job).map(({ job: _job, ...log }) => log) };
  });

  if (!config.test_mode) {
    router.add('POST', '/api/test/compute', () => {
      throw new InputError('The compute control answers only in test mode.', 403);
    });
    return;
  }

  router.add('POST', '/api/test/compute', async ({ req }) => {
    const body = await read_json(req);
    const state = read();
    const now = Date.now();
    if (body.action === 'request') {
      const space = body.space === undefined ? current_space(store) : store.space_get(path_id(body.space, 'space'));
      if (!space) throw new InputError('There is no such space.', 404);
      const kind = body.kind ?? 'enrich';
      if (!KINDS.has(kind)) throw new InputError('kind must be enrich, plugins, agent or custody');
      const plugins = Array.isArray(body.plugins) ? body.plugins : [];
      const job = {
        id: id('j'),
        kind,
        why: typeof body.why === 'string' ? body.why : null,
        name: space.name,
        trigger: 'request',
        state: 'requesting',
        error: null,
        notBefore: null,
        createdAt: now,
        startedAt: null,
        endedAt: null,
        attempts: 0,
        space: space.id,
        local: space.id,
        pendingPlugin: kind === 'plugins' && plugins[0] ? { plugin: plugins[0].id, ask: null, rerun: now, selector: plugins[0].id } : null,
        events: [],
      };
      event(job, 'queued');
      event(job, 'approval');
      const request = {
        reqId: id('r'),
        job: job.id,
        space: space.id,
        local: space.id,
        name: space.name,
        state: 'asking',
        approveBy: now + (Number.isInteger(body.approve_in_ms) ? body.approve_in_ms : APPROVE_MS),
        why: job.why,
        check: CHECK,
        plugins,
        approval: null,
        reason: null,
      };
      state.jobs.push(job);
      state.requests.push(request);
      trust(state, { what: 'asked', job: job.id });
      revision_of(state, space.id);
      write(state);
      return { job: job.id, reqId: request.reqId };
    }
    if (body.action === 'advance') {
      const job = find(state.jobs, 'id', body.job, 'job');
      if (!STATES.has(body.state)) throw new InputError('state must be a job state');
      job.state = body.state;
      job.error = typeof body.error === 'string' ? body.error : null;
      if (!LIVE.has(job.state)) job.endedAt = now;
      event(job, job.state, job.error ? { code: job.error } : {});
      if (body.log) {
        state.logs.push({
          job: job.id,
          plugin: String(body.log.plugin ?? 'tovrin'),
          computation: String(body.log.computation ?? job.kind),
          phase: String(body.log.phase ?? 'run'),
          at: now,
          name: 'Tovrin Compute',
          outcome: String(body.log.outcome ?? 'ok'),
          lines: Array.isArray(body.log.lines) ? body.log.lines : [],
          dropped: 0,
          device: `x_${job.id}`,
        });
      }
      write(state);
      return { ok: true };
    }
    throw new InputError('action must be request or advance');
  });
}
