// Plugins' facts, kept in the notes store's facts. A plugin's write replaces only what the same computation (in any
// version: "computation:<id>@<version>") wrote on that entity and attribute before; the person's facts and other
// writers' stay.
// Facts written in one transaction before other requests get their turn.
const WRITE_SLICE = 500;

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
  async replace_all(entity, attribute, values, source, { pause = () => new Promise((resolve) => setImmediate(resolve)) } = {}) {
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
