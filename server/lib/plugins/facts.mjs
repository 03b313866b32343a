// Plugins' facts, kept in the notes store's facts. A plugin's write replaces only what the same computation (in any
// version: "computation:<id>@<version>") wrote on that entity and attribute before; the person's facts and other
// writers' stay.
import { performance } from 'node:perf_hooks';
import { edits_settled } from '../edits_gate.mjs';

// Facts written in one transaction before other requests get their turn.
const WRITE_SLICE = 500;
// Values set one at a time, each ending the one its writer had there: written fewer to a transaction, and a
// transaction ends once it has taken HELD_SLICE_MS (each value costs several statements, and many more on a busy
// machine), so that other requests wait about that long at most behind one. A write of no more than HELD_SLICE values
// is written whole in one transaction, however long it takes.
const HELD_SLICE = 100;
const HELD_SLICE_MS = 10;
// What one plugin's live facts may hold, as the page's state carries every one of them: on one note (or thing), and in
// one space. A fact counts the JSON text of its value and its anchor, and FACT_ROW_CHARS for the rest of its row (its
// id, entity, attribute, source and times, about as long in the state's JSON), so that these bound how many as well.
export const FACTS_PER_NOTE_CHARS = 1024 * 1024;
export const FACTS_PER_SPACE_CHARS = 4 * 1024 * 1024;
export const FACT_ROW_CHARS = 200;
// Between two slices: other requests take their turn, and a batch of edits being applied is waited for (see
// edits_gate.mjs).
export async function next_turn() {
  await new Promise((resolve) => setImmediate(resolve));
  await edits_settled();
}

/** What a value with this anchor counts against a plugin's room (as `FactRoom` counts it). */
export function fact_chars(value, anchor) {
  if (value === null || value === undefined) return 0;
  return JSON.stringify(value).length + (anchor === null || anchor === undefined ? 0 : JSON.stringify(anchor).length) + FACT_ROW_CHARS;
}

export const writer_of = (source) => (typeof source === 'string' && source.includes('@') ? source.slice(0, source.lastIndexOf('@')) : source);
export class StoreFacts {
  constructor(store) {
    this.store = store;
  }

  /**
   * Records `value` as written by `source` (ending its earlier one unless `many`); null only ends. Gives the fact's
   * id (`id` when given) or null.
   */
  set(entity, attribute, value, { id = null, ref = null, source, confidence = null, anchor = null, many = false } = {}) {
    return this.together(() => {
      if (!many) this.clear(entity, attribute, source);
      if (value === null) return null;
      return this.store.add_fact({ id, entity, attribute, value, ref, source, confidence, anchor, replaces: 'none' }).id;
    });
  }

  /**
   * Replaces what `source`'s computation wrote on (entity, attribute) with `values` ([{ value, ref, confidence,
   * anchor }]), in time linear in their number; gives the new facts' ids. Many values are written a slice at a
   * time, each slice one transaction, letting other requests in between (`pause`): the new ones first, then the
   * old ones end, so that the attribute is never found empty meanwhile.
   */
  async replace_all(entity, attribute, values, source, { pause = next_turn } = {}) {
    const writer = writer_of(source);
    const old = this.store
      .facts_of(entity, attribute)
      .filter((f) => writer_of(f.source) === writer)
      .map((f) => f.id);
    const ids = [];
    for (let at = 0; at < values.length; at += WRITE_SLICE) {
      if (at > 0) await pause();
      ids.push(...this.store.add_facts({ entity, attribute, source, values: values.slice(at, at + WRITE_SLICE) }));
    }
    for (let at = 0; at < old.length; at += WRITE_SLICE) {
      if (at > 0 || values.length > 0) await pause();
      this.store.end_fact_ids(old.slice(at, at + WRITE_SLICE));
    }
    return ids;
  }

  /**
   * Records each of `entries` ([entity, attribute, value, options], as `set` takes them) a slice at a time, each slice
   * one transaction, letting other requests in between. Stops before a slice once `dropped()` says so; gives whether
   * all were written.
   */
  async set_each(entries, { dropped = () => false, pause = next_turn } = {}) {
    let at = 0;
    while (at < entries.length) {
      if (at > 0) await pause();
      if (dropped()) return false;
      at = this.together(() => {
        const started = performance.now();
        const end = Math.min(entries.length, at + HELD_SLICE);
        const whole = entries.length <= HELD_SLICE;
        let next = at;
        do {
          const [entity, attribute, value, options] = entries[next];
          this.set(entity, attribute, value, options);
          next += 1;
        } while (next < end && (whole || performance.now() - started < HELD_SLICE_MS));
        return next;
      });
    }
    return true;
  }

  /** The room of the plugin whose computations are `computations` (their ids) in this store: see `FactRoom`. */
  room(computations) {
    return new FactRoom(this.store, computations.map((id) => `computation:${id}`));
  }

  /** Runs `fn`'s writes as one write: one commit (and one flush to disk) instead of one per write. */
  together(fn) {
    return this.store.write(fn);
  }

  /** Ends every fact that `source`'s computation wrote on (entity, attribute). */
  clear(entity, attribute, source) {
    const writer = writer_of(source);
    this.store.end_facts(entity, attribute, (f) => writer_of(f.source) === writer);
  }

  facts(entity, attribute = null) {
    return attribute === null ? this.store.live_facts(entity) : this.store.facts_of(entity, attribute);
  }

  pointing_at(entity) {
    return this.store.incoming_facts(entity);
  }

  /** Gives true when the entity was made now. */
  ensure_entity(id, kind, label) {
    return this.store.ensure_entity({ id, kind, label });
  }
}

/**
 * How much of a plugin's room its facts take, on each note and in the space, and whether a write fits: read from the
 * store once, then kept up to date with what the plugin writes (a write of one computation on an entity and
 * attribute replaces what that computation had there). Lives for one run: facts others end meanwhile are counted
 * until the next.
 */
export class FactRoom {
  constructor(store, writers) {
    this.store = store;
    this.writers = new Set(writers);
    this.space = null;
    this.notes = new Map();
    this.slots = new Map();
  }

  #note(entity) {
    let used = this.notes.get(entity);
    if (used !== undefined) return used;
    used = 0;
    for (const { source, attribute, n, chars } of this.store.fact_sizes_on(entity)) {
      const writer = writer_of(source);
      if (!this.writers.has(writer)) continue;
      const size = chars + n * FACT_ROW_CHARS;
      used += size;
      const slot = slot_of(entity, attribute, writer);
      this.slots.set(slot, (this.slots.get(slot) ?? 0) + size);
    }
    this.notes.set(entity, used);
    return used;
  }

  #space() {
    if (this.space === null) {
      this.space = 0;
      for (const writer of this.writers) {
        const { n, chars } = this.store.fact_sizes_from(`${writer}@`);
        this.space += chars + n * FACT_ROW_CHARS;
      }
    }
    return this.space;
  }

  /**
   * Makes `chars` the size of what `writer` keeps on (entity, attribute), in place of what it kept there, if that fits
   * on the note and in the space (or shrinks): gives null, or which does not fit ("note", "space") and leaves all as
   * it was.
   */
  take(entity, attribute, writer, chars) {
    const note = this.#note(entity);
    const space = this.#space();
    const slot = slot_of(entity, attribute, writer);
    const old = this.slots.get(slot) ?? 0;
    if (chars > old) {
      if (note - old + chars > FACTS_PER_NOTE_CHARS) return 'note';
      if (space - old + chars > FACTS_PER_SPACE_CHARS) return 'space';
    }
    this.slots.set(slot, chars);
    this.notes.set(entity, note - old + chars);
    this.space = space - old + chars;
    return null;
  }
}

const slot_of = (entity, attribute, writer) => `${entity}\u0000${attribute}\u0000${writer}`;
