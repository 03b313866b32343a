// From what a plugin asks for and what the person approved to the interfaces its runner lets it call.
// The page never works this out: the server alone turns a grant into what is enforced.

/** The asks that count: the manifest file's win over the ones in the plugin's code; without either it reads every note and sends nothing. */
export function asks_of(manifest, info) {
  const asks = manifest?.asks ?? info?.asks;
  if (asks && typeof asks === 'object' && !Array.isArray(asks)) return asks;
  return { read: { all: true }, net: [] };
}

/** The hosts the plugin may reach: those of `asks.net` (and of `dev.net`, which only a local plugin has). */
export function granted_hosts(manifest, info) {
  const asks = asks_of(manifest, info);
  const hosts = new Set();
  for (const entry of Array.isArray(asks.net) ? asks.net : []) {
    if (entry && typeof entry.host === 'string' && entry.host !== '') hosts.add(entry.host.toLowerCase());
  }
  const dev = manifest?.dev ?? info?.dev;
  for (const host of Array.isArray(dev?.net) ? dev.net : []) {
    if (typeof host === 'string' && host !== '') hosts.add(host.toLowerCase());
  }
  return [...hosts].sort();
}

/**
 * The interface names of the runner's init message for an approved grant:
 * - `store`, `writes` and `steps` always: its own store, its own facts and paragraphs (each checked again when
 *   it writes) and its memoized steps;
 * - `notes` unless it asks to read nothing;
 * - `net` when it names a host; `files` when it asks for files; `ai` and `suggest` when it asks for them;
 * - `conversation` when it takes questions from the editor (a mention entry);
 * - `propose` only when it can hold the agent slot and the person gave it;
 * - never `act`, which no grant gives yet.
 */
export function grant_interfaces(manifest, info, grant) {
  const asks = asks_of(manifest, info);
  const names = new Set(['store', 'writes', 'steps']);
  if (!(asks.read && typeof asks.read === 'object' && asks.read.none === true)) names.add('notes');
  if (granted_hosts(manifest, info).length > 0) names.add('net');
  if (asks.files === 'picked' || asks.files === 'attached') names.add('files');
  if (asks.ai && typeof asks.ai === 'object') names.add('ai');
  if (asks.suggest && typeof asks.suggest === 'object') names.add('suggest');
  if (manifest?.contributes?.mention && typeof manifest.contributes.mention === 'object') names.add('conversation');
  if ((manifest?.agent === true || info?.agent === true) && grant?.agent === true) names.add('propose');
  return [...names].sort();
}

// How far a plugin may read, as a scope: its kind and what names it (the picked note itself is the grant's `scope`).
function read_scope(read) {
  if (!read || typeof read !== 'object') return { kind: 'all', of: null };
  if (read.none === true) return { kind: 'none', of: null };
  if (typeof read.picked === 'string') return { kind: 'picked', of: null };
  if (typeof read.madeBy === 'string') return { kind: 'madeBy', of: read.madeBy };
  if (read.where !== undefined) return { kind: 'where', of: JSON.stringify(read.where) };
  return { kind: 'all', of: null };
}

// "picked": only files the person hands it; "attached": every file attached to the notes it reads.
const FILES_REACH = { none: 0, picked: 1, attached: 2 };

// A daily count as the server caps it: a number the plugin names, or no cap at all.
const per_day = (n) => (typeof n === 'number' && Number.isFinite(n) && n >= 0 ? n : Infinity);

const texts = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);

/**
 * What the server enforces for a plugin as it is declared, under the person's choices (`grant`): the runner's
 * interfaces, how far it reads, which files, the hosts it sends to and the secrets filled in for them, its daily AI
 * calls and suggestions, where it keeps paragraphs of its own, and whether it runs unsandboxed, in Tovrin Compute or
 * acts for the person. A plain JSON value, kept with a grant.
 */
export function enforced_grant(manifest, info, grant) {
  const asks = asks_of(manifest, info);
  const files = asks.files === 'picked' || asks.files === 'attached' ? asks.files : 'none';
  const ai = asks.ai && typeof asks.ai === 'object' ? per_day(asks.ai.callsPerDay) : null;
  const suggest = asks.suggest && typeof asks.suggest === 'object'
    ? {
        // As the server caps it: a whole number, else none at all.
        perDay: Number.isSafeInteger(asks.suggest.perDay) && asks.suggest.perDay >= 0 ? asks.suggest.perDay : 0,
        places: (Array.isArray(asks.suggest.places) ? texts(asks.suggest.places) : ['margin']).sort(),
      }
    : null;
  const blocks = new Set();
  for (const c of Array.isArray(info?.computations) ? info.computations : []) for (const b of texts(c?.blocks)) blocks.add(b);
  const runs = manifest?.runs ?? info?.runs;
  const secrets = (Array.isArray(asks.secrets) ? asks.secrets : [])
    .filter((s) => s && typeof s.name === 'string')
    .map((s) => `${s.name} ${String(s.host ?? '').toLowerCase()} ${String(s.header ?? '')}`);
  return {
    interfaces: grant_interfaces(manifest, info, grant),
    read: read_scope(asks.read),
    files,
    hosts: granted_hosts(manifest, info),
    secrets: [...new Set(secrets)].sort(),
    // JSON has no infinity: no cap is null.
    ai: ai === null ? null : { callsPerDay: ai === Infinity ? null : ai },
    suggest,
    blocks: [...blocks].sort(),
    trust: manifest?.trust === 'full' ? 'full' : 'sandbox',
    cloud: (Array.isArray(runs) && runs.includes('compute')) || Boolean(asks.cloud && typeof asks.cloud === 'object'),
    act: asks.act && typeof asks.act === 'object' ? texts(asks.act.kinds).sort() : null,
  };
}

/**
 * In which ways `after` lets a plugin do more than `before` (both from enforced_grant): the kinds of the sheet's
 * items that grew ("read", "files", "net", "secret", "ai", "suggest", "blocks", "trust", "cloud", "act"), plus
 * "interfaces" when the runner would let it call an interface it could not. Empty when it gets nothing more.
 */
export function grant_growth(before, after) {
  // A kept value that isn't one (written by something older) can't show that nothing grew.
  if (!before || typeof before !== 'object' || !Array.isArray(before.interfaces) || !before.read) return ['interfaces'];
  const grown = new Set();
  const beyond = (a, b) => a.some((x) => !b.includes(x));
  const cap = (n) => (n === null || n === undefined ? Infinity : n);
  if (beyond(after.interfaces, before.interfaces)) grown.add('interfaces');
  const reads_within = after.read.kind === 'none' || before.read.kind === 'all' || (after.read.kind === before.read.kind && after.read.of === before.read.of);
  if (!reads_within) grown.add('read');
  if (FILES_REACH[after.files] > FILES_REACH[before.files]) grown.add('files');
  if (beyond(after.hosts, before.hosts)) grown.add('net');
  if (beyond(after.secrets, before.secrets)) grown.add('secret');
  if (after.ai && (!before.ai || cap(after.ai.callsPerDay) > cap(before.ai.callsPerDay))) grown.add('ai');
  if (after.suggest && (!before.suggest || after.suggest.perDay > before.suggest.perDay || beyond(after.suggest.places, before.suggest.places))) {
    grown.add('suggest');
  }
  if (beyond(after.blocks, before.blocks)) grown.add('blocks');
  if (after.trust === 'full' && before.trust !== 'full') grown.add('trust');
  if (after.cloud && !before.cloud) grown.add('cloud');
  if (after.act && (!before.act || beyond(after.act, before.act))) grown.add('act');
  return [...grown];
}
