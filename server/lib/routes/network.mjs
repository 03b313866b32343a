// /api/network and /api/activity: every host the plugins may reach with what they sent and what was refused, the
// person's blocks and pauses (kept in SQLite; the plugin host refuses a blocked host or a paused plugin's request
// with the codes "blocked" and "paused"), and the activity the plugin host recorded as it happened.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { asks_of } from '../plugins/grant.mjs';
import { listed_plugins } from '../plugin_list.mjs';
import path from 'node:path';
import { load_log_reader } from '../load_log.mjs';
import { cloud_activity } from './compute.mjs';
import { current_space } from './spaces.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;
const HOST_RE = /^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$/;
const MAX_REFUSED = 50;
const MAX_ROWS = 500;

// What the plugin host holds to every plugin, whatever its grant.
const RULES = [
  'A plugin reaches only the hosts its grant names, over https.',
  'A computation that only reads never sends; an effect sends only before it reads anything in that run.',
  'A secret goes only to the host it is bound to, and a plugin never sees its value.',
  'Redirects are not followed.',
];

const PROOFS = {
  'job-signed': { label: 'Job signed', detail: 'The cloud job signed this row with the key the chip measured.' },
  'checked-here': { label: 'Checked here', detail: 'This device checked it against what it holds.' },
  'recorded-here': { label: 'Recorded here', detail: "This device's notes server wrote it down as it happened." },
  'load-log-here': { label: 'Load log', detail: "The plugin runner's signed load log on this device holds it." },
};

// What each AI call of a plugin asks for, as the activity rows say it.
const AI_CALLS = {
  'ai.structured': 'Asked AI for structured text',
  'ai.decide': 'Asked AI to decide',
  'ai.embed': 'Asked AI for embeddings',
  'ai.transcribe': 'Asked AI to transcribe',
  'ai.findPersonal': 'Asked AI to find personal details',
};

function host_text(value) {
  if (typeof value !== 'string') throw new InputError('host must be a host name');
  const host = value.trim().toLowerCase();
  if (!HOST_RE.test(host)) throw new InputError('host must be a host name');
  return host;
}

function plugin_text(value, what = 'plugin') {
  if (typeof value !== 'string' || value === '' || value.length > 200) throw new InputError(`${what} must be a plugin id`);
  return value;
}

export default function network_routes(router, { config, store, plugin_host }) {
  // The one place that says which space is open; the blocks and pauses of a space are kept under its id.
  const space_id = () => current_space(store).id;

  // The plugins with the hosts their asks name: the plugins folder's and a test's listed ones.
  const net_plugins = () => {
    const out = [];
    const add = (id, name, asks) => {
      const net = (Array.isArray(asks?.net) ? asks.net : []).filter((e) => e && typeof e.host === 'string' && e.host !== '');
      out.push({ id, name, asks: asks ?? {}, hosts: net.map((e) => ({ host: e.host.toLowerCase(), why: typeof e.why === 'string' ? e.why : null })) });
    };
    for (const [id, p] of plugin_host.plugins) add(id, p.manifest?.name ?? p.info?.name ?? id, asks_of(p.manifest, p.info));
    for (const p of listed_plugins(store, config)) {
      if (!out.some((o) => o.id === p.id)) add(p.id, typeof p.name === 'string' ? p.name : p.id, p.asks);
    }
    return out;
  };

  // A host is blocked by its name, whatever port a request names.
  const same_host = (blocked, host) => blocked === host || blocked === host.replace(/:\d+$/, '');
  const refusal = (plugin, host, space = space_id()) => {
    if (store.network_pauses(space).some((p) => p.plugin === plugin)) return 'paused';
    if (store.network_blocks(space).some((b) => same_host(b.host, host) && (b.plugin === '' || b.plugin === plugin))) return 'blocked';
    return null;
  };
  plugin_host.services.network = { refusal: (plugin, host) => refusal(plugin, host) };
  const read_load_log = load_log_reader(path.join(plugin_host.work, 'load.log'), path.join(plugin_host.work, 'load-log.key'));

  const view = (now = Date.now()) => {
    const space = space_id();
    const plugins = net_plugins();
    const requests = plugin_host.records.requests_since(now - 30 * DAY_MS);
    const cloud_sent = cloud_activity(store, space, now - 30 * DAY_MS).sent;
    const blocks = store.network_blocks(space).map((b) => ({ host: b.host, plugin: b.plugin === '' ? null : b.plugin, where: b.space === '' ? 'device' : 'space' }));
    const rows = [];
    for (const p of plugins) {
      for (const { host, why } of p.hosts) {
        const mine = requests.filter((r) => r.plugin === p.id && r.host === host);
        const sent = mine.filter((r) => r.code === null && r.status !== null);
        const own = blocks.find((b) => same_host(b.host, host) && b.plugin === p.id);
        const all = blocks.find((b) => same_host(b.host, host) && b.plugin === null);
        const block = all ?? own ?? null;
        const cloud = cloud_sent.filter((x) => x.plugin === p.id && x.host === host);
        rows.push({
          plugin: p.id,
          name: p.name,
          host,
          why,
          blocked: block ? { where: block.where, plugin: block.plugin } : null,
          last30: { requests: sent.length, bytesOut: sent.reduce((n, r) => n + r.bytes_out, 0), refused: mine.filter((r) => r.code !== null).length },
          ...(cloud.length > 0 ? { cloud30: { requests: cloud.length, bytesOut: cloud.reduce((n, x) => n + x.bytes_out, 0), refused: 0 } } : {}),
        });
      }
    }
    const name_of = new Map(plugins.map((p) => [p.id, p.name]));
    const cloud = config.cloud_url ? new URL(config.cloud_url).host : null;
    return {
      plugins: rows,
      paused: store.network_pauses(space).map((p) => ({ plugin: p.plugin, where: 'space' })),
      blocks,
      refused: requests
        .filter((r) => r.code !== null)
        .reverse()
        .slice(0, MAX_REFUSED)
        .map((r) => ({ plugin: r.plugin, name: name_of.get(r.plugin) ?? r.plugin, host: r.host || null, at: r.at, reason: r.code })),
      tovrin: cloud ? [{ host: cloud, why: 'Your account, sync and Tovrin private AI', when: 'while signed in', from: ['device', 'cloud'] }] : [],
      rules: RULES,
    };
  };

  router.add('GET', '/api/network', () => view());

  router.add('POST', '/api/network/block', async ({ req }) => {
    const body = await read_json(req);
    const host = host_text(body.host);
    const plugin = body.plugin === null || body.plugin === undefined ? '' : plugin_text(body.plugin);
    if (body.where !== 'space' && body.where !== 'device') throw new InputError('where must be "space" or "device"');
    if (typeof body.blocked !== 'boolean') throw new InputError('blocked must be true or false');
    store.set_network_block({ space: body.where === 'space' ? space_id() : '', host, plugin }, body.blocked);
    return view();
  });

  router.add('POST', '/api/network/pause', async ({ req }) => {
    const body = await read_json(req);
    const plugin = plugin_text(body.plugin);
    if (body.where !== 'space') throw new InputError('where must be "space"');
    if (typeof body.paused !== 'boolean') throw new InputError('paused must be true or false');
    store.set_network_pause({ space: space_id(), plugin }, body.paused);
    return view();
  });

  router.add('GET', '/api/activity', () => {
    const now = Date.now();
    const plugins = net_plugins();
    const name_of = new Map(plugins.map((p) => [p.id, p.name]));
    const rows = [];
    const contacted = new Set();
    for (const r of plugin_host.records.requests_since(0)) {
      const first = r.code === null && r.status !== null && !contacted.has(`${r.plugin} ${r.host}`);
      if (r.code === null && r.status !== null) contacted.add(`${r.plugin} ${r.host}`);
      if (r.at < now - 30 * DAY_MS) continue;
      let kind;
      let what;
      if (r.code !== null) [kind, what] = ['refused', `Tried ${r.host || 'a host'}`];
      else if (r.status === null) continue;
      else if (first) [kind, what] = ['first-contact', `First contact with ${r.host} (${r.method})`];
      else [kind, what] = ['sent', `${r.method} ${r.host}`];
      rows.push({ kind, plugin: r.plugin, name: name_of.get(r.plugin) ?? r.plugin, what, at: r.at, where: 'device', proof: 'recorded-here' });
    }
    for (const p of plugins) {
      for (const s of plugin_host.records.suggestions(p.id, 100)) {
        if (s.created_at < now - 30 * DAY_MS) continue;
        rows.push({ kind: 'suggested', plugin: p.id, name: p.name, what: `Suggested “${s.title}”`, at: s.created_at, where: 'device', proof: 'recorded-here' });
      }
    }
    const since = now - 30 * DAY_MS;
    const named = (plugin) => ({ plugin, name: name_of.get(plugin) ?? plugin });
    for (const c of plugin_host.records.ai_calls_since(since)) {
      const what = `${AI_CALLS[c.call] ?? c.call}${c.purpose ? `: ${c.purpose}` : ''}${c.answered ? '' : ` · not answered: ${c.reason ?? 'refused'}`}`;
      rows.push({ kind: 'ai', ...named(c.plugin), what, at: c.at, where: 'device', proof: 'recorded-here' });
    }
    const cloud = cloud_activity(store, space_id(), since);
    for (const x of cloud.sent) {
      rows.push({ kind: 'cloud-sent', ...named(x.plugin), what: `${x.method} ${x.host}`, at: x.at, where: 'cloud', proof: 'job-signed' });
    }
    for (const t of cloud.checked) {
      const how = t.check?.passed === false ? 'failed' : t.check?.verified ? 'verified' : 'passed, not verified';
      rows.push({ kind: 'checked', plugin: null, name: null, what: `Checked a container before its keys: ${t.label ?? 'container'}, ${how}`, at: t.at, where: 'cloud', proof: 'checked-here' });
    }
    const log = read_load_log();
    for (const e of log.entries) {
      if (e.at < since) continue;
      const who = e.id === '' ? { plugin: null, name: null } : named(e.id);
      rows.push({ kind: 'loaded', ...who, what: `Loaded code ${e.plugin.slice(0, 19)}… (entry ${e.seq})`, at: e.at, where: 'device', proof: 'load-log-here' });
    }
    rows.sort((a, b) => b.at - a.at);
    return {
      rows: rows.slice(0, MAX_ROWS),
      proof: PROOFS,
      loadLogBroken: log.broken,
      loadLogWhy: log.why,
      grants: plugins.map((p) => ({ plugin: p.id, name: p.name, fields: grant_fields(p) })),
    };
  });
}

// What a plugin's asks let it do, field by field.
function grant_fields({ asks, hosts }) {
  const fields = [];
  const read = asks.read;
  if (read && typeof read === 'object') {
    fields.push({ field: 'read', shown: read.all === true ? 'Every note' : read.none === true ? 'Nothing' : 'What it is given' });
  }
  if (Array.isArray(asks.writes) && asks.writes.length > 0) fields.push({ field: 'write', shown: asks.writes.join(', ') });
  if (asks.ai && typeof asks.ai === 'object') {
    fields.push({ field: 'ai', shown: Number.isInteger(asks.ai.callsPerDay) ? `${asks.ai.callsPerDay} calls a day` : 'Yes' });
  }
  if (asks.suggest && typeof asks.suggest === 'object') fields.push({ field: 'suggest', shown: `${asks.suggest.perDay ?? 'Some'} a day` });
  if (hosts.length > 0) fields.push({ field: 'net', shown: hosts.map((h) => h.host).join(', ') });
  const secrets = (Array.isArray(asks.secrets) ? asks.secrets : []).filter((s) => typeof s?.name === 'string');
  if (secrets.length > 0) fields.push({ field: 'secrets', shown: secrets.map((s) => `${s.name} (${s.host})`).join(', ') });
  if (asks.files === 'picked' || asks.files === 'attached') fields.push({ field: 'files', shown: asks.files === 'picked' ? 'Files you pick' : 'Files attached to its notes' });
  return fields;
}
