// The answers to a plugin's host calls. The runner has already refused what the plugin's grant does not cover;
// what is checked here is what the runner cannot know: which notes it may read, which attributes it may write,
// whether a write is inside `ctx.write` for a key whose inputs are unchanged, the store's sizes.
import crypto from 'node:crypto';

const CAPABILITIES = { write: 'write', decide: 'decide', embed: 'embed', transcribe: 'transcribe', see: 'see', findPersonal: 'find-personal' };
const NO_AI = 'This notes server runs no AI models.';
// The plugin's own store: at most this much a key and in all.
const STORE_VALUE_LIMIT = 100 * 1024;
const STORE_TOTAL_LIMIT = 10 * 1024 * 1024;
const VALUES_LIMIT = 1000;

export class HostCallRefused extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

const refuse = (kind, message) => {
  throw new HostCallRefused(kind, message);
};

const text_arg = (args, i) => (typeof args[i] === 'string' ? args[i] : '');
const int_arg = (args, i, fallback) => (Number.isSafeInteger(args[i]) && args[i] >= 0 ? args[i] : fallback);

export class HostServices {
  constructor({ store, files, broker, records, facts, log }) {
    this.store = store;
    this.files = files;
    this.broker = broker;
    this.records = records;
    this.facts = facts;
    this.log = log;
    this.calls = {
      'notes.block': (s, a) => this.#block(s, text_arg(a, 0)),
      'notes.children': (s, a) => this.#children(s, text_arg(a, 0)),
      'notes.blockIds': (s, a) => this.#block_ids(s, int_arg(a, 0, 1)),
      'notes.ownBlockIds': (s) => this.#live_blocks().filter((b) => b.made_by === s.id).map((b) => b.id),
      'notes.facts': (s, a) => this.facts.facts(text_arg(a, 0), typeof a[1] === 'string' ? a[1] : null).map(public_fact),
      'notes.factsPointingAt': (s, a) => this.facts.pointing_at(text_arg(a, 0)).map(public_fact),
      'notes.values': (s, a) => this.facts.values(text_arg(a, 0), Math.min(int_arg(a, 1, 100), VALUES_LIMIT)),
      'notes.entityId': (s, a) => entity_id(text_arg(a, 0), text_arg(a, 1), text_arg(a, 2)),
      'notes.isUserOrigin': (s, a) => a[0] === 'user',
      // The stand-in reads no dates out of text.
      'notes.dueMention': () => null,
      'notes.depend': () => null,
      'store.get': (s, a) => this.records.kv_get(s.id, text_arg(a, 0)),
      'store.set': (s, a) => this.#store_set(s, text_arg(a, 0), a[1] ?? null),
      'store.delete': (s, a) => this.records.kv_set(s.id, text_arg(a, 0), null) ?? null,
      'store.keys': (s, a) => this.records.kv_keys(s.id, text_arg(a, 0)),
      'writes.begin': (s, a) => this.#write_begin(s, text_arg(a, 0)),
      'writes.end': (s) => this.#write_end(s),
      'writes.setValue': (s, a) => this.#set_value(s, a),
      'writes.setValues': (s, a) => this.#set_values(s, a),
      'writes.ensureEntity': (s, a) => this.#ensure_entity(s, a),
      'ai.available': () => no_ai_available(),
    };
  }

  /** Answers one host call with `{ ok }` or `{ error: { kind, message } }`. */
  async answer(supervisor, call, args) {
    const handler = this.calls[call];
    try {
      if (handler) return { ok: (await handler(supervisor, args)) ?? null };
      const iface = call.split('.')[0];
      if (iface === 'ai') refuse('unavailable', NO_AI);
      if (iface === 'act') refuse('not-allowed', "acting for the person isn't something a plugin can be given yet");
      refuse('unavailable', `${call} isn't answered by this notes server`);
    } catch (err) {
      if (err instanceof HostCallRefused) return { error: { kind: err.kind, message: err.message } };
      this.log(`plugin ${supervisor.id}: ${call} failed: ${err?.stack ?? err}`);
      return { error: { kind: 'failed', message: `${call} failed` } };
    }
  }

  // Notes ------------------------------------------------------------------------
  #live_blocks() {
    return JSON.parse(this.store.since_json(0)).blocks ?? [];
  }

  // What the plugin may read: every note, or (asks.read.picked) only the note the person picked and what is
  // under it, or (asks.read.madeBy) only the blocks one plugin made; nothing when it asks to read nothing.
  #may_read(supervisor, row) {
    const read = supervisor.plugin.read;
    if (!read || read.all) return true;
    if (read.none) return false;
    if (read.madeBy) return row.made_by === read.madeBy;
    if (read.picked) {
      const scope = supervisor.plugin.grant?.scope;
      for (let id = row.id, hops = 0; id && hops < 10_000; hops += 1) {
        if (id === scope) return true;
        id = this.store.q.block.get(id)?.parent_id ?? null;
      }
      return false;
    }
    return false;
  }

  #block(supervisor, id) {
    const row = this.store.q.block.get(id);
    if (!row || row.deleted_at !== null || !this.#may_read(supervisor, row)) return null;
    return {
      id: row.id,
      text: row.text,
      parent_id: row.parent_id,
      created_at: row.created_at,
      updated_at: row.updated_at,
      author: row.made_by ?? 'user',
      madeBy: row.made_by,
    };
  }

  #children(supervisor, id) {
    return this.store.q.live_children
      .all(id)
      .map((c) => this.store.q.block.get(c.id))
      .filter((b) => this.#may_read(supervisor, b))
      .sort((a, b) => (a.order_key < b.order_key ? -1 : a.order_key > b.order_key ? 1 : 0))
      .map((b) => b.id);
  }

  #block_ids(supervisor, min_length) {
    return this.#live_blocks()
      .filter((b) => b.text.trim().length >= min_length && this.#may_read(supervisor, b))
      .map((b) => b.id);
  }

  // Its store ----------------------------------------------------------------------
  #store_set(supervisor, key, value) {
    if (value === null) {
      this.records.kv_set(supervisor.id, key, null);
      return null;
    }
    const size = Buffer.byteLength(JSON.stringify(value));
    if (size > STORE_VALUE_LIMIT) refuse('budget-reached', `store.set: ${key} would hold ${size} bytes; a key holds at most ${STORE_VALUE_LIMIT}`);
    const old = this.records.kv_get(supervisor.id, key);
    const old_size = old === null ? 0 : Buffer.byteLength(key) + Buffer.byteLength(JSON.stringify(old));
    const total = this.records.kv_size(supervisor.id).bytes - old_size + Buffer.byteLength(key) + size;
    if (total > STORE_TOTAL_LIMIT) refuse('budget-reached', `store.set: its store would hold ${total} bytes; it holds at most ${STORE_TOTAL_LIMIT}`);
    this.records.kv_set(supervisor.id, key, value);
    return null;
  }

  // Writes ---------------------------------------------------------------------------
  // `ctx.write(key, fn)` opens a bracket with writes.begin; it writes only when the key is one of this run's and
  // its inputs are what the run loaded. A key that changed meanwhile is queued to run again.
  #write_begin(supervisor, key) {
    const writing = supervisor.writing;
    if (!writing || !writing.keys.has(key)) return false;
    if (!supervisor.key_unchanged(key)) {
      supervisor.queue(writing.computation, [key]);
      return false;
    }
    writing.open = key;
    return true;
  }

  #write_end(supervisor) {
    if (supervisor.writing) supervisor.writing.open = null;
    return null;
  }

  #open_write(supervisor, call) {
    const writing = supervisor.writing;
    if (!writing || writing.open === null) refuse('not-allowed', `${call}: it writes only inside ctx.write(key, …)`);
    return writing;
  }

  // Its own namespace, and the attributes outside it that it declares in `writes`.
  #check_attribute(supervisor, call, attribute) {
    const info = supervisor.plugin.info ?? {};
    const namespace = typeof info.namespace === 'string' && info.namespace !== '' ? info.namespace : supervisor.id;
    const declared = Array.isArray(info.writes) ? info.writes : [];
    if (attribute.startsWith(`${namespace}/`) || declared.includes(attribute)) return;
    refuse('not-allowed', `${call}: ${attribute} is outside its namespace ${namespace} and not among the attributes it writes`);
  }

  #source(supervisor, computation) {
    const def = supervisor.computations.find((c) => c.id === computation);
    return `computation:${computation}@${def?.version ?? 0}`;
  }

  #set_value(supervisor, args) {
    const writing = this.#open_write(supervisor, 'writes.setValue');
    const [entity, attribute, value] = [text_arg(args, 0), text_arg(args, 1), args[2] ?? null];
    this.#check_attribute(supervisor, 'writes.setValue', attribute);
    const options = args[3] && typeof args[3] === 'object' ? args[3] : {};
    const id = this.facts.set(entity, attribute, value, {
      source: this.#source(supervisor, writing.computation),
      confidence: typeof options.confidence === 'number' ? options.confidence : null,
      anchor: options.anchor && typeof options.anchor === 'object' ? options.anchor : null,
      inputs: options.inputs ?? null,
    });
    writing.wrote = true;
    return id;
  }

  #set_values(supervisor, args) {
    const writing = this.#open_write(supervisor, 'writes.setValues');
    const [entity, attribute] = [text_arg(args, 0), text_arg(args, 1)];
    this.#check_attribute(supervisor, 'writes.setValues', attribute);
    const source = this.#source(supervisor, writing.computation);
    this.facts.clear(entity, attribute, source);
    const ids = [];
    for (const v of Array.isArray(args[2]) ? args[2] : []) {
      if (!v || typeof v !== 'object' || v.value === null || v.value === undefined) continue;
      ids.push(
        this.facts.set(entity, attribute, v.value, {
          source,
          confidence: typeof v.confidence === 'number' ? v.confidence : null,
          anchor: v.anchor && typeof v.anchor === 'object' ? v.anchor : null,
          many: true,
        }),
      );
    }
    writing.wrote = true;
    return ids;
  }

  #ensure_entity(supervisor, args) {
    const writing = this.#open_write(supervisor, 'writes.ensureEntity');
    const [id, kind, label] = [text_arg(args, 0), text_arg(args, 1), text_arg(args, 2)];
    const def = supervisor.computations.find((c) => c.id === writing.computation);
    const creates = Array.isArray(def?.creates) ? def.creates : [];
    if (!creates.includes(kind)) refuse('not-allowed', `writes.ensureEntity: ${writing.computation} doesn't declare that it creates ${kind}`);
    const made = this.facts.ensure_entity(id, kind, label);
    if (made) writing.wrote = true;
    return made;
  }
}

function public_fact(f) {
  return {
    id: f.id,
    entity: f.entity,
    attribute: f.attribute,
    value: f.value,
    ref: f.ref,
    source: f.source,
    confidence: f.confidence,
    anchor: f.anchor,
    createdAt: f.createdAt,
  };
}

export function entity_id(scope, kind, key) {
  return `e_${crypto.createHash('sha256').update(`${scope}\u0000${kind}\u0000${key}`).digest('hex').slice(0, 32)}`;
}

// What `ai.available` answers when no model serves the space: no capability, each saying why.
function no_ai_available() {
  const why = {};
  for (const key of Object.keys(CAPABILITIES)) why[key] = { code: 'no-ai', reason: NO_AI };
  return { claude: false, decider: null, why };
}
