// Each plugin's schema history: the attributes and types it declared when its code last ran, and a migration
// recorded whenever a newer declaration differs from that one. A migration holds the steps the plugin declared for
// it (its `migrations` entries between the two schema versions) and then the changes found by comparing the two
// declarations that no declared step covers. Only additive changes (a new attribute, a new field of a type) need no
// step: a declaration with any other change that no step explains is refused, and the last one stays.
const SCHEMA = `
CREATE TABLE IF NOT EXISTS plugin_schemas (
  plugin TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  schema_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plugin_migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plugin TEXT NOT NULL,
  from_version INTEGER NOT NULL,
  to_version INTEGER NOT NULL,
  at INTEGER NOT NULL,
  note TEXT,
  ops_json TEXT NOT NULL,
  inferred INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS plugin_migrations_by_plugin ON plugin_migrations (plugin, id);
`;

const OPS = new Set(['add', 'addField', 'addValues', 'rename', 'renameField', 'convert', 'extract', 'drop']);
const ADDITIVE = new Set(['add', 'addField']);
const MAX_OPS = 200;

const list = (value) => (Array.isArray(value) ? value : []);
const version_of = (info) => (Number.isSafeInteger(info?.schemaVersion) ? info.schemaVersion : 1);
const text_or_null = (value) => (typeof value === 'string' ? value : null);

/** The part of a declaration that a migration is about: attributes with their value type, cardinality and options, types with their fields. */
export function declared_schema(info) {
  const attributes = {};
  for (const a of list(info?.attributes)) {
    if (typeof a?.ident === 'string') {
      attributes[a.ident] = {
        options: list(a.options).filter((o) => typeof o === 'string'),
        valueType: text_or_null(a.valueType),
        cardinality: text_or_null(a.cardinality),
      };
    }
  }
  const types = {};
  for (const t of list(info?.types)) {
    if (typeof t?.id === 'string') types[t.id] = Object.keys(t.fields && typeof t.fields === 'object' ? t.fields : {});
  }
  return { attributes, types };
}

// An attribute's value as one phrase: "text", "enum, many".
const shape = (a) => [a.valueType ?? 'any value', ...(a.cardinality === 'many' ? ['many'] : [])].join(', ');

/**
 * The changes from one declared schema to the next, as migration ops. Three kinds of change have no op of their
 * own and are found only to be explained (or refused): `dropValues` (an enum lost values), `retype` (the value
 * type or cardinality changed; both must be known) and `dropField` (a type lost a field).
 */
export function compared_ops(before, after) {
  const ops = [];
  for (const [ident, a] of Object.entries(after.attributes)) {
    const old = before.attributes[ident];
    if (!old) ops.push({ op: 'add', attribute: ident });
    else {
      const values = a.options.filter((o) => !old.options.includes(o));
      if (values.length > 0) ops.push({ op: 'addValues', attribute: ident, values });
      const lost = old.options.filter((o) => !a.options.includes(o));
      if (lost.length > 0) ops.push({ op: 'dropValues', attribute: ident, values: lost });
      const known = (x) => x.valueType != null && x.cardinality != null;
      if (known(old) && known(a) && shape(old) !== shape(a)) ops.push({ op: 'retype', attribute: ident, from: shape(old), to: shape(a) });
    }
  }
  for (const [id, fields] of Object.entries(after.types)) {
    for (const field of fields) if (!(before.types[id] ?? []).includes(field)) ops.push({ op: 'addField', type: id, field });
  }
  for (const [id, fields] of Object.entries(before.types)) {
    // A type that is gone altogether is not a change of its fields.
    if (!after.types[id]) continue;
    for (const field of fields) if (!after.types[id].includes(field)) ops.push({ op: 'dropField', type: id, field });
  }
  for (const ident of Object.keys(before.attributes)) {
    if (!after.attributes[ident]) ops.push({ op: 'drop', attribute: ident });
  }
  return ops;
}

// Whether a declared op already says what a found change says (the same op on the same thing, a conversion of the
// attribute's values, or a rename or an extraction that explains an attribute or a field coming or going).
function covered(found, declared) {
  return declared.some((d) => {
    if (d.op === found.op && d.attribute !== undefined && d.attribute === found.attribute) return true;
    if (d.op === 'convert' && ['addValues', 'dropValues', 'retype'].includes(found.op)) return d.attribute === found.attribute;
    if (found.op === 'addField' && d.op === 'addField') return d.type === found.type && d.field === found.field;
    if (found.op === 'addField' && d.op === 'renameField') return d.type === found.type && d.to === found.field;
    if (found.op === 'dropField' && d.op === 'renameField') return d.type === found.type && d.from === found.field;
    if (found.op === 'add' && d.op === 'extract') return d.ref === found.attribute;
    if (d.op === 'rename') return (found.op === 'add' && d.to === found.attribute) || (found.op === 'drop' && d.from === found.attribute);
    return false;
  });
}

// A change nothing explains, in words.
function change_words(op) {
  switch (op.op) {
    case 'drop':
      return `${op.attribute} is no longer declared`;
    case 'addValues':
      return `${op.attribute} has new values (${op.values.join(', ')})`;
    case 'dropValues':
      return `${op.attribute} lost the values ${op.values.join(', ')}`;
    case 'retype':
      return `${op.attribute} changed from ${op.from} to ${op.to}`;
    case 'dropField':
      return `${op.type} lost its field ${op.field}`;
    default:
      return `${op.op} ${op.attribute ?? op.field ?? ''}`.trim();
  }
}

/** The text a plugin whose declaration is refused gets, naming each change nothing explains. */
export function refusal_text(changes) {
  return `Its schema changed in ways no migration explains: ${changes.map(change_words).join('; ')}. Raise its schemaVersion and add a migration that says what changed.`;
}

export class SchemaHistory {
  constructor(db, now = () => Date.now()) {
    db.exec(SCHEMA);
    this.now = now;
    this.q = {
      schema: db.prepare('SELECT version, schema_json FROM plugin_schemas WHERE plugin = ?'),
      put_schema: db.prepare(
        `INSERT INTO plugin_schemas (plugin, version, schema_json) VALUES (?, ?, ?)
         ON CONFLICT (plugin) DO UPDATE SET version = excluded.version, schema_json = excluded.schema_json`,
      ),
      add: db.prepare(
        `INSERT INTO plugin_migrations (plugin, from_version, to_version, at, note, ops_json, inferred)
         VALUES (@plugin, @from, @to, @at, @note, @ops, @inferred)`,
      ),
      all: db.prepare('SELECT * FROM plugin_migrations ORDER BY id DESC LIMIT 500'),
      of: db.prepare('SELECT * FROM plugin_migrations WHERE plugin = ? ORDER BY id DESC LIMIT 500'),
    };
  }

  // The declared steps that lead from the last declaration to this one, and the changes found that none covers.
  #compare(last, info) {
    const version = version_of(info);
    const steps = list(info?.migrations).filter(
      (m) => Number.isSafeInteger(m?.from) && Number.isSafeInteger(m?.to) && m.from >= last.version && m.to <= version,
    );
    const declared = steps.flatMap((m) => list(m.ops)).filter((op) => OPS.has(op?.op));
    const found = compared_ops(JSON.parse(last.schema_json), declared_schema(info)).filter((op) => !covered(op, declared));
    return { steps, declared, found, unexplained: found.filter((op) => !ADDITIVE.has(op.op)) };
  }

  /**
   * Checks a plugin's declaration, as just read from its code, against the last one that ran: gives the text of
   * its refusal when it changes more than additively and its migrations don't explain it, else null.
   */
  check(plugin, info) {
    const last = this.q.schema.get(plugin);
    if (!last) return null;
    const { unexplained } = this.#compare(last, info);
    return unexplained.length > 0 ? refusal_text(unexplained) : null;
  }

  /**
   * Takes a plugin's declaration as the one that runs now: records a migration when it differs from the last one.
   * Gives the migration, null when nothing changed, or `{ refused }` (and keeps the last one) when the change is
   * not explained.
   */
  observe(plugin, info) {
    const schema = declared_schema(info);
    const version = version_of(info);
    const last = this.q.schema.get(plugin);
    const text = JSON.stringify(schema);
    if (last && last.schema_json === text && last.version === version) return null;
    if (!last) {
      this.q.put_schema.run(plugin, version, text);
      return null;
    }
    const { steps, declared, found, unexplained } = this.#compare(last, info);
    if (unexplained.length > 0) return { refused: refusal_text(unexplained) };
    this.q.put_schema.run(plugin, version, text);
    const ops = [...declared, ...found].slice(0, MAX_OPS);
    if (ops.length === 0) return null;
    const notes = steps.map((m) => m.note).filter((n) => typeof n === 'string' && n !== '');
    const row = {
      plugin,
      from: last.version,
      to: version,
      at: this.now(),
      note: notes.length > 0 ? notes.join('; ') : null,
      ops: JSON.stringify(ops),
      inferred: Math.min(found.length, ops.length),
    };
    this.q.add.run(row);
    return row;
  }

  /** The older names of a plugin's attributes, from the renames it recorded: ident to its aliases, newest first. */
  aliases(plugin) {
    const out = new Map();
    for (const m of [...this.migrations(plugin)].reverse()) {
      for (const op of m.ops) {
        if (op.op !== 'rename' || typeof op.from !== 'string' || typeof op.to !== 'string' || op.from === op.to) continue;
        const names = [op.from, ...(out.get(op.from) ?? [])].filter((n) => n !== op.to);
        out.delete(op.from);
        out.set(op.to, [...new Set([...names, ...(out.get(op.to) ?? [])])]);
      }
    }
    return out;
  }

  /** The recorded migrations, newest first, of every plugin or of one. */
  migrations(plugin = null) {
    const rows = plugin === null ? this.q.all.all() : this.q.of.all(plugin);
    return rows.map((r) => ({
      id: String(r.id),
      owner: r.plugin,
      from: r.from_version,
      to: r.to_version,
      at: r.at,
      note: r.note,
      ops: JSON.parse(r.ops_json),
      inferred: r.inferred,
    }));
  }
}

// The things an op changes: attributes by ident, fields by "<type>.<field>".
function touched(op) {
  switch (op.op) {
    case 'rename':
      return { attributes: [op.from], fields: [] };
    case 'renameField':
      return { attributes: [], fields: [`${op.type}.${op.from}`] };
    case 'addField':
      return { attributes: [], fields: [] };
    case 'add':
      return { attributes: [], fields: [] };
    default:
      return { attributes: [op.attribute], fields: [] };
  }
}

// How an op leaves a reader of what it changes.
const OP_STATUS = {
  addValues: ['Safe, with a note', 'its values can also be new ones'],
  rename: ['Adapted', 'the old name stays an alias'],
  renameField: ['Adapted', 'the old field name still resolves'],
  convert: ['Adapted', 'older values are translated when read'],
  extract: ['Safe', 'the text facts stay'],
  drop: ['Needs attention', 'it is no longer written'],
};
const RANK = ['Safe', 'Safe, with a note', 'Adapted', 'Needs attention'];

/**
 * Who reads what a migration changed: the other plugins' types whose fields or conditions read a changed attribute
 * or field, and their computations that list it in `reads`. Each reader gets the worst status of the ops it meets.
 */
export function migration_impact(migration, plugins) {
  const readers = new Map();
  const meet = (key, base, reads, op) => {
    const [status, reason] = OP_STATUS[op.op] ?? ['Safe', ''];
    const entry = readers.get(key) ?? { ...base, reads: [], status: 'Safe', reasons: [] };
    if (!entry.reads.includes(reads)) entry.reads.push(reads);
    if (RANK.indexOf(status) > RANK.indexOf(entry.status)) entry.status = status;
    if (reason && !entry.reasons.includes(reason)) entry.reasons.push(reason);
    readers.set(key, entry);
  };
  for (const op of migration.ops) {
    const { attributes, fields } = touched(op);
    if (attributes.length === 0 && fields.length === 0) continue;
    for (const plugin of plugins) {
      if (plugin.id === migration.owner) continue;
      for (const type of list(plugin.types)) {
        const text = JSON.stringify(type ?? null);
        for (const a of attributes) if (text.includes(JSON.stringify(a))) meet(`type:${type.id}`, { name: type.label ?? type.id, kind: 'type', owner: plugin.id }, a, op);
        for (const f of fields) {
          const [t, field] = [f.slice(0, f.lastIndexOf('.')), f.slice(f.lastIndexOf('.') + 1)];
          if (text.includes(JSON.stringify(t)) && text.includes(JSON.stringify(field))) {
            meet(`type:${type.id}`, { name: type.label ?? type.id, kind: 'type', owner: plugin.id }, f, op);
          }
        }
      }
      for (const c of list(plugin.computations)) {
        for (const a of attributes) {
          if (list(c?.reads).includes(a)) meet(`computation:${c.id}`, { name: c.label ?? c.id, kind: 'computation', owner: plugin.id }, a, op);
        }
      }
    }
  }
  return [...readers.values()].map((r) => ({ ...r, reads: r.reads.join(', '), reasons: r.reasons }));
}
