// Facts about blocks and things (an attribute's value, who said it, how sure, what it quotes), and the things
// themselves (people, works, concepts: entities without a block of their own). A fact is never deleted: a replaced
// or cleared one gets `ended_at`, so that earlier answers stay readable.
import { InputError, StoreArea, new_id, parse_json } from './common.mjs';

// Facts about blocks and things, and the things themselves (people, works, concepts: entities without a block).
const SCHEMA = `
CREATE TABLE IF NOT EXISTS facts (
  id TEXT PRIMARY KEY,
  entity TEXT NOT NULL,
  attribute TEXT NOT NULL,
  value TEXT,
  ref TEXT,
  source TEXT NOT NULL,
  confidence REAL,
  anchor TEXT,
  created_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX IF NOT EXISTS facts_by_entity ON facts (entity, attribute) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_by_attribute ON facts (attribute) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_by_ref ON facts (ref) WHERE ref IS NOT NULL AND ended_at IS NULL;
CREATE INDEX IF NOT EXISTS facts_ended ON facts (entity, ended_at) WHERE ended_at IS NOT NULL;
-- Each writer's live facts: how much a plugin has written in a space.
CREATE INDEX IF NOT EXISTS facts_by_source ON facts (source) WHERE ended_at IS NULL;
-- Facts set aside while their writer is off (a plugin turned off): ended, and brought back when it is on again.
-- \`after\` is the last fact's rowid when they were set aside; anything said later on the same entity and attribute wins.
CREATE TABLE IF NOT EXISTS facts_set_aside (
  owner TEXT NOT NULL,
  fact TEXT NOT NULL,
  after INTEGER NOT NULL,
  PRIMARY KEY (owner, fact)
);
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT,
  merged_into TEXT,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS entities_by_kind ON entities (kind);
`;

function public_fact(row) {
  return {
    id: row.id,
    entity: row.entity,
    attribute: row.attribute,
    value: parse_json(row.value),
    ref: row.ref ?? null,
    source: row.source,
    confidence: row.confidence ?? null,
    anchor: parse_json(row.anchor),
    createdAt: row.created_at,
    endedAt: row.ended_at ?? null,
  };
}

/** Text as search compares it: lower case, without accents. */
function search_fold(text) {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function public_entity(row) {
  return {
    id: row.id,
    kind: row.kind,
    label: row.label,
    mergedInto: row.merged_into,
    deleted: row.deleted_at !== null,
  };
}

export class Facts extends StoreArea {
  constructor(store) {
    const schema = (db) => {
      db.exec(SCHEMA);
      // Things are found by their label with case and accents ignored, as the notes' own index does.
      db.function('search_fold', { deterministic: true }, (text) => (text === null ? null : search_fold(text)));
    };
    super(store, schema, (db) => ({
      live: db.prepare('SELECT * FROM facts WHERE entity = ? AND ended_at IS NULL ORDER BY created_at, rowid'),
      all_live: db.prepare('SELECT * FROM facts WHERE ended_at IS NULL ORDER BY created_at, rowid'),
      // Facts set aside with a plugin that is off were not replaced: they show nowhere until it is on again.
      ended: db.prepare(
        `SELECT * FROM facts WHERE entity = ? AND ended_at IS NOT NULL AND id NOT IN (SELECT fact FROM facts_set_aside)
         ORDER BY ended_at DESC, rowid DESC LIMIT ?`,
      ),
      incoming: db.prepare(
        'SELECT * FROM facts WHERE ref = ? AND entity <> ? AND ended_at IS NULL ORDER BY created_at, rowid',
      ),
      of_attribute: db.prepare(
        'SELECT * FROM facts WHERE entity = ? AND attribute = ? AND ended_at IS NULL ORDER BY created_at, rowid',
      ),
      insert: db.prepare(
        `INSERT INTO facts (id, entity, attribute, value, ref, source, confidence, anchor, created_at, ended_at)
         VALUES (@id, @entity, @attribute, @value, @ref, @source, @confidence, @anchor, @created_at, NULL)`,
      ),
      end: db.prepare('UPDATE facts SET ended_at = ? WHERE id = ? AND ended_at IS NULL'),
      move_entity: db.prepare('UPDATE facts SET entity = ? WHERE entity = ? AND ended_at IS NULL'),
      move_ref: db.prepare('UPDATE facts SET ref = ?, value = ? WHERE ref = ? AND ended_at IS NULL'),
      entity: db.prepare('SELECT * FROM entities WHERE id = ?'),
      of_kind: db.prepare(
        `SELECT * FROM entities WHERE kind = ? AND merged_into IS NULL AND deleted_at IS NULL
         ORDER BY label COLLATE NOCASE, id LIMIT 1000`,
      ),
      insert_entity: db.prepare(
        `INSERT INTO entities (id, kind, label, merged_into, deleted_at, created_at) VALUES (?, ?, ?, NULL, NULL, ?)
         ON CONFLICT (id) DO NOTHING`,
      ),
      merge_entity: db.prepare('UPDATE entities SET merged_into = ? WHERE id = ?'),
      // Live things whose label holds the folded word; the other words are checked in turn on these few rows.
      labelled: db.prepare(
        `SELECT id, kind, label FROM entities
         WHERE merged_into IS NULL AND deleted_at IS NULL AND instr(search_fold(label), ?) > 0`,
      ),
      last_rowid: db.prepare('SELECT COALESCE(MAX(rowid), 0) AS r FROM facts'),
      by_id: db.prepare('SELECT * FROM facts WHERE id = ?'),
      set_aside: db.prepare('INSERT INTO facts_set_aside (owner, fact, after) VALUES (?, ?, ?) ON CONFLICT DO NOTHING'),
      aside_of: db.prepare(
        `SELECT a.fact, a.after, f.entity, f.attribute FROM facts_set_aside a JOIN facts f ON f.id = a.fact
         WHERE a.owner = ? AND f.ended_at IS NOT NULL`,
      ),
      // Live or ended, each half on its own partial index.
      said_since: db.prepare(
        `SELECT 1 FROM facts WHERE entity = @entity AND attribute = @attribute AND rowid > @after AND ended_at IS NULL
         UNION ALL
         SELECT 1 FROM facts WHERE entity = @entity AND attribute = @attribute AND rowid > @after AND ended_at IS NOT NULL
         LIMIT 1`,
      ),
      revive: db.prepare('UPDATE facts SET ended_at = NULL WHERE id = ?'),
      drop_aside: db.prepare('DELETE FROM facts_set_aside WHERE owner = ?'),
      live_counts: db.prepare('SELECT attribute, COUNT(*) AS live FROM facts WHERE ended_at IS NULL GROUP BY attribute'),
      with_attribute: db.prepare('SELECT * FROM facts WHERE attribute = ? AND ended_at IS NULL ORDER BY created_at, rowid'),
      sizes_on: db.prepare(
        `SELECT source, attribute, COUNT(*) AS n, SUM(length(value)) + TOTAL(length(anchor)) AS chars
         FROM facts WHERE entity = ? AND ended_at IS NULL GROUP BY source, attribute`,
      ),
      sizes_by_source: db.prepare(
        `SELECT COUNT(*) AS n, COALESCE(SUM(length(value)), 0) + TOTAL(length(anchor)) AS chars
         FROM facts WHERE ended_at IS NULL AND source >= ? AND source < ?`,
      ),
    }));
  }

  #event(name, row, at, origin, value) {
    this.store.event({ at, origin, name, entity: row.entity, attribute: row.attribute, value });
  }

  /** The live facts of one attribute, on every entity, oldest first. */
  facts_with_attribute(attribute) {
    return this.q.with_attribute.all(attribute).map(public_fact);
  }

  /**
   * What the live facts on one entity hold, by source and attribute: [{ source, attribute, n, chars }], `chars` the
   * length of their values' and anchors' JSON text.
   */
  fact_sizes_on(entity) {
    return this.q.sizes_on.all(entity);
  }

  /** What the live facts whose source begins with `prefix` hold: { n, chars }. */
  fact_sizes_from(prefix) {
    const { n, chars } = this.q.sizes_by_source.get(prefix, `${prefix}\u{10FFFF}`);
    return { n, chars };
  }

  /** How many live facts each attribute has, by ident. */
  live_fact_counts() {
    return new Map(this.q.live_counts.all().map((r) => [r.attribute, r.live]));
  }

  /** "block" for a live block, "entity" for a thing that is neither merged nor deleted, else null. */
  fact_subject(id) {
    const block = this.store.blocks.q.block.get(id);
    if (block) return block.deleted_at === null ? 'block' : null;
    const entity = this.q.entity.get(id);
    return entity && entity.deleted_at === null && entity.merged_into === null ? 'entity' : null;
  }

  /** Whether facts were ever kept about this id: any block, live or deleted, or any entity. */
  knows_subject(id) {
    return this.store.blocks.q.block.get(id) !== undefined || this.q.entity.get(id) !== undefined;
  }

  live_facts(entity) {
    return this.q.live.all(entity).map(public_fact);
  }

  all_live_facts() {
    return this.q.all_live.all().map(public_fact);
  }

  ended_facts(entity, limit = 50) {
    return this.q.ended.all(entity, limit).map(public_fact);
  }

  incoming_facts(id) {
    return this.q.incoming.all(id, id).map(public_fact);
  }

  facts_of(entity, attribute) {
    return this.q.of_attribute.all(entity, attribute).map(public_fact);
  }

  /**
   * Records one fact. `replaces` picks the live facts of the same entity and attribute that it ends: "all" (a value
   * of cardinality one), "same" (only one with the same source and value) or "none".
   */
  add_fact({ id = null, entity, attribute, value, ref = null, source, confidence = null, anchor = null, replaces = 'all' }) {
    return this.store.write(() => {
      const now = this.store.now();
      const value_json = JSON.stringify(value ?? null);
      // Nothing to end: the live facts there are not even read.
      for (const old of replaces === 'none' ? [] : this.q.of_attribute.all(entity, attribute)) {
        if (replaces === 'all' || (replaces === 'same' && old.source === source && old.value === value_json)) {
          if (this.q.end.run(now, old.id).changes > 0) this.#event('fact.ended', old, now, source, 'replaced');
        }
      }
      return public_fact(this.#insert_fact({ id, entity, attribute, value, ref, source, confidence, anchor }, now));
    });
  }

  /**
   * Records many facts of one entity and attribute by one writer, ending none, as one write; answers their ids.
   * Each of `values` is { value, ref, confidence, anchor }.
   */
  add_facts({ entity, attribute, source, values }) {
    return this.store.write(() => {
      const now = this.store.now();
      return values.map(({ value, ref = null, confidence = null, anchor = null }) => this.#insert_fact({ entity, attribute, value, ref, source, confidence, anchor }, now).id);
    });
  }

  // A fact's id is made here unless its writer made it already (a plugin's value is answered before it is written).
  #insert_fact({ id = null, entity, attribute, value, ref, source, confidence, anchor }, now) {
    const row = {
      id: id ?? new_id('f_'),
      entity,
      attribute,
      value: JSON.stringify(value ?? null),
      ref,
      source,
      confidence,
      anchor: anchor === null ? null : JSON.stringify(anchor),
      created_at: now,
    };
    this.q.insert.run(row);
    this.#event('fact.asserted', row, now, source, value ?? null);
    return row;
  }

  /** Ends the live facts with these ids, as one write; answers how many ended. */
  end_fact_ids(ids) {
    return this.store.write(() => {
      const now = this.store.now();
      let ended = 0;
      for (const id of ids) {
        const old = this.q.by_id.get(id);
        if (!old || this.q.end.run(now, id).changes === 0) continue;
        this.#event('fact.ended', old, now, old.source, 'cleared');
        ended += 1;
      }
      return ended;
    });
  }

  /** Ends the live facts of an entity and attribute that `keep` picks; answers how many ended. */
  end_facts(entity, attribute, pick) {
    return this.store.write(() => {
      const now = this.store.now();
      let ended = 0;
      for (const old of this.q.of_attribute.all(entity, attribute)) {
        if (!pick(public_fact(old))) continue;
        const changes = this.q.end.run(now, old.id).changes;
        // Each caller ends only facts of the writer it acts for, so the fact's source is who ended it.
        if (changes > 0) this.#event('fact.ended', old, now, old.source, 'cleared');
        ended += changes;
      }
      return ended;
    });
  }

  /**
   * Ends every live fact that \`pick\` chooses and keeps it aside under \`owner\` (a plugin turned off); answers how
   * many. \`bring_back(owner)\` makes them live again.
   */
  set_facts_aside(owner, pick) {
    return this.store.write(() => {
      const now = this.store.now();
      const after = this.q.last_rowid.get().r;
      let ended = 0;
      for (const row of this.q.all_live.all()) {
        if (!pick(public_fact(row))) continue;
        this.q.end.run(now, row.id);
        this.q.set_aside.run(owner, row.id, after);
        this.#event('fact.ended', row, now, row.source, 'set aside');
        ended += 1;
      }
      return ended;
    });
  }

  /**
   * Makes the facts kept aside under \`owner\` live again, except where something was said on the same entity and
   * attribute after they were set aside (that newer word stays). Answers how many came back.
   */
  bring_back(owner) {
    return this.store.write(() => {
      let revived = 0;
      for (const f of this.q.aside_of.all(owner)) {
        if (this.q.said_since.get({ entity: f.entity, attribute: f.attribute, after: f.after })) continue;
        const changes = this.q.revive.run(f.fact).changes;
        if (changes > 0) {
          const row = this.q.by_id.get(f.fact);
          this.#event('fact.asserted', row, this.store.now(), row.source, JSON.parse(row.value));
        }
        revived += changes;
      }
      this.q.drop_aside.run(owner);
      return revived;
    });
  }

  entity(id) {
    const row = this.q.entity.get(id);
    return row ? public_entity(row) : null;
  }

  /**
   * The live things whose label holds every word of the query (case and accents ignored): the label equal to the
   * query first, then those starting with it, then the rest, each by label; at most `limit`.
   */
  search_entities(query, limit) {
    const words = search_fold(query).split(/\s+/).filter(Boolean);
    if (words.length === 0) return [];
    // The longest word narrows the rows most.
    const [first, ...rest] = [...words].sort((a, b) => b.length - a.length);
    const whole = words.join(' ');
    const closeness = (label) => (label === whole ? 0 : label.startsWith(whole) ? 1 : 2);
    return this.q.labelled
      .all(first)
      .map((row) => ({ row, folded: search_fold(row.label) }))
      .filter(({ folded }) => rest.every((w) => folded.includes(w)))
      .sort(
        (a, b) =>
          closeness(a.folded) - closeness(b.folded) ||
          a.folded.localeCompare(b.folded) ||
          (a.row.id < b.row.id ? -1 : a.row.id > b.row.id ? 1 : 0),
      )
      .slice(0, limit)
      .map(({ row }) => ({ id: row.id, kind: row.kind, label: row.label }));
  }

  entities_of_kind(kind) {
    return this.q.of_kind.all(kind).map(public_entity);
  }

  /** Makes a thing unless it exists; answers whether it was made now. */
  ensure_entity({ id, kind, label }) {
    return this.q.insert_entity.run(id, kind, label ?? null, this.store.now()).changes === 1;
  }

  /** Merges one thing into another of the same kind: its facts, and the facts pointing at it, move to the other. */
  merge_entity(id, into) {
    return this.store.write(() => {
      const from = this.q.entity.get(id);
      const to = this.q.entity.get(into);
      if (!from || from.deleted_at !== null) throw new InputError(`no item ${id}`, 404);
      if (!to || to.deleted_at !== null) throw new InputError(`no item ${into}`, 404);
      if (from.merged_into !== null) throw new InputError('this item was merged already', 409);
      if (to.merged_into !== null) throw new InputError('the other item was merged into another', 409);
      if (from.kind !== to.kind) throw new InputError(`a ${from.kind} can only be merged into another ${from.kind}`);
      const moved = this.q.move_entity.run(into, id).changes + this.q.move_ref.run(into, JSON.stringify(into), id).changes;
      this.q.merge_entity.run(into, id);
      return { into, moved };
    });
  }
}
