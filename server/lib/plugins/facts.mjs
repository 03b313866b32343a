// Plugins' facts, kept in the notes store's facts. A plugin's write replaces only what the same computation (in any
// version: "computation:<id>@<version>") wrote on that entity and attribute before; the person's facts and other
// writers' stay.
export const writer_of = (source) => (typeof source === 'string' && source.includes('@') ? source.slice(0, source.lastIndexOf('@')) : source);
export class StoreFacts {
  constructor(store) {
    this.store = store;
  }

  /** Records `value` as written by `source` (ending its earlier one unless `many`); null only ends. Gives the fact's id or null. */
  set(entity, attribute, value, { source, confidence = null, anchor = null, many = false } = {}) {
    return this.together(() => {
      if (!many) this.clear(entity, attribute, source);
      if (value === null) return null;
      return this.store.add_fact({ entity, attribute, value, source, confidence, anchor, replaces: 'none' }).id;
    });
  }

  /**
   * Replaces what `source`'s computation wrote on (entity, attribute) with `values` ([{ value, confidence,
   * anchor }]) in one transaction, in time linear in their number; gives the new facts' ids.
   */
  replace_all(entity, attribute, values, source) {
    return this.together(() => {
      this.clear(entity, attribute, source);
      return this.store.add_facts({ entity, attribute, source, values });
    });
  }

  /** Runs `fn`'s writes as one transaction: one commit (and one flush to disk) instead of one per write. */
  together(fn) {
    return this.store.db.transaction(fn)();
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
