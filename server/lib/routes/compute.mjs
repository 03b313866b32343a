// /api/compute: cloud jobs as this device sees them. The stand-in plays the cloud relay with real, kept state: jobs
// of the device's spaces, the approval requests they file, grants of single runs, standing approvals of a space
// (each change names the revision it replaces, so two devices cannot overwrite each other), the verification log
// and each job's run logs. Only a device set up in the account may approve, deny, revoke or change approvals.
//
// POST /api/test/compute (test mode only, 403 otherwise) plays the cloud, with `action`:
//   request {space, why, kind, plugins, approve_in_ms}  a job of the space (the open one by default) asks for
//                                                        approval; answers {job, reqId}
//   advance {job, state, error, log, sent}               moves a job to `state` ("running", "done", "failed", ...),
//                                                        with a failure code; `log` ({plugin, computation, lines})
//                                                        adds a run log of the job; `sent` ([{plugin, host, method,
//                                                        bytes_out}]) the requests its plugins sent from the cloud
import crypto from 'node:crypto';
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';
import { current_space } from './spaces.mjs';

const KEY = 'compute';
const PHONE_KEY = 'compute-phone';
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

const SENDS_KEPT = 1000;
const HOST_RE = /^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?$/;

function empty() {
  return { jobs: [], requests: [], grants: [], approvals: [], revisions: {}, trust: [], logs: [], sends: [] };
}

/**
 * What happened in Tovrin Compute for one space since `since`, as this device keeps it: the containers it checked
 * before a job of the space got its keys, and the requests the job's plugins sent from there.
 */
export function cloud_activity(store, space, since) {
  const state = { ...empty(), ...(store.setting(KEY) ?? {}) };
  const space_of = new Map(state.jobs.map((j) => [j.id, j.space]));
  return {
    checked: state.trust.filter((t) => t.what === 'checked' && t.at >= since && space_of.get(t.job) === space),
    sent: state.sends.filter((x) => x.at >= since && x.space === space),
  };
}

// The requests a job's plugins sent from the cloud, as the test control plays them.
function sends_of(list, job, now) {
  if (list === undefined) return [];
  if (!Array.isArray(list)) throw new InputError('sent must be a list');
  return list.map((x) => {
    if (!x || typeof x.plugin !== 'string' || x.plugin === '' || typeof x.host !== 'string' || !HOST_RE.test(x.host)) {
      throw new InputError('every send needs a plugin and a host name');
    }
    const bytes = x.bytes_out ?? 0;
    if (!Number.isSafeInteger(bytes) || bytes < 0) throw new InputError('bytes_out must be a byte count');
    const method = x.method ?? 'GET';
    if (typeof method !== 'string' || !/^[A-Z]{1,10}$/.test(method)) throw new InputError('method must be an HTTP method');
    return { job: job.id, space: job.space, plugin: x.plugin, host: x.host, method, bytes_out: bytes, at: now };
  });
}

const read_state = (store) => ({ ...empty(), ...(store.setting(KEY) ?? {}) });
const write_state = (store, hub, state) => {
  store.set_setting(KEY, state);
  hub.emit('status', {});
};

function trust(state, entry) {
  state.trust.push({ at: Date.now(), ...entry });
  if (state.trust.length > TRUST_KEPT) state.trust.splice(0, state.trust.length - TRUST_KEPT);
}

function event(job, state, extra = {}) {
  job.events = [...(job.events ?? []), { state, at: Date.now(), ...extra }];
}

function revision_of(state, space) {
  if (!state.revisions[space]) state.revisions[space] = revision();
  return state.revisions[space];
}

function grant_run(state, request, approval, now = Date.now()) {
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
}

/**
 * A job of the space that asks a device for approval: of `kind`, for `plugins` (each `id`, `hosts`, `secrets`,
 * `missing`, `files`); a plugin job runs a rerun of its first plugin made at `rerun`, or its open request `ask`.
 */
function file_request(state, space, { kind, why = null, plugins = [], ask = null, rerun = null, approve_in_ms = APPROVE_MS }, now) {
  const job = {
    id: id('j'),
    kind,
    why,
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
    pendingPlugin: kind === 'plugins' && plugins[0] ? { plugin: plugins[0].id, ask, rerun: ask ? null : (rerun ?? now), selector: plugins[0].id } : null,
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
    approveBy: now + approve_in_ms,
    why,
    check: CHECK,
    plugins,
    approval: null,
    reason: null,
  };
  state.jobs.push(job);
  state.requests.push(request);
  trust(state, { what: 'asked', job: job.id });
  revision_of(state, space.id);
  return { job, request };
}

/** The plugin's runs in Tovrin Compute for the space: how many cloud jobs ran it to the end, and when the last ended. */
export function plugin_cloud_runs(store, space, plugin) {
  const done = read_state(store).jobs.filter(
    (j) => j.kind === 'plugins' && j.state === 'done' && j.pendingPlugin?.plugin === plugin && (j.local === space || j.space === space),
  );
  return { runs: done.length, at: done.reduce((at, j) => Math.max(at, j.endedAt ?? 0), 0) || null };
}

/**
 * Asks Tovrin Compute to run a plugin again in the space: a "plugins" job whose pending plugin is the rerun made at
 * `at`. A standing approval of the space that covers plugins' jobs approves it at once; else it waits for a device.
 */
export function ask_plugin_run({ store, hub }, space, plugin, at) {
  const state = read_state(store);
  const { request } = file_request(state, space, { kind: 'plugins', plugins: [plugin], rerun: at }, at);
  const standing = state.approvals.find((a) => (a.space === space.id || a.local === space.id) && a.plugins && (a.until === null || a.until > at));
  if (standing) grant_run(state, request, 'auto', at);
  write_state(store, hub, state);
  return request.job;
}

export default function compute_routes(router, { store, accounts, hub, config, spaces }) {
  const read = () => read_state(store);
  const write = (state) => write_state(store, hub, state);
  const enrolled = () => accounts.enrolled();
  const need_enrolled = () => {
    if (!enrolled()) throw new InputError('Only a device set up in your account can approve cloud jobs.', 403);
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
    let changed = settle(state);
    const can = enrolled();
    // Every space of this device and of its jobs has a revision that a standing approval must name; a new one is
    // kept at once, so that the next change can name it.
    for (const s of new Set([...state.jobs.map((j) => j.space), ...spaces.list().map((sp) => sp.id)])) {
      if (!state.revisions[s]) {
        revision_of(state, s);
        changed = true;
      }
    }
    if (changed) write(state);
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

  // Whether this device asks the person to approve cloud jobs, and may approve in the background.
  const phone = () => ({ settings: { ask: false, auto: false, ...(store.setting(PHONE_KEY) ?? {}) } });
  router.add('GET', '/api/compute/phone', phone);
  router.add('PUT', '/api/compute/phone', async ({ req }) => {
    const body = await read_json(req);
    for (const key of ['ask', 'auto']) {
      if (body[key] !== undefined && typeof body[key] !== 'boolean') throw new InputError(`${key} must be true or false`);
    }
    if (body.ask === undefined && body.auto === undefined) throw new InputError('ask or auto must be given');
    need_enrolled();
    const next = { ...phone().settings, ...(body.ask === undefined ? {} : { ask: body.ask }), ...(body.auto === undefined ? {} : { auto: body.auto }) };
    if (body.auto === true && !next.ask) throw new InputError('Ask for approval here before approving in the background.', 409);
    store.set_setting(PHONE_KEY, next);
    return phone();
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
      const { job, request } = file_request(
        state,
        space,
        {
          kind,
          why: typeof body.why === 'string' ? body.why : null,
          plugins,
          // A plugin job runs a rerun of the plugin, or the open request `ask` (its id) when one is named.
          ask: typeof body.ask === 'string' ? body.ask : null,
          approve_in_ms: Number.isInteger(body.approve_in_ms) ? body.approve_in_ms : APPROVE_MS,
        },
        now,
      );
      write(state);
      return { job: job.id, reqId: request.reqId };
    }
    if (body.action === 'advance') {
      const job = find(state.jobs, 'id', body.job, 'job');
      if (!STATES.has(body.state)) throw new InputError('state must be a job state');
      const sent = sends_of(body.sent, job, now);
      state.sends.push(...sent);
      if (state.sends.length > SENDS_KEPT) state.sends.splice(0, state.sends.length - SENDS_KEPT);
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
