// The answers to a plugin's host calls. The runner has already refused what the plugin's grant does not cover;
// what is checked here is what the runner cannot know: which notes it may read and write (in the space it runs in:
// every call reads and writes that space's store, whichever space is open), which attributes it may write,
// whether a write is inside `ctx.write` for a key whose inputs are unchanged, the sizes of what it keeps.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import { batch_open, edits_settled } from '../edits_gate.mjs';
import { ID_RE, InputError, new_id } from '../store.mjs';
import { TEXT_LIMIT, attribute_map, checked_value } from '../schema.mjs';
import { key_list, key_secret, key_serves, sign_request } from '../plugin_keys.mjs';
import { granted_hosts } from './grant.mjs';
import { FACTS_PER_NOTE_CHARS, FACTS_PER_SPACE_CHARS, fact_chars, next_turn, writer_of } from './facts.mjs';
import { key_after } from './order.mjs';

const CAPABILITIES = { write: 'write', decide: 'decide', embed: 'embed', transcribe: 'transcribe', see: 'see', findPersonal: 'find-personal' };
const NO_AI = 'This notes server runs no AI models.';
// The plugin's own store: at most this much a key and in all.
const STORE_VALUE_LIMIT = 100 * 1024;
const STORE_TOTAL_LIMIT = 10 * 1024 * 1024;
const VALUES_LIMIT = 1000;
// What an attribute of each value type takes, as its errors say when a plugin wrote something else.
const TAKES = {
  text: 'non-empty text',
  number: 'a number',
  date: 'a day of the calendar (YYYY-MM-DD)',
  bool: 'true or false',
  enum: 'one of its options',
  ref: 'a note or thing it may read',
  json: 'a JSON value',
};
// A file is read in pieces of at most this much; a response body is cut at this much.
const READ_PIECE = 4 * 1024 * 1024;
const FETCH_BODY_LIMIT = 16 * 1024 * 1024;
const FETCH_TIMEOUT_MS = 30_000;
const READ_METHODS = new Set(['GET', 'HEAD']);
const DAY_MS = 24 * 60 * 60 * 1000;
// Step results kept for reuse, across all plugins; the oldest go first.
const KEEP_STEPS = 20_000;

// Waits for `wait()` without counting it as the plugin's time, as waiting on the outside world is not.
async function outside(supervisor, wait) {
  const started = Date.now();
  await wait();
  supervisor.outside_ms = (supervisor.outside_ms ?? 0) + Date.now() - started;
}

// Waits for a batch of edits being applied (see edits_gate.mjs) before a write.
async function settled(supervisor) {
  if (batch_open()) await outside(supervisor, edits_settled);
}

// Between two slices of a plugin's writes (see next_turn).
const pause = (supervisor) => outside(supervisor, next_turn);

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
  /**
   * `store` is the device's view (its settings and keys); the notes a call reads and writes are those of the
   * calling plugin's space: `supervisor.store` and `supervisor.facts`, with `supervisor.space` its id.
   */
  constructor({ store, files, broker, records, log, announce_blocks, addressed_to, attributes = () => attribute_map([]) }) {
    this.announce_blocks = announce_blocks;
    // The known attributes by ident (the system's own and the listed plugins'): a value written to one must fit it.
    this.attributes = attributes;
    this.addressed_to = addressed_to;
    this.store = store;
    this.files = files;
    this.broker = broker;
    this.records = records;
    this.log = log;
    // The person's network blocks and pauses (`refusal(plugin, host)`), set by the network area.
    this.network = null;
    this.steps = new Map();
    this.calls = {
      'notes.block': (s, a) => this.#block(s, text_arg(a, 0)),
      'notes.children': (s, a) => this.#children(s, text_arg(a, 0)),
      'notes.blockIds': (s, a) => this.#block_ids(s, int_arg(a, 0, 1)),
      'notes.ownBlockIds': (s) => this.#live_blocks(s).filter((b) => b.made_by === s.id).map((b) => b.id),
      'notes.facts': (s, a) => this.#facts(s, text_arg(a, 0), typeof a[1] === 'string' ? a[1] : null),
      'notes.factsPointingAt': (s, a) => this.#facts_pointing_at(s, text_arg(a, 0)),
      'notes.values': (s, a) => this.#values(s, text_arg(a, 0), Math.min(int_arg(a, 1, 100), VALUES_LIMIT)),
      'notes.entityId': (s, a) => entity_id(text_arg(a, 0), text_arg(a, 1), text_arg(a, 2)),
      'notes.isUserOrigin': (s, a) => a[0] === 'user',
      // The stand-in reads no dates out of text.
      'notes.dueMention': () => null,
      // A change of a note it may not read reaches it no more than the note itself.
      'notes.depend': (s, a) => (this.#readable(s, text_arg(a, 0)) ? s.depend(text_arg(a, 0)) : null),
      'store.get': (s, a) => this.records.kv_get(s.id, text_arg(a, 0), s.space),
      'store.set': (s, a) => this.#store_set(s, text_arg(a, 0), a[1] ?? null),
      'store.delete': (s, a) => this.records.kv_set(s.id, text_arg(a, 0), null, s.space) ?? null,
      'store.keys': (s, a) => this.records.kv_keys(s.id, text_arg(a, 0), s.space),
      'writes.begin': (s, a) => this.#write_begin(s, text_arg(a, 0)),
      'writes.end': (s) => this.#write_end(s),
      'writes.setValue': (s, a) => this.#set_value(s, a),
      'writes.setValues': (s, a) => this.#set_values(s, a),
      'writes.ensureEntity': (s, a) => this.#ensure_entity(s, a),
      'writes.writeOwnBlock': (s, a) => this.#write_own_block(s, text_arg(a, 0), text_arg(a, 1), text_arg(a, 2)),
      'writes.removeOwnBlock': (s, a) => this.#remove_own_block(s, text_arg(a, 0), text_arg(a, 1)),
      'ai.available': () => no_ai_available(),
      'conversation.thread': (s, a) => this.#thread(s, text_arg(a, 0), a[1] === true, Number.isSafeInteger(a[2]) && a[2] >= 0 ? a[2] : null),
      // A paragraph is addressed to a plugin while a mention of it there is open; nothing else routes paragraphs.
      'conversation.addressedTo': (s, a) => this.addressed_to?.(s.id, text_arg(a, 0)) ?? null,
      'conversation.streamStart': (s, a) => this.#stream_start(s, text_arg(a, 0), text_arg(a, 1)),
      'conversation.streamAppend': (s, a) => this.#stream_append(s, a[0], text_arg(a, 1)),
      'conversation.streamDone': (s, a) => this.#stream_done(s, a[0]),
      'conversation.streamCancel': (s, a) => this.#stream_cancel(s, a[0]),
      'suggest.post': (s, a) => this.#suggest(s, a[0] && typeof a[0] === 'object' ? a[0] : {}),
      'steps.begin': (s, a) => this.#step_begin(s, text_arg(a, 0)),
      'steps.finish': (s, a) => this.#step_finish(s, text_arg(a, 0), a[1] ?? null),
      'steps.beginEach': (s, a) => this.#step_begin_each(s, text_arg(a, 0), Array.isArray(a[1]) ? a[1].filter((k) => typeof k === 'string') : []),
      'steps.finishEach': (s, a) => this.#step_finish_each(s, text_arg(a, 0), Array.isArray(a[1]) ? a[1] : []),
      'steps.abort': () => null,
      'net.fetch': (s, a) => this.#fetch(s, a[0] && typeof a[0] === 'object' ? a[0] : {}),
      'files.granted': (s) => this.#granted_files(s).map(public_file),
      'files.read': (s, a) => this.#read_file(s, text_arg(a, 0), int_arg(a, 1, 0), int_arg(a, 2, 0)),
    };
  }

  /** Answers one host call with `{ ok }` or `{ error: { kind, message } }`. */
  async answer(supervisor, call, args) {
    const handler = this.calls[call];
    try {
      // The values a write bracket set are written before anything else is answered: whatever it asks next sees them.
      // Any call but one that only holds a value may write: it waits first for a batch of edits being applied.
      if (call !== 'writes.setValue') {
        await settled(supervisor);
        await this.write_held(supervisor);
      }
      if (handler) return { ok: (await handler(supervisor, args)) ?? null };
      const iface = call.split('.')[0];
      if (iface === 'ai') {
        // Kept for the activity page: which call and what for, never what it was given to read.
        const purpose = typeof args?.[0]?.purpose === 'string' ? args[0].purpose.slice(0, 200) : null;
        this.records.add_ai_call({ plugin: supervisor.id, call, purpose, answered: false, reason: NO_AI });
        refuse('unavailable', NO_AI);
      }
      if (iface === 'act') refuse('not-allowed', "acting for the person isn't something a plugin can be given yet");
      refuse('unavailable', `${call} isn't answered by this notes server`);
    } catch (err) {
      if (err instanceof HostCallRefused) return { error: { kind: err.kind, message: err.message } };
      this.log(`plugin ${supervisor.id}: ${call} failed: ${err?.stack ?? err}`);
      return { error: { kind: 'failed', message: `${call} failed` } };
    }
  }

  // Notes ------------------------------------------------------------------------
  #live_blocks(supervisor) {
    return JSON.parse(supervisor.store.since_json(0)).blocks ?? [];
  }

  // What the plugin may read: every note, or (asks.read.picked) only the note the person picked and what is
  // under it, or (asks.read.madeBy) only the blocks one plugin made; besides, the shared places it is a member of;
  // nothing when it asks to read nothing. Worked out once per question, then asked of each block.
  #reach(supervisor) {
    const read = supervisor.plugin.read;
    if (!read || read.all) return { all: true };
    if (read.none) return { none: true };
    // The note the person picked, and the shared places the plugin works in, with all that is under them.
    const roots = new Set(this.records.places_of(supervisor.id));
    if (read.picked && supervisor.plugin.grant?.scope) roots.add(supervisor.plugin.grant.scope);
    return { made_by: typeof read.madeBy === 'string' ? read.madeBy : null, roots };
  }

  /** Whether the plugin may read each block id (deleted ones included) that the function it gives is asked. */
  reader(supervisor) {
    const reach = this.#reach(supervisor);
    return (id) => {
      const row = supervisor.store.q.block.get(id);
      return row !== undefined && this.#may_read(supervisor, row, reach);
    };
  }

  #may_read(supervisor, row, reach = this.#reach(supervisor)) {
    if (reach.all) return true;
    if (reach.none) return false;
    if (reach.made_by !== null && row.made_by === reach.made_by) return true;
    for (let id = row.id, hops = 0; id && hops < 10_000; hops += 1) {
      if (reach.roots.has(id)) return true;
      id = supervisor.store.q.block.get(id)?.parent_id ?? null;
    }
    return false;
  }

  // Whether an id is a live note or thing of its space that it may read. A thing (not a block) is readable by a
  // plugin that reads every note, and otherwise only when the plugin made it. Anything else, a made-up id or one
  // of another space included, is answered as missing.
  #readable(supervisor, id, reach = this.#reach(supervisor)) {
    const row = supervisor.store.q.block.get(id);
    if (row) return row.deleted_at === null && this.#may_read(supervisor, row, reach);
    if (supervisor.store.fact_subject(id) !== 'entity') return false;
    if (reach.all) return true;
    return !reach.none && this.records.made_entity(supervisor.space, supervisor.id, id);
  }

  // Facts as a plugin reads them: only on notes and things it may read (their anchors quote them).
  #facts(supervisor, entity, attribute) {
    if (!this.#readable(supervisor, entity)) return [];
    return supervisor.facts.facts(entity, attribute).map(public_fact);
  }

  #facts_pointing_at(supervisor, entity) {
    const reach = this.#reach(supervisor);
    if (!this.#readable(supervisor, entity, reach)) return [];
    return supervisor.facts
      .pointing_at(entity)
      .filter((f) => this.#readable(supervisor, f.entity, reach))
      .map(public_fact);
  }

  #values(supervisor, attribute, limit) {
    const reach = this.#reach(supervisor);
    const out = [];
    const facts = supervisor.store.facts_with_attribute(attribute);
    for (let i = facts.length - 1; i >= 0 && out.length < limit; i -= 1) {
      if (this.#readable(supervisor, facts[i].entity, reach)) out.push(facts[i].value);
    }
    return out;
  }

  #block(supervisor, id) {
    const row = supervisor.store.q.block.get(id);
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
    const reach = this.#reach(supervisor);
    if (!this.#readable(supervisor, id, reach)) return [];
    return supervisor.store.q.live_children
      .all(id)
      .map((c) => supervisor.store.q.block.get(c.id))
      .filter((b) => this.#may_read(supervisor, b, reach))
      .sort((a, b) => (a.order_key < b.order_key ? -1 : a.order_key > b.order_key ? 1 : 0))
      .map((b) => b.id);
  }

  #block_ids(supervisor, min_length) {
    const reach = this.#reach(supervisor);
    return this.#live_blocks(supervisor)
      .filter((b) => b.text.trim().length >= min_length && this.#may_read(supervisor, b, reach))
      .map((b) => b.id);
  }

  // Its own blocks ------------------------------------------------------------------
  // One block per slot under a block it may read, made by it (kept as its after the person edits it), by a
  // computation that declares `blocks: ["under"]`; written inside a write bracket, or streamed.
  #own_block_target(supervisor, call, slot, under) {
    const computation = supervisor.writing?.computation;
    const def = supervisor.computations.find((c) => c.id === computation);
    if (!(Array.isArray(def?.blocks) && def.blocks.includes('under'))) {
      refuse('not-allowed', `${call}: ${computation ?? 'this call'} doesn't declare blocks: ["under"]`);
    }
    if (slot === '' || slot.length > 200) refuse('failed', `${call}: the slot must be 1 to 200 characters`);
    const parent = supervisor.store.q.block.get(under);
    if (!parent || parent.deleted_at !== null || !this.#may_read(supervisor, parent)) {
      refuse('failed', `${call}: no block ${under.slice(0, 80)} that it may write under`);
    }
  }

  // Writes the slot's block (made when it has none) and answers its id.
  #put_own_block(supervisor, slot, under, text) {
    const existing = supervisor.store.q.block.get(this.records.own_block(supervisor.id, slot, under) ?? '');
    if (existing && existing.deleted_at === null) {
      if (existing.text !== text) supervisor.store.update_plugin_block(existing.id, text, supervisor.id);
    } else {
      const last = supervisor.store.q.live_children
        .all(under)
        .map((c) => supervisor.store.q.block.get(c.id).order_key)
        .sort()
        .pop();
      const order_key = key_after(last ?? null);
      if (order_key === null) refuse('failed', 'there is no place after the last block there');
      const id = new_id();
      const label = supervisor.plugin.manifest?.name ?? supervisor.plugin.info?.name ?? supervisor.id;
      supervisor.store.add_plugin_block({ id, parent_id: under, order_key, text, plugin: supervisor.id, label });
      this.records.put_own_block(supervisor.id, slot, under, id);
    }
    this.announce_blocks();
    return this.records.own_block(supervisor.id, slot, under);
  }

  // Deletes the slot's block; answers whether there was one.
  #drop_own_block(supervisor, slot, under) {
    const id = this.records.own_block(supervisor.id, slot, under);
    const block = id === null ? null : supervisor.store.q.block.get(id);
    this.records.drop_own_block(supervisor.id, slot, under);
    if (!block || block.deleted_at !== null) return false;
    supervisor.store.apply_ops([{ type: 'delete', id }]);
    this.announce_blocks();
    return true;
  }

  // Its own paragraph holds no more than a person may write in a text value; a longer one is refused and shown in
  // its errors.
  #check_own_text(supervisor, call, length) {
    if (length <= TEXT_LIMIT) return;
    const message = `${call}: its own paragraph holds at most ${TEXT_LIMIT} characters`;
    this.#note_refusal(supervisor, message);
    refuse('failed', message);
  }

  #write_own_block(supervisor, slot, under, text) {
    const writing = this.#open_write(supervisor, 'writes.writeOwnBlock');
    this.#own_block_target(supervisor, 'writes.writeOwnBlock', slot, under);
    this.#check_own_text(supervisor, 'writes.writeOwnBlock', text.length);
    writing.wrote = true;
    return this.#put_own_block(supervisor, slot, under, text);
  }

  #remove_own_block(supervisor, slot, under) {
    const writing = this.#open_write(supervisor, 'writes.removeOwnBlock');
    this.#own_block_target(supervisor, 'writes.removeOwnBlock', slot, under);
    if (this.#drop_own_block(supervisor, slot, under)) writing.wrote = true;
    return null;
  }

  // Conversation ---------------------------------------------------------------------
  // A block's thread: its note down to it, each with its depth, and with `siblings` the earlier blocks at each
  // level too; the last `limit` of them. Only blocks it may read.
  #thread(supervisor, id, siblings, limit) {
    const chain = [];
    for (let row = supervisor.store.q.block.get(id); row && chain.length < 10_000; row = row.parent_id ? supervisor.store.q.block.get(row.parent_id) : null) {
      if (row.deleted_at !== null || !this.#may_read(supervisor, row)) break;
      chain.unshift(row);
    }
    const turns = [];
    chain.forEach((row, depth) => {
      if (siblings && depth > 0) {
        const earlier = supervisor.store.q.live_children
          .all(row.parent_id)
          .map((c) => supervisor.store.q.block.get(c.id))
          .filter((b) => b.order_key < row.order_key && this.#may_read(supervisor, b))
          .sort((a, b) => (a.order_key < b.order_key ? -1 : 1));
        for (const b of earlier) turns.push(turn(b, depth));
      }
      turns.push(turn(row, depth));
    });
    return limit === null ? turns : turns.slice(Math.max(0, turns.length - limit));
  }

  // A stream is its slot's block, shown as it grows, kept at `done` (inside a write bracket), gone at `cancel`.
  #stream_start(supervisor, slot, under) {
    this.#own_block_target(supervisor, 'conversation.streamStart', slot, under);
    this.#put_own_block(supervisor, slot, under, '');
    supervisor.streams ??= new Map();
    supervisor.next_stream = (supervisor.next_stream ?? 0) + 1;
    supervisor.streams.set(supervisor.next_stream, { slot, under, text: '' });
    return supervisor.next_stream;
  }

  #stream(supervisor, call, id) {
    const stream = supervisor.streams?.get(id);
    if (!stream) refuse('failed', `${call}: no stream ${id}`);
    return stream;
  }

  // Text that would take the block past its limit is left out with all that follows it, and `done` then answers
  // why (an append's refusal does not reach the plugin); the block keeps what came before.
  #stream_append(supervisor, id, text) {
    const stream = this.#stream(supervisor, 'conversation.streamAppend', id);
    stream.cut ||= stream.text.length + text.length > TEXT_LIMIT;
    if (stream.cut) this.#check_own_text(supervisor, 'conversation.streamAppend', Infinity);
    stream.text += text;
    this.#put_own_block(supervisor, stream.slot, stream.under, stream.text);
    return null;
  }

  #stream_done(supervisor, id) {
    const stream = this.#stream(supervisor, 'conversation.streamDone', id);
    const writing = this.#open_write(supervisor, 'conversation.streamDone');
    supervisor.streams.delete(id);
    writing.wrote = true;
    if (stream.cut) {
      refuse('failed', `conversation.streamDone: its own paragraph holds at most ${TEXT_LIMIT} characters; what went past them was left out`);
    }
    return this.#put_own_block(supervisor, stream.slot, stream.under, stream.text);
  }

  #stream_cancel(supervisor, id) {
    const stream = this.#stream(supervisor, 'conversation.streamCancel', id);
    supervisor.streams.delete(id);
    this.#drop_own_block(supervisor, stream.slot, stream.under);
    return null;
  }

  // Suggestions ------------------------------------------------------------------------
  // Only to the places its asks name, at most `perDay` in a day, about notes it may read. The id comes from what
  // it says, so the same suggestion posted again is the same one.
  #suggest(supervisor, suggestion) {
    const { manifest, info } = supervisor.plugin;
    const asks = (manifest?.asks ?? info?.asks)?.suggest ?? {};
    const places = Array.isArray(asks.places) ? asks.places : ['margin'];
    const place = typeof suggestion.place === 'string' ? suggestion.place : 'margin';
    if (!places.includes(place)) refuse('not-allowed', `suggest.post: its asks don't name the place ${place}`);
    const kind = typeof suggestion.kind === 'string' ? suggestion.kind.slice(0, 100) : '';
    const title = typeof suggestion.title === 'string' ? suggestion.title.slice(0, 500) : '';
    if (title.trim() === '') refuse('failed', 'suggest.post: a suggestion needs a title');
    const about = (Array.isArray(suggestion.about) ? suggestion.about : []).filter((x) => typeof x === 'string');
    for (const id of about) {
      const block = supervisor.store.q.block.get(id);
      if (!block || block.deleted_at !== null || !this.#may_read(supervisor, block)) {
        refuse('failed', `suggest.post: no note ${id.slice(0, 80)} that it may read`);
      }
    }
    const id = `sg_${crypto.createHash('sha256').update(JSON.stringify([supervisor.id, kind, place, [...about].sort(), title])).digest('hex').slice(0, 32)}`;
    if (this.records.has_suggestion(id)) return id;
    const per_day = Number.isSafeInteger(asks.perDay) && asks.perDay >= 0 ? asks.perDay : 0;
    if (this.records.suggestions_since(supervisor.id, Date.now() - DAY_MS) >= per_day) {
      refuse('budget-reached', `suggest.post: it posted its ${per_day} suggestions of the day`);
    }
    const body = { about, because: suggestion.because ?? [], actions: suggestion.actions ?? [], expires: suggestion.expires ?? null };
    this.records.add_suggestion({ id, plugin: supervisor.id, kind, title, place, body_json: JSON.stringify(body), created_at: Date.now() });
    return id;
  }

  // Steps ----------------------------------------------------------------------------
  // A step's result is kept under the plugin, the computation and its version, the step's name and what the run
  // was given (for `stepEach`, per key and that key's input), so a run again with the same inputs reuses it.
  #step_key(supervisor, name, key) {
    const writing = supervisor.writing;
    if (!writing) refuse('failed', 'steps run only inside a run');
    const input = key === null ? writing.inputs_hash : writing.input_hashes.get(key) ?? '';
    return [supervisor.id, this.#source(supervisor, writing.computation), name, key ?? '', input].join('\u0000');
  }

  #keep_step(id, value) {
    this.steps.delete(id);
    this.steps.set(id, value);
    if (this.steps.size > KEEP_STEPS) this.steps.delete(this.steps.keys().next().value);
  }

  #step_begin(supervisor, name) {
    const id = this.#step_key(supervisor, name, null);
    return this.steps.has(id) ? { done: this.steps.get(id) } : {};
  }

  #step_finish(supervisor, name, value) {
    this.#keep_step(this.#step_key(supervisor, name, null), value);
    return null;
  }

  #step_begin_each(supervisor, name, keys) {
    supervisor.writing?.each.set(name, keys);
    const todo = keys.filter((k) => !this.steps.has(this.#step_key(supervisor, name, k)));
    if (todo.length > 0) return { compute: todo };
    return { done: keys.map((k) => [k, this.steps.get(this.#step_key(supervisor, name, k))]) };
  }

  #step_finish_each(supervisor, name, pairs) {
    const out = [];
    for (const pair of pairs) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
      this.#keep_step(this.#step_key(supervisor, name, pair[0]), pair[1] ?? null);
    }
    // Every key the step was begun with, answered from what is kept now.
    for (const key of supervisor.writing.each.get(name) ?? []) {
      const id = this.#step_key(supervisor, name, key);
      if (this.steps.has(id)) out.push([key, this.steps.get(id)]);
    }
    return out;
  }

  // Network ------------------------------------------------------------------------
  // Only to the hosts its grant names (https; http only for its development hosts), only reading unless the
  // computation is an effect, nothing sent once the run has read something, redirects not followed. Every
  // request, refused or made, goes into its outbound ledger.
  async #fetch(supervisor, request) {
    const method = typeof request.method === 'string' && request.method !== '' ? request.method.toUpperCase() : 'GET';
    const url_text = typeof request.url === 'string' ? request.url : '';
    const entry = { plugin: supervisor.id, at: Date.now(), method, url: url_text.slice(0, 2000), host: '', bytes_out: 0, bytes_in: 0 };
    // `code` names a refusal (the network page's reasons); a request that could not be made has none.
    const fail = (kind, message, code = null) => {
      this.records.add_request({ ...entry, error: message, code });
      refuse(kind, `net.fetch: ${message}`);
    };
    let url;
    try {
      url = new URL(url_text);
    } catch {
      fail('failed', 'the address is not a URL', 'bad-host');
    }
    entry.host = url.host.toLowerCase();
    const { manifest, info } = supervisor.plugin;
    const hosts = granted_hosts(manifest, info);
    const dev_hosts = new Set((manifest?.dev?.net ?? info?.dev?.net ?? []).filter((h) => typeof h === 'string').map((h) => h.toLowerCase()));
    const host_listed = (list) => list.has(url.host.toLowerCase()) || list.has(url.hostname.toLowerCase());
    if (!host_listed(new Set(hosts))) fail('not-allowed', `its grant doesn't let it reach ${url.host}`, hosts.length === 0 ? 'no-net' : 'not-granted');
    const held = this.network?.refusal(supervisor.id, url.host.toLowerCase());
    if (held) fail('not-allowed', held === 'blocked' ? `you blocked ${url.host}` : 'you paused its network', held);
    if (url.protocol !== 'https:' && !(url.protocol === 'http:' && host_listed(dev_hosts))) {
      fail('not-allowed', `it reaches ${url.host} only over https`, 'https-only');
    }
    const writing = supervisor.writing;
    const def = supervisor.computations.find((c) => c.id === writing?.computation);
    if (Array.isArray(def?.net) && !host_listed(new Set(def.net.map((h) => String(h).toLowerCase())))) {
      fail('not-allowed', `${def.id} doesn't name ${url.host} among its hosts`, 'not-declared');
    }
    if (!READ_METHODS.has(method)) {
      if (def?.kind !== 'effect') fail('not-allowed', `only an effect computation may send (${method})`, 'send-from-read');
      if (writing?.has_read) fail('not-allowed', 'it has read something this run, so it may send nothing more', 'tainted');
    }
    const headers = new Headers();
    for (const pair of Array.isArray(request.headers) ? request.headers : []) {
      if (!Array.isArray(pair) || typeof pair[0] !== 'string' || typeof pair[1] !== 'string') continue;
      try {
        headers.append(pair[0], pair[1]);
      } catch {
        fail('failed', `the header ${pair[0].slice(0, 80)} is not valid`);
      }
    }
    let body;
    if (typeof request.body === 'string' && !READ_METHODS.has(method)) body = Buffer.from(request.body, 'base64');
    entry.bytes_out = body?.length ?? 0;
    let secret = null;
    if (typeof request.secret === 'string' && request.secret !== '') {
      secret = this.#fill_secret(supervisor, { method, url, headers, body }, request.secret, fail);
    }
    let response;
    let bytes;
    // Waiting on the host it reached is not the server's time: it does not count against the plugin's.
    const sent_at = Date.now();
    try {
      response = await fetch(url, { method, headers, body, redirect: 'manual', signal: AbortSignal.timeout(FETCH_TIMEOUT_MS) });
      bytes = Buffer.from(await response.arrayBuffer());
    } catch (err) {
      const why = String(err?.cause?.code ?? err?.message ?? err);
      fail('failed', `couldn't reach ${url.host}: ${secret ? why.replaceAll(secret, '…') : why}`);
    } finally {
      supervisor.outside_ms = (supervisor.outside_ms ?? 0) + (Date.now() - sent_at);
    }
    if (bytes.length > FETCH_BODY_LIMIT) bytes = bytes.subarray(0, FETCH_BODY_LIMIT);
    if (writing) writing.has_read = true;
    await settled(supervisor);
    this.records.add_request({ ...entry, status: response.status, bytes_in: bytes.length });
    return { status: response.status, headers: [...response.headers.entries()], body: bytes.toString('base64') };
  }

  // A secret it names is filled in for the secret's own host only, by the key its grant chose for it: only to the
  // hosts the key may go to, only in the spaces where the key works, signed as the key says. A plugin granted before
  // keys existed may still have a secret of its own on this device, sent in the header it names. The value comes
  // from the secret broker and goes nowhere else; it is returned so that an error text can leave it out.
  #fill_secret(supervisor, request, name, fail) {
    const { url, headers } = request;
    const { manifest, info } = supervisor.plugin;
    const asks = manifest?.asks ?? info?.asks ?? {};
    const def = (Array.isArray(asks.secrets) ? asks.secrets : []).find((s) => s?.name === name);
    if (!def) fail('not-allowed', `it asks for no secret ${name.slice(0, 80)}`, 'no-secret');
    if (typeof def.host !== 'string' || def.host.toLowerCase() !== url.host.toLowerCase()) {
      fail('not-allowed', `the secret ${name} goes only to ${def.host}`, 'secret-host');
    }
    const id = supervisor.plugin.grant?.keys?.[name];
    if (id === undefined) {
      const value = this.broker.get(`plugin:${plugin_secret_id(supervisor.id, name)}`);
      if (typeof value !== 'string' || value === '') fail('unavailable', `the secret ${name} is not set`, 'no-secret');
      sign_request({ kind: 'header' }, value, { ...request, plugin_header: def.header });
      return value;
    }
    const key = key_list(this.store).find((k) => k.id === id);
    if (!key) fail('not-allowed', `the key for ${name} was removed`, 'no-secret');
    if (!key_serves(key, url.hostname)) fail('not-allowed', `the key ${key.name} doesn't go to ${url.hostname}`, 'secret-host');
    if (!key.spaces.includes(supervisor.space)) fail('not-allowed', `the key ${key.name} doesn't work in this space`, 'no-secret');
    const value = this.broker.get(key_secret(key.id));
    if (typeof value !== 'string' || value === '') fail('unavailable', `the key ${key.name} has no value on this device`, 'no-secret');
    try {
      sign_request(key.auth, value, { ...request, plugin_header: def.header, now: Date.now() });
    } catch (err) {
      fail('failed', `the key ${key.name} couldn't sign the request: ${String(err?.message ?? err).replaceAll(value, '…')}`);
    }
    return value;
  }

  // Files ----------------------------------------------------------------------------
  // asks.files "attached": the files attached to the notes it may read. Nothing hands files to a plugin here, so
  // "picked" gives none.
  #granted_files(supervisor) {
    const { manifest, info } = supervisor.plugin;
    if ((manifest?.asks ?? info?.asks)?.files !== 'attached') return [];
    const seen = new Set();
    const out = [];
    for (const { block_id, asset_id } of supervisor.store.live_attachments()) {
      if (seen.has(asset_id)) continue;
      const block = supervisor.store.q.block.get(block_id);
      if (!block || !this.#may_read(supervisor, block)) continue;
      const file = supervisor.store.file(asset_id);
      if (!file) continue;
      seen.add(asset_id);
      out.push(file);
    }
    return out;
  }

  async #read_file(supervisor, id, offset, length) {
    const file = this.#granted_files(supervisor).find((f) => f.id === id);
    if (!file) refuse('not-allowed', `files.read: ${id.slice(0, 80)} is not among the files it may read`);
    const want = Math.min(length, READ_PIECE, Math.max(0, file.size - offset));
    const bytes = Buffer.alloc(want);
    const handle = await fs.open(this.files.path_of(file.id), 'r');
    try {
      const { bytesRead } = await handle.read(bytes, 0, want, offset);
      if (supervisor.writing) supervisor.writing.has_read = true;
      return bytes.subarray(0, bytesRead).toString('base64');
    } finally {
      await handle.close();
    }
  }

  // Its store ----------------------------------------------------------------------
  #store_set(supervisor, key, value) {
    if (value === null) {
      this.records.kv_set(supervisor.id, key, null, supervisor.space);
      return null;
    }
    const size = Buffer.byteLength(JSON.stringify(value));
    if (size > STORE_VALUE_LIMIT) refuse('budget-reached', `store.set: ${key} would hold ${size} bytes; a key holds at most ${STORE_VALUE_LIMIT}`);
    const old = this.records.kv_get(supervisor.id, key, supervisor.space);
    const old_size = old === null ? 0 : Buffer.byteLength(key) + Buffer.byteLength(JSON.stringify(old));
    const total = this.records.kv_size(supervisor.id, supervisor.space).bytes - old_size + Buffer.byteLength(key) + size;
    if (total > STORE_TOTAL_LIMIT) refuse('budget-reached', `store.set: its store would hold ${total} bytes; it holds at most ${STORE_TOTAL_LIMIT}`);
    this.records.kv_set(supervisor.id, key, value, supervisor.space);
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
    const namespace = namespace_of(supervisor);
    const declared = Array.isArray(info.writes) ? info.writes : [];
    if (attribute.startsWith(`${namespace}/`) || declared.includes(attribute)) return;
    refuse('not-allowed', `${call}: ${attribute} is outside its namespace ${namespace} and not among the attributes it writes`);
  }

  #source(supervisor, computation) {
    const def = supervisor.computations.find((c) => c.id === computation);
    return `computation:${computation}@${def?.version ?? 0}`;
  }

  // A refused write goes to the plugin's errors once per run of its computation, however often it is tried.
  #note_refusal(supervisor, message) {
    const writing = supervisor.writing;
    if (!writing) {
      this.records.add_error(supervisor.id, message);
      return;
    }
    writing.noted ??= new Set();
    if (writing.noted.has(message)) return;
    writing.noted.add(message);
    this.records.add_error(supervisor.id, message);
  }

  // It writes only on notes and things it may read in its space; a made-up id, or one of another space, is
  // refused the same way.
  #check_entity(supervisor, call, entity) {
    if (this.#readable(supervisor, entity)) return;
    this.#note_refusal(supervisor, `${call}: it may write only on notes and things it may read`);
    refuse('not-allowed', `${call}: no note or thing ${entity.slice(0, 80)} that it may write`);
  }

  // A value (or an anchor) as JSON text longer than a person may write in a text value is refused, and shown in
  // its errors.
  #check_size(supervisor, call, what, value) {
    const size = value === null || value === undefined ? 0 : JSON.stringify(value).length;
    if (size <= TEXT_LIMIT) return;
    const message = `${call}: a fact's ${what} holds at most ${TEXT_LIMIT} characters`;
    this.#note_refusal(supervisor, message);
    refuse('failed', `${message}; this one holds ${size}`);
  }

  // A value of a known attribute must be one the person could write there (a day that is on the calendar, one of
  // its options, a reference to a note or thing the plugin may read), or it is refused, saying why, and shown in its
  // errors as what the attribute takes (one entry per attribute, however many values it tried). Answers the note or
  // thing a reference points at (null for other values), kept with the fact as the person's references are.
  #check_type(supervisor, call, def, value) {
    try {
      return checked_value(def, value, (id) => this.#readable(supervisor, id)).ref;
    } catch (err) {
      if (!(err instanceof InputError)) throw err;
      this.#note_refusal(supervisor, `${call}: ${def.ident} takes ${TAKES[def.valueType] ?? 'no value'}`);
      refuse('failed', `${call}: ${err.message}`);
    }
  }

  #set_value(supervisor, args) {
    const call = 'writes.setValue';
    const writing = this.#open_write(supervisor, call);
    const [entity, attribute, value] = [text_arg(args, 0), text_arg(args, 1), args[2] ?? null];
    this.#check_attribute(supervisor, call, attribute);
    this.#check_entity(supervisor, call, entity);
    const options = args[3] && typeof args[3] === 'object' ? args[3] : {};
    const anchor = options.anchor && typeof options.anchor === 'object' ? options.anchor : null;
    this.#check_size(supervisor, call, 'value', value);
    this.#check_size(supervisor, call, 'anchor', anchor);
    const def = this.attributes().get(attribute);
    const ref = def && value !== null ? this.#check_type(supervisor, call, def, value) : null;
    const source = this.#source(supervisor, writing.computation);
    this.#make_room(supervisor, call, entity, attribute, source, fact_chars(value, anchor));
    // Held, checked, until the plugin asks anything else or its call ends, then written a slice at a time: one flush
    // to disk for many values rather than one each. A later value of the same entity and attribute takes the place
    // of the one held there (it would replace it as soon as written). A run that does not finish writes none of them.
    const id = value === null ? null : new_id('f_');
    const slot = `${entity}\u0000${attribute}`;
    writing.held ??= new Map();
    writing.held.delete(slot);
    writing.held.set(slot, [entity, attribute, value, {
      id,
      ref,
      source,
      confidence: typeof options.confidence === 'number' ? options.confidence : null,
      anchor,
    }]);
    writing.wrote = true;
    return id;
  }

  /**
   * Writes the values the plugin's running call set and that wait to be written, a slice at a time (each one
   * transaction), other requests answered in between. Once the call has ended without finishing (the supervisor
   * marks its writing `dropped`), what is held or left is not written.
   */
  async write_held(supervisor) {
    const writing = supervisor.writing;
    if (!writing?.held || writing.held.size === 0 || writing.dropped) return;
    await settled(supervisor);
    const held = [...writing.held.values()];
    writing.held = new Map();
    await supervisor.facts.set_each(held, { dropped: () => writing.dropped === true, pause: () => pause(supervisor) });
  }

  // What a plugin's facts may hold on one note and in its space (see FactRoom): a value that would take it past
  // either is refused, saying which, and shown in its errors.
  #make_room(supervisor, call, entity, attribute, source, chars) {
    const writing = supervisor.writing;
    writing.room ??= supervisor.facts.room(supervisor.computations.map((c) => c.id));
    const full = writing.room.take(entity, attribute, writer_of(source), chars);
    if (full === null) return;
    const message =
      full === 'note'
        ? `${call}: its values on one note or thing hold at most ${FACTS_PER_NOTE_CHARS} characters`
        : `${call}: its values in this space hold at most ${FACTS_PER_SPACE_CHARS} characters`;
    this.#note_refusal(supervisor, message);
    refuse('budget-reached', message);
  }

  // Every value is checked before any is written; then what the computation wrote there before is replaced by
  // these, a slice at a time so that other requests are not kept waiting.
  async #set_values(supervisor, args) {
    const call = 'writes.setValues';
    const writing = this.#open_write(supervisor, call);
    const [entity, attribute] = [text_arg(args, 0), text_arg(args, 1)];
    this.#check_attribute(supervisor, call, attribute);
    this.#check_entity(supervisor, call, entity);
    const source = this.#source(supervisor, writing.computation);
    const def = this.attributes().get(attribute);
    const values = [];
    for (const v of Array.isArray(args[2]) ? args[2] : []) {
      if (!v || typeof v !== 'object' || v.value === null || v.value === undefined) continue;
      const anchor = v.anchor && typeof v.anchor === 'object' ? v.anchor : null;
      this.#check_size(supervisor, call, 'value', v.value);
      this.#check_size(supervisor, call, 'anchor', anchor);
      const ref = def ? this.#check_type(supervisor, call, def, v.value) : null;
      values.push({ value: v.value, ref, confidence: typeof v.confidence === 'number' ? v.confidence : null, anchor });
    }
    this.#make_room(supervisor, call, entity, attribute, source, values.reduce((sum, v) => sum + fact_chars(v.value, v.anchor), 0));
    const ids = await supervisor.facts.replace_all(entity, attribute, values, source, { pause: () => pause(supervisor) });
    writing.wrote = true;
    return ids;
  }

  #ensure_entity(supervisor, args) {
    const call = 'writes.ensureEntity';
    const writing = this.#open_write(supervisor, call);
    const [id, kind, label] = [text_arg(args, 0), text_arg(args, 1), text_arg(args, 2)];
    const def = supervisor.computations.find((c) => c.id === writing.computation);
    const creates = Array.isArray(def?.creates) ? def.creates : [];
    if (!creates.includes(kind)) refuse('not-allowed', `${call}: ${writing.computation} doesn't declare that it creates ${kind}`);
    if (!ID_RE.test(id)) refuse('failed', `${call}: a thing's id is 1 to 128 letters, digits, "_" and "-"`);
    this.#check_size(supervisor, call, 'label', label);
    const made = supervisor.facts.ensure_entity(id, kind, label);
    if (made) writing.wrote = true;
    // What it made it may read and write, also when it reads only some notes; so is a thing of a kind of its own
    // namespace made before it was noted.
    const own_kind = kind.startsWith(`${namespace_of(supervisor)}/`) && supervisor.store.entity(id)?.kind === kind;
    if (made || own_kind) this.records.put_made_entity(supervisor.space, supervisor.id, id);
    return made;
  }
}

// The namespace of its attributes and kinds: its declared one, else its id.
function namespace_of(supervisor) {
  const info = supervisor.plugin.info ?? {};
  return typeof info.namespace === 'string' && info.namespace !== '' ? info.namespace : supervisor.id;
}

function turn(row, depth) {
  return { id: row.id, text: row.text, author: row.made_by ?? 'user', depth };
}

function public_file(f) {
  return { id: f.id, sha256: f.sha256, name: f.name, mime: f.mime, size: f.size, created_at: f.created_at };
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

/** A plugin's secret in the secret broker: namespace "plugin", this id. */
export function plugin_secret_id(plugin, name) {
  return `${plugin}/${name}`;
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
