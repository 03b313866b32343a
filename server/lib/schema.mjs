// What facts may say: the attributes (the system's own and those of the listed plugins), the types the plugins
// declare, the names of the sources that write facts, and the check of a value against its attribute.
import { ID_RE, InputError } from './store.mjs';

// The most a person may write in one text value: 10,000 characters. What a plugin writes is held to it too.
export const TEXT_LIMIT = 10_000;
const MAX_JSON_VALUE = 100_000;
const VALUE_TYPES = new Set(['text', 'number', 'date', 'bool', 'ref', 'enum', 'json']);
// A day, and at most a time of that day after it: the whole value, nothing after it. Bounded by its own shape: at most
// 35 characters.
const DATE_RE = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,3})?)?(?:Z|[+-](\d{2}):(\d{2}))?)?$/;
const MONTH_NAMES = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

function days_in_month(year, month) {
  if (month === 2) return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/**
 * Why a date value (YYYY-MM-DD, perhaps with a time of that day: THH:MM, seconds, a zone) is not a day of the
 * calendar ("April 2026 has 30 days") or a time of a day, or null when it is one. A date value that is stored must be
 * one, or it would fall on no day, or on another month's.
 */
export function not_a_day(text) {
  const m = typeof text === 'string' ? DATE_RE.exec(text) : null;
  if (!m) return 'it is not written YYYY-MM-DD';
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12) return `there is no month ${m[2]}`;
  const days = days_in_month(year, month);
  if (day < 1 || day > days) return `${MONTH_NAMES[month - 1]} ${m[1]} has ${days} days`;
  const [hour, minute, second, zone_hour, zone_minute] = [m[4], m[5], m[6], m[7], m[8]].map((n) => (n === undefined ? 0 : Number(n)));
  if (hour > 23 || minute > 59 || second > 59) return `there is no time ${text.slice(11, 19)} in a day`;
  if (zone_hour > 23 || zone_minute > 59) return 'its time zone is not one of ±HH:MM';
  return null;
}

export const CORE_ATTRIBUTES = [
  { ident: 'core/due', valueType: 'date', cardinality: 'one', label: 'Due', display: 'due {value}' },
  {
    ident: 'core/status',
    valueType: 'enum',
    cardinality: 'one',
    label: 'Status',
    display: '{value}',
    options: ['todo', 'doing', 'done'],
  },
  { ident: 'core/refers-to', valueType: 'ref', cardinality: 'many', label: 'Refers to' },
  { ident: 'core/concept', valueType: 'ref', cardinality: 'many', label: 'Concept' },
].map((a) => ({ owner: 'core', display: null, options: null, ...a }));

// The attributes of the built-in tasks: what counts as a task, and its place on the board.
export const TASK_ATTRIBUTES = [
  { ident: 'tasks/task', valueType: 'bool', cardinality: 'one', label: 'Task', display: '{label}' },
  { ident: 'tasks/order', valueType: 'number', cardinality: 'one', label: 'Order' },
].map((a) => ({ owner: 'core.tasks', display: null, options: null, ...a }));

// The attributes of the built-in flashcards: what makes a paragraph a card, and its review schedule.
export const CARD_ATTRIBUTES = [
  { ident: 'cards/card', valueType: 'bool', cardinality: 'one', label: 'Flashcard', display: '{label}' },
  { ident: 'cards/front', valueType: 'text', cardinality: 'one', label: 'Front' },
  { ident: 'cards/priority', valueType: 'enum', cardinality: 'one', label: 'Priority', options: ['high', 'normal', 'low'] },
  { ident: 'cards/due', valueType: 'date', cardinality: 'one', label: 'Due' },
  { ident: 'cards/interval', valueType: 'number', cardinality: 'one', label: 'Interval' },
  { ident: 'cards/ease', valueType: 'number', cardinality: 'one', label: 'Ease' },
  { ident: 'cards/reviews', valueType: 'number', cardinality: 'one', label: 'Reviews' },
].map((a) => ({ owner: 'core.cards', display: null, options: null, ...a }));

// The attributes of the built-in library: what a work is called, who wrote it, what kind it is, and where it
// stands on the reading list.
export const LIBRARY_ATTRIBUTES = [
  { ident: 'library/title', valueType: 'text', cardinality: 'one', label: 'Title' },
  { ident: 'library/author', valueType: 'text', cardinality: 'one', label: 'Author' },
  { ident: 'library/kind', valueType: 'enum', cardinality: 'one', label: 'Kind', options: ['book', 'paper', 'article', 'link'] },
  { ident: 'library/year', valueType: 'number', cardinality: 'one', label: 'Year' },
  { ident: 'library/status', valueType: 'enum', cardinality: 'one', label: 'Status', options: ['want', 'reading', 'read'] },
  { ident: 'library/order', valueType: 'number', cardinality: 'one', label: 'Order' },
  { ident: 'library/topics', valueType: 'ref', cardinality: 'many', label: 'Topics' },
].map((a) => ({ owner: 'core.library', display: null, options: null, ...a }));

// The attributes of the built-in research half: topics, open questions and claims, and how they connect.
export const RESEARCH_ATTRIBUTES = [
  { ident: 'research/topic', valueType: 'bool', cardinality: 'one', label: 'Topic', display: '{label}' },
  { ident: 'research/question', valueType: 'bool', cardinality: 'one', label: 'Question', display: '{label}' },
  { ident: 'research/claim', valueType: 'bool', cardinality: 'one', label: 'Claim', display: '{label}' },
  { ident: 'research/status', valueType: 'enum', cardinality: 'one', label: 'Status', options: ['open', 'exploring', 'answered'] },
  { ident: 'research/order', valueType: 'number', cardinality: 'one', label: 'Order' },
  { ident: 'research/topics', valueType: 'ref', cardinality: 'many', label: 'Topics' },
  { ident: 'research/questions', valueType: 'ref', cardinality: 'many', label: 'Questions' },
  { ident: 'research/works', valueType: 'ref', cardinality: 'many', label: 'Works' },
  { ident: 'research/supported-by', valueType: 'ref', cardinality: 'many', label: 'Supported by' },
  { ident: 'research/contradicted-by', valueType: 'ref', cardinality: 'many', label: 'Contradicted by' },
  { ident: 'research/cites', valueType: 'ref', cardinality: 'many', label: 'Cites' },
].map((a) => ({ owner: 'core.research', display: null, options: null, ...a }));

const text_or_null = (value) => (typeof value === 'string' && value !== '' ? value : null);

/** One declared attribute in the form the page reads; null when the declaration is unusable. */
function attribute_def(raw, owner) {
  if (!raw || typeof raw !== 'object') return null;
  const { ident, valueType } = raw;
  if (typeof ident !== 'string' || !/^[a-z0-9._-]+\/[A-Za-z0-9._-]+$/.test(ident)) return null;
  if (!VALUE_TYPES.has(valueType)) return null;
  return {
    ident,
    valueType,
    cardinality: raw.cardinality === 'many' ? 'many' : 'one',
    owner,
    label: text_or_null(raw.label) ?? ident.slice(ident.indexOf('/') + 1),
    display: text_or_null(raw.display),
    options: Array.isArray(raw.options) ? raw.options.filter((o) => typeof o === 'string') : null,
  };
}

/** Every known attribute by ident: the system's own first; a plugin cannot redefine one that exists. */
export function attribute_map(plugins) {
  const own = [...CORE_ATTRIBUTES, ...TASK_ATTRIBUTES, ...CARD_ATTRIBUTES, ...LIBRARY_ATTRIBUTES, ...RESEARCH_ATTRIBUTES];
  const map = new Map(own.map((a) => [a.ident, a]));
  for (const plugin of plugins) {
    for (const raw of Array.isArray(plugin.attributes) ? plugin.attributes : []) {
      const def = attribute_def(raw, plugin.id);
      if (def && !map.has(def.ident)) map.set(def.ident, def);
    }
  }
  return map;
}

// Where a field's value comes from, in steps, and how an edit of it is written back. `fields` are the other fields
// of its type (a path starts at one of them).
export function field_lineage(def, fields = {}) {
  if (def.text !== undefined) return { lineage: [{ text: def.text }], write: 'words' };
  if (def.structure !== undefined) {
    return { lineage: [{ structure: def.structure }], write: def.structure === 'parent' ? 'move' : 'read-only' };
  }
  if (def.fact !== undefined) return { lineage: [{ fact: def.fact }], write: 'fact' };
  if (def.ref !== undefined) return { lineage: [{ fact: def.ref }, { type: def.type }], write: 'fact' };
  if (Array.isArray(def.path)) {
    const [via, field] = def.path;
    const ref = fields[via];
    if (ref && typeof ref.ref === 'string') return { lineage: [{ fact: ref.ref }, { type: ref.type, field }], write: 'read-only' };
    return { lineage: def.path.map((p) => ({ field: p })), write: 'read-only' };
  }
  if (typeof def.collect === 'string') return { lineage: [{ type: def.collect }, { type: def.collect, field: def.on }], write: 'read-only' };
  if (typeof def.count === 'string') return { lineage: [{ field: def.count }], write: 'read-only' };
  return { lineage: [], write: 'read-only' };
}

// The other types a type's field reads: by a reference to it, a path through such a reference, or a collection.
function read_types(fields) {
  const reads = new Map();
  const add = (type, name) => {
    if (typeof type !== 'string') return;
    if (!reads.has(type)) reads.set(type, []);
    if (!reads.get(type).includes(name)) reads.get(type).push(name);
  };
  for (const [name, def] of Object.entries(fields)) {
    if (!def || typeof def !== 'object') continue;
    if (typeof def.ref === 'string') add(def.type, name);
    if (typeof def.collect === 'string') add(def.collect, name);
    if (Array.isArray(def.path) && fields[def.path[0]]?.ref !== undefined) add(fields[def.path[0]].type, name);
  }
  return reads;
}

/** The types the listed plugins declare, as GET /api/types answers them, each with the types that read it. */
export function type_list(plugins) {
  const types = [];
  const reads_of = new Map();
  for (const plugin of plugins) {
    for (const raw of Array.isArray(plugin.types) ? plugin.types : []) {
      if (!raw || typeof raw.id !== 'string') continue;
      const where = raw.where && typeof raw.where === 'object' ? raw.where : null;
      const membership = where && typeof where.fact === 'string' ? { attribute: where.fact } : null;
      const declared = raw.fields && typeof raw.fields === 'object' ? raw.fields : {};
      const fields = Object.entries(declared).map(([name, def]) => ({
        name,
        ...field_lineage(def ?? {}, declared),
        def: def ?? {},
      }));
      reads_of.set(raw.id, read_types(declared));
      types.push({
        id: raw.id,
        label: text_or_null(raw.label) ?? raw.id,
        from: raw.from ?? 'block',
        where,
        membership,
        owner: plugin.id,
        title: text_or_null(raw.title),
        fields,
        dependents: [],
      });
    }
  }
  for (const type of types) {
    for (const [reader, reads] of reads_of) {
      const fields = reads.get(type.id);
      if (fields && reader !== type.id) type.dependents.push({ type: reader, fields });
    }
  }
  return types;
}

/** The display name of each source of the given facts: a plugin's name for its own facts and its computations'. */
export function writer_names(plugins, facts) {
  const names = {};
  const by_computation = new Map();
  const by_id = new Map();
  for (const plugin of plugins) {
    by_id.set(plugin.id, plugin.name ?? plugin.id);
    for (const c of Array.isArray(plugin.computations) ? plugin.computations : []) {
      if (c && typeof c.id === 'string') by_computation.set(c.id, plugin.name ?? plugin.id);
    }
  }
  for (const { source } of facts) {
    if (source in names) continue;
    if (source.startsWith('plugin:') && by_id.has(source.slice(7))) names[source] = by_id.get(source.slice(7));
    if (source.startsWith('computation:')) {
      const id = source.slice(12).replace(/@[^@]*$/, '');
      if (by_computation.has(id)) names[source] = by_computation.get(id);
    }
  }
  return names;
}

/**
 * Checks a value against its attribute and answers the fact's value and reference. A reference must name a block
 * or a thing the store knows (`known`).
 */
export function checked_value(def, value, known) {
  const wrong = (what) => new InputError(`${def.ident} takes ${what}`);
  switch (def.valueType) {
    case 'text':
      if (typeof value !== 'string' || value.trim() === '') throw wrong('non-empty text');
      if (value.length > TEXT_LIMIT) throw new InputError('value is too long', 413);
      return { value, ref: null };
    case 'number':
      if (typeof value !== 'number' || !Number.isFinite(value)) throw wrong('a number');
      return { value, ref: null };
    case 'date':
      if (typeof value !== 'string' || !DATE_RE.test(value)) throw wrong('a date (YYYY-MM-DD)');
      if (not_a_day(value) !== null) {
        throw wrong(`a date (YYYY-MM-DD), and there is no ${value}: ${not_a_day(value)}`);
      }
      return { value, ref: null };
    case 'bool':
      if (typeof value !== 'boolean') throw wrong('true or false');
      return { value, ref: null };
    case 'enum':
      if (typeof value !== 'string' || !(def.options ?? []).includes(value)) {
        throw wrong(`one of ${(def.options ?? []).join(', ')}`);
      }
      return { value, ref: null };
    case 'ref':
      if (typeof value !== 'string' || !ID_RE.test(value)) throw wrong('the id of a paragraph or item');
      if (!known(value)) throw new InputError(`no paragraph or item ${value}`, 404);
      return { value, ref: value };
    case 'json': {
      const text = JSON.stringify(value);
      if (text === undefined) throw wrong('a JSON value');
      if (text.length > MAX_JSON_VALUE) throw new InputError('value is too long', 413);
      return { value, ref: null };
    }
    default:
      throw wrong('no value');
  }
}
