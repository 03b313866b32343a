// /api/computations... and /api/system/...: the inside view for plugin authors. The running plugins' computations
// with their run counters and controls, the attributes with their live counts, model usage, the event log and the
// plugins' schema migrations.
import { read_json } from '../http.mjs';
import { attribute_map } from '../schema.mjs';
import { migration_impact } from '../schema_history.mjs';
import { ID_RE, InputError } from '../store.mjs';
import { path_text } from './checks.mjs';
import { PLUGIN_ID_RE } from '../plugins/folder.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;
const USAGE_DAYS = new Set(['1', '7', '30']);
const EVENTS_PAGE = 100;
const MAX_EVENTS_PAGE = 500;
const MAX_ORIGIN = 300;
const PATTERN_RE = /^[a-z]+(\.([a-z]+|\*))?$/;
// Whether a computation's model answers are cached, per computation id; cached unless turned off.
const CACHE_KEY = (id) => `computations.cache.${id}`;

const text_param = (params, key) => {
  const value = params.get(key);
  return value === null || value === '' ? null : value;
};

function whole_param(params, key, min, max) {
  const value = text_param(params, key);
  if (value === null) return null;
  if (!/^\d{1,16}$/.test(value) || Number(value) < min || Number(value) > max) {
    throw new InputError(`${key} must be a whole number from ${min} to ${max}`);
  }
  return Number(value);
}

/** The query of GET /api/system/events; an empty value counts as left out. */
export function events_query(params) {
  const before = whole_param(params, 'before', 1, Number.MAX_SAFE_INTEGER);
  const limit = whole_param(params, 'limit', 1, MAX_EVENTS_PAGE) ?? EVENTS_PAGE;
  const origin = text_param(params, 'origin');
  if (origin !== null && origin.length > MAX_ORIGIN) throw new InputError('origin is too long');
  const pattern = text_param(params, 'pattern');
  if (pattern !== null && !PATTERN_RE.test(pattern)) {
    throw new InputError('pattern must be an event name such as "fact.asserted" or a kind such as "block.*"');
  }
  return { before, limit, origin, pattern };
}

/** One computation as the developer tools read it, from its declaration and its supervisor's counters. */
function computation_row(supervisor, def, cached, calls_per_day) {
  const counts = supervisor.counts_of(def.id);
  const today = new Date().toISOString().slice(0, 10);
  const heard = counts.day === today;
  const pending = supervisor.pending.get(def.id)?.size ?? 0;
  const running = supervisor.current_run?.computation === def.id;
  return {
    id: def.id,
    plugin: supervisor.id,
    label: typeof def.label === 'string' ? def.label : def.id,
    version: def.version ?? null,
    interest: typeof def.interest === 'string' ? def.interest : null,
    on: Array.isArray(def.on) ? def.on.filter((e) => typeof e === 'string') : [],
    every: Number.isFinite(def.every) && def.every > 0 ? def.every : null,
    writes: Array.isArray(def.writes) ? def.writes.filter((w) => typeof w === 'string') : [],
    blocks: Array.isArray(def.blocks) ? def.blocks.filter((b) => b === 'under' || b === 'home') : [],
    running,
    lastError: counts.lastError ?? (supervisor.state === 'stopped' ? (supervisor.reason?.message ?? null) : null),
    pending,
    runs: counts.runs,
    skipped: counts.skipped,
    failed: counts.failed,
    // Model calls are refused here (no provider is set), so none were made today.
    callsToday: 0,
    callsPerDay: calls_per_day,
    routed: def.interest ? { relevant: heard ? counts.relevant : 0, considered: heard ? counts.considered : 0 } : null,
    ai: { calls: 0, cachedHits: 0, entries: 0, cache: cached },
    lastRunAt: counts.lastRunAt,
    lastWroteAt: counts.lastWroteAt,
  };
}

export default function system_routes(router, { store, plugins, plugin_host: host }) {
  const cached = (id) => store.setting(CACHE_KEY(id)) !== false;

  // Every computation of the plugins that have a runner (running, restarting or stopped), by plugin.
  const computations = () => {
    const rows = [];
    for (const supervisor of host.running.values()) {
      const { manifest, info } = supervisor.plugin;
      const per_day = manifest?.asks?.ai?.callsPerDay ?? info?.asks?.ai?.callsPerDay ?? null;
      for (const def of supervisor.computations) rows.push(computation_row(supervisor, def, cached(def.id), per_day));
    }
    return rows;
  };

  const supervisor_of = (id) => {
    for (const supervisor of host.running.values()) {
      if (supervisor.computations.some((c) => c.id === id)) return supervisor;
    }
    return null;
  };

  // A computation the listed plugins declare, by its path parameter; 404 when none does.
  const declared = (params) => {
    const id = path_text(params.id, 'computation');
    const known =
      supervisor_of(id) !== null ||
      plugins().some((p) => Array.isArray(p.computations) && p.computations.some((c) => c && c.id === id));
    if (!known) throw new InputError(`no computation ${id.slice(0, 80)}`, 404);
    return id;
  };

  router.add('GET', '/api/computations', () => computations());

  // Runs what is queued, or (force) queues every key again and runs them all.
  router.add('POST', '/api/computations/:id/run', async ({ req, params }) => {
    const id = declared(params);
    const body = await read_json(req);
    if (body.force !== undefined && typeof body.force !== 'boolean') throw new InputError('force must be true or false');
    const supervisor = supervisor_of(id);
    if (!supervisor || supervisor.state !== 'running') throw new InputError(`the plugin of ${id.slice(0, 80)} isn't running`, 409);
    if (body.force === true) {
      const queued = await host.run_again(id, null, supervisor.id);
      return { ok: true, computation: id, queued };
    }
    const queued = supervisor.pending.get(id)?.size ?? 0;
    supervisor.drain();
    return { ok: true, computation: id, queued };
  });

  // Asking again forgets what a computation remembered (about one paragraph, or about everything) so that it asks
  // its model again. No model answers are held here, so nothing is forgotten; the keys run again.
  router.add('POST', '/api/computations/:id/ask-again', async ({ req, params }) => {
    const id = declared(params);
    const body = await read_json(req);
    let key = null;
    if (body.key !== undefined && body.key !== null) {
      if (typeof body.key !== 'string' || !ID_RE.test(body.key)) throw new InputError('key must be an id');
      key = body.key;
      if (store.fact_subject(key) === null) throw new InputError(`no paragraph or item ${key}`, 404);
    }
    const queued = await host.run_again(id, key);
    return { ok: true, computation: id, key, forgotten: 0, queued };
  });

  router.add('POST', '/api/computations/:id/cache', async ({ req, params }) => {
    const id = declared(params);
    const body = await read_json(req);
    if (typeof body.on !== 'boolean') throw new InputError('on must be true or false');
    store.set_setting(CACHE_KEY(id), body.on);
    return { ok: true, computation: id, cache: body.on };
  });

  // Every attribute facts may use (the system's own and the listed plugins'), with how many live facts it has.
  router.add('GET', '/api/system/attributes', () => {
    const live = store.live_fact_counts();
    const aliases = new Map();
    return [...attribute_map(plugins()).values()].map((a) => {
      if (!aliases.has(a.owner)) aliases.set(a.owner, host.schemas.aliases(a.owner));
      return {
        id: a.ident,
        ident: a.ident,
        label: a.label,
        owner: a.owner,
        valueType: a.valueType,
        cardinality: a.cardinality,
        options: a.options ?? [],
        aliases: aliases.get(a.owner).get(a.ident) ?? [],
        live: live.get(a.ident) ?? 0,
        aligned: aligned_with(plugins(), a.ident),
      };
    });
  });

  // Model usage. This server makes no model calls (a plugin's ai.* is refused without a provider), so the record
  // of every period is empty; its days are listed with nothing on them.
  router.add('GET', '/api/system/usage', ({ url }) => {
    const days = url.searchParams.get('days') ?? '7';
    if (!USAGE_DAYS.has(days)) throw new InputError('days must be 1, 7 or 30');
    const today = new Date(store.now());
    const byDay = [];
    for (let i = Number(days) - 1; i >= 0; i -= 1) {
      byDay.push({ day: new Date(today.getTime() - i * DAY_MS).toISOString().slice(0, 10), calls: 0, cached: 0 });
    }
    return { owners: [], rows: [], byDay, recent: [] };
  });

  router.add('GET', '/api/system/events', ({ url }) => store.events.page(events_query(url.searchParams)));

  router.add('GET', '/api/system/migrations', ({ url }) => {
    const owner = text_param(url.searchParams, 'owner');
    if (owner !== null && !PLUGIN_ID_RE.test(owner)) throw new InputError('owner is not a valid plugin id');
    const listed = plugins();
    return host.schemas.migrations(owner).map((m) => ({ ...m, impact: migration_impact(m, listed) }));
  });
}

/** The attributes declared to mean the same as `ident` (a plugin's `aligns`), in either direction. */
function aligned_with(plugins, ident) {
  const out = [];
  for (const plugin of plugins) {
    const aligns = plugin.aligns && typeof plugin.aligns === 'object' ? plugin.aligns : {};
    for (const [own, a] of Object.entries(aligns)) {
      if (!a || typeof a.with !== 'string') continue;
      const match = a.match === 'close' ? 'close' : 'exact';
      if (own === ident) out.push({ from: own, to: a.with, match, owner: plugin.id });
      else if (a.with === ident) out.push({ from: ident, to: own, match, owner: plugin.id });
    }
  }
  return out;
}
