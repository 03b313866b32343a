// The install sheet: a plugin's declared asks in plain words, with the choices the person makes before it runs,
// and the check of the choices that come back as its grant. The page only shows this; what the grant allows is
// worked out here and in grant.mjs.
import { InputError } from '../store.mjs';
import { asks_of, enforced_grant, grant_growth, granted_hosts } from './grant.mjs';
import { host_name, key_secret, key_serves } from '../plugin_keys.mjs';
import { plugin_secret_id } from './services.mjs';

const LABEL_MAX = 80;

// A member of an object from a request or a record, only when it is the object's own (never one it inherits).
const own = (object, key) => (object && typeof object === 'object' && Object.hasOwn(object, key) ? object[key] : undefined);

// The sheet's items that hold a number or a reach, shown with it when only that grew.
const SCOPED = new Set(['read', 'files', 'ai', 'suggest']);

const KIND_WORDS = {
  shared: 'Works out facts from your notes',
  index: 'Keeps an index on this device',
  effect: 'Acts outside Tovrin',
  interactive: 'Runs when you ask',
};

// The person's own top-level notes that have text: the notes a plugin that reads picked notes may be given.
function pick_choices(db) {
  const rows = db
    .prepare(
      `WITH RECURSIVE tree(root, id) AS (
         SELECT id, id FROM blocks WHERE parent_id IS NULL AND deleted_at IS NULL AND made_by IS NULL AND trim(text) <> ''
         UNION ALL
         SELECT tree.root, b.id FROM blocks b JOIN tree ON b.parent_id = tree.id WHERE b.deleted_at IS NULL
       )
       SELECT r.id, r.text, COUNT(*) AS blocks, r.order_key FROM tree JOIN blocks r ON r.id = tree.root
       GROUP BY r.id ORDER BY r.order_key, r.id`,
    )
    .all();
  return rows.map((r) => {
    const first = r.text.split('\n')[0].trim();
    const label = first.length > LABEL_MAX ? `${first.slice(0, LABEL_MAX - 1)}…` : first;
    const detail = r.blocks === 1 ? '1 paragraph' : `${r.blocks} paragraphs`;
    return { id: r.id, label, detail, blocks: r.blocks };
  });
}

const space_blocks = (db) => db.prepare('SELECT COUNT(*) AS n FROM blocks WHERE deleted_at IS NULL').get().n;

function read_kind(read) {
  if (!read || typeof read !== 'object') return 'all';
  if (read.none === true) return 'none';
  if (typeof read.picked === 'string') return 'picked';
  if (typeof read.madeBy === 'string') return 'madeBy';
  if (read.where !== undefined) return 'where';
  return 'all';
}

/** What a plugin asks for, as the sheet's items (`kind`, `title`, `detail`, `warn`, `secret`). */
export function ask_items(plugin) {
  const { manifest, info } = plugin;
  const asks = asks_of(manifest, info);
  const items = [];
  const read = asks.read;
  const kind = read_kind(read);
  const reads = {
    all: ['Reads every note', read?.why ?? 'Everything you write in this space'],
    picked: ['Reads only a note you pick', read?.picked],
    madeBy: ['Reads only what one plugin made', `Paragraphs made by ${read?.madeBy}`],
    where: ['Reads the notes that match its query', ''],
    none: ['Reads no note', 'Its buttons act on the paragraph you tap'],
  }[kind];
  items.push({ kind: 'read', title: reads[0], detail: reads[1] ?? '', warn: false });
  const writes = Array.isArray(info?.attributes) ? info.attributes.length : 0;
  items.push({
    kind: 'write',
    title: 'Writes facts beside your words',
    detail: writes === 1 ? '1 kind of fact, never your words' : `${writes} kinds of facts, never your words`,
    warn: false,
  });
  const computations = Array.isArray(info?.computations) ? info.computations : [];
  if (computations.some((c) => Array.isArray(c?.blocks) && c.blocks.length > 0)) {
    items.push({ kind: 'blocks', title: 'Keeps paragraphs of its own', detail: 'Marked as its own', warn: false });
  }
  for (const entry of Array.isArray(asks.net) ? asks.net : []) {
    if (!entry || typeof entry.host !== 'string' || entry.host === '') continue;
    items.push({ kind: 'net', title: `Sends to ${entry.host}`, detail: typeof entry.why === 'string' ? entry.why : '', warn: false });
  }
  const dev = manifest?.dev ?? info?.dev;
  for (const host of Array.isArray(dev?.net) ? dev.net : []) {
    if (typeof host !== 'string' || host === '') continue;
    items.push({ kind: 'net', title: `Sends to ${host}`, detail: 'A development host, over http too', warn: true });
  }
  for (const s of secrets_asked(asks)) {
    items.push({ kind: 'secret', title: `${s.name} for ${s.host}`, detail: s.why, warn: false, secret: s.name });
  }
  if (asks.files === 'attached' || asks.files === 'picked') {
    const detail = asks.files === 'attached' ? 'Files attached to the notes it reads' : 'Only files you hand it';
    items.push({ kind: 'files', title: 'Reads files', detail, warn: false });
  }
  if (asks.ai && typeof asks.ai === 'object') {
    const n = Number(asks.ai.callsPerDay);
    items.push({ kind: 'ai', title: 'Uses the space\u2019s AI', detail: Number.isFinite(n) ? `${n} calls a day` : '', warn: false });
  }
  if (asks.suggest && typeof asks.suggest === 'object') {
    const places = Array.isArray(asks.suggest.places) ? asks.suggest.places.join(', ') : '';
    items.push({ kind: 'suggest', title: 'Posts suggestions', detail: `${asks.suggest.perDay ?? 0} a day · ${places}`, warn: false });
  }
  if (asks.cloud && typeof asks.cloud === 'object') {
    items.push({ kind: 'cloud', title: 'Runs in Tovrin Compute', detail: asks.cloud.why ?? '', warn: false });
  }
  if (asks.act && typeof asks.act === 'object') {
    const kinds = Array.isArray(asks.act.kinds) ? asks.act.kinds.join(', ') : '';
    items.push({ kind: 'act', title: `Acts for you (${kinds})`, detail: 'Tovrin can\u2019t grant this yet, so it is refused', warn: true });
  }
  if (manifest?.trust === 'full') {
    items.push({ kind: 'trust', title: 'Full access to this device', detail: 'It runs outside the sandbox', warn: true });
  }
  return items;
}

function secrets_asked(asks) {
  return (Array.isArray(asks.secrets) ? asks.secrets : [])
    .filter((s) => s && typeof s.name === 'string' && typeof s.host === 'string')
    .map((s) => ({ name: s.name, host: s.host, why: typeof s.why === 'string' ? s.why : '' }));
}

/** The install sheet of a plugin in the plugins folder. */
export function install_sheet(plugin, { db, broker, granted, can_run, keys = [], here = null, refused = null }) {
  const { manifest, info } = plugin;
  const asks = asks_of(manifest, info);
  const sends = granted_hosts(manifest, info).length > 0;
  const kind = read_kind(asks.read);
  const acts = Boolean(asks.act && typeof asks.act === 'object');
  let level = 'nothing-leaves';
  if (acts) level = 'acts';
  else if (sends && kind === 'all') level = 'reads-all-and-sends';
  else if (sends) level = 'sends-to-hosts';
  const trust = manifest?.trust === 'full' ? 'full' : 'sandbox';
  const name = manifest?.name ?? info?.name ?? plugin.id;
  const items = ask_items(plugin);

  const problems = [];
  if (!can_run) problems.push('Plugins can\u2019t run here: this notes server has no plugin runner set up.');
  if (refused) problems.push(refused);
  if (sends && kind === 'all') {
    problems.push('It reads every note and sends data out; a plugin that sends may read only the notes you pick.');
  }
  const warnings = [];
  if (trust === 'full') warnings.push('It asks for full access to this device, which a plugin from this folder can\u2019t have; it runs sandboxed.');

  // What a new version asks beyond the grant: measured on what the server would enforce when the grant says what it
  // enforced, else on the items' titles.
  let pending = null;
  if (granted && granted.sha256 !== plugin.folder.sha256) {
    const before = new Set(Array.isArray(granted.grant?.items) ? granted.grant.items : []);
    let more;
    if (granted.grant?.enforced) {
      const grown = new Set(grant_growth(granted.grant.enforced, enforced_grant(manifest, info, granted.grant)));
      more = items
        .filter((i) => grown.has(i.kind) && (!before.has(i.title) || SCOPED.has(i.kind)))
        .map((i) => (before.has(i.title) && i.detail ? `${i.title}: ${i.detail}` : i.title));
    } else {
      more = items.map((i) => i.title).filter((t) => !before.has(t));
    }
    pending = more.length > 0 ? more : ['a new version of its code'];
  }

  const sentence = {
    'nothing-leaves': 'It works on this computer, and nothing it reads leaves it.',
    'sends-to-hosts': `It sends what it needs to ${granted_hosts(manifest, info).join(', ')}.`,
    'reads-all-and-sends': 'It reads every note and sends data out.',
    acts: 'It asks to act for you outside Tovrin.',
  }[level];

  const pick = kind === 'picked' ? { question: asks.read.picked, choices: pick_choices(db) } : null;
  // Each secret: the person's keys that may go to its host, the one its grant uses (while it is still there), and
  // whether a value is kept: the key's, or a secret typed for this plugin before keys existed (this device only).
  const bound = granted?.grant?.keys ?? {};
  const secrets = secrets_asked(asks).map((s) => {
    const hostname = host_name(s.host);
    const usable = hostname === null ? [] : keys.filter((k) => key_serves(k, hostname));
    const key = usable.find((k) => k.id === own(bound, s.name)) ?? null;
    const device_only = broker?.get(`plugin:${plugin_secret_id(plugin.id, s.name)}`) !== undefined;
    return {
      name: s.name,
      host: s.host,
      set: key ? typeof broker?.get(key_secret(key.id)) === 'string' : device_only,
      key: key ? { id: key.id } : null,
      keys: usable.map((k) => ({ id: k.id, name: k.name, here: k.spaces.includes(here) })),
      state: !key && device_only ? 'device-only' : null,
    };
  });
  const computations = (Array.isArray(info?.computations) ? info.computations : [])
    .filter((c) => c && typeof c.id === 'string')
    .map((c) => {
      const kind_ = typeof c.kind === 'string' ? c.kind : 'shared';
      const on = Array.isArray(c.on) ? c.on.join(', ') : 'when you ask';
      const label = manifest?.computations?.find?.((m) => m?.id === c.id)?.label ?? c.label ?? c.id;
      return { id: c.id, label, words: KIND_WORDS[kind_] ?? kind_, detail: on, kind: kind_ };
    });
  const later = [];
  const optional = manifest?.optional ?? info?.optional;
  if (optional && typeof optional === 'object') {
    for (const item of ask_items({ ...plugin, manifest: { asks: optional }, info: {} })) {
      if (item.kind === 'read' || item.kind === 'write') continue;
      later.push({ title: item.title, detail: item.detail });
    }
  }
  return {
    name,
    id: plugin.id,
    version: manifest?.version ?? info?.version ?? null,
    author: manifest?.author ?? info?.author ?? null,
    level,
    trust,
    granted: Boolean(granted),
    pending,
    problems,
    warnings,
    sentence,
    pick,
    sends,
    spaceBlocks: space_blocks(db),
    secrets,
    items,
    adds: [],
    origin: `Your plugins folder: ${plugin.folder.dir}`,
    computations,
    sendsFrom: null,
    agent: manifest?.agent === true || info?.agent === true,
    later,
  };
}

/**
 * Checks the person's choices against the sheet they answered: a picked note must be one the sheet offered, every
 * secret must have a value (kept already, typed, or a key), and a key must be one of the person's keys for it.
 * Gives the choices the grant keeps (never a secret's value).
 */
export function checked_grant(sheet, body) {
  if (sheet.problems.length > 0) throw new InputError(sheet.problems.join(' '), 409);
  const choices = { agent: body.agent === true && sheet.agent, items: sheet.items.map((i) => i.title) };
  if (sheet.pick) {
    if (typeof body.scope !== 'string') throw new InputError(`pick the note it may read: ${sheet.pick.question}`);
    if (!sheet.pick.choices.some((c) => c.id === body.scope)) throw new InputError('scope must be one of the notes the sheet offers');
    choices.scope = body.scope;
  } else if (body.scope !== undefined) {
    throw new InputError(`${sheet.name} reads no picked note`);
  }
  if (body.effectsOn !== undefined) throw new InputError(`${sheet.name} sends nothing from another computer`);
  const typed = body.secrets && typeof body.secrets === 'object' ? body.secrets : {};
  if (body.keys !== undefined && (body.keys === null || typeof body.keys !== 'object' || Array.isArray(body.keys))) {
    throw new InputError('keys must be an object');
  }
  const keys = body.keys ?? {};
  const asked = new Map(sheet.secrets.map((s) => [s.name, s]));
  for (const [name, id] of Object.entries(keys)) {
    const secret = asked.get(name);
    if (!secret) throw new InputError(`${sheet.name} asks for no secret ${name.slice(0, 80)}`);
    if (!secret.keys.some((k) => k.id === id)) throw new InputError(`there is no key ${String(id).slice(0, 80)} for ${name}`);
  }
  // The key each secret uses: the one chosen now, else (with nothing typed) the one it used before. A typed value
  // becomes a key of its own, added by the caller.
  const bound = [];
  for (const secret of sheet.secrets) {
    const chosen = own(keys, secret.name);
    const typed_value = own(typed, secret.name);
    if (!secret.set && typed_value === undefined && chosen === undefined) {
      throw new InputError(`${secret.name} for ${secret.host} needs a value`);
    }
    const key = chosen ?? (typed_value === undefined ? secret.key?.id : undefined);
    if (key !== undefined) bound.push([secret.name, key]);
  }
  // Own members whatever the names (a secret may be named like a member every object has).
  choices.keys = Object.fromEntries(bound);
  return choices;
}
