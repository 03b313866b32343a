// The views the notes server runs over the notes: a table or a board of the instances of a type, the month
// calendar of the date facts, and gathered pages (the paragraphs about a few words, kept once saved), with the
// operations that edit them. Every edit is a fact the person sets or a change of their words, so a view is only
// another way of looking at the same notes.
import { attribute_map, checked_value, field_lineage, not_a_day, type_list } from './schema.mjs';
import { ID_RE, InputError, new_id } from './store.mjs';
import { parse_query } from './query.mjs';
import { key_after } from './plugins/order.mjs';
import { run_plugin_view } from './plugin_views.mjs';

const PERSON = 'user';
const MAX_TITLE = 2_000;
const MAX_PAGE_ITEMS = 1_000;
const GATHER_LIMIT = 50;
const MONTH_RE = /^(\d{4})-(\d{2})$/;
const DAY_RE = /^\d{4}-\d{2}-\d{2}$/;

export const VIEW_TYPES = [
  { id: 'core.table', label: 'Table', ops: ['setField', 'setFields', 'addInstance', 'removeInstance'], owner: 'core' },
  { id: 'core.board', label: 'Board', ops: ['setField', 'setFields', 'move', 'addInstance', 'removeInstance'], owner: 'core' },
  { id: 'core.calendar', label: 'Calendar', ops: ['move'], owner: 'core' },
  { id: 'core.page', label: 'Gathered page', ops: ['pin', 'unpin', 'move', 'drop'], owner: 'core.gather' },
  { id: 'core.plugin-view', label: 'Plugin view', ops: [], owner: 'core' },
];

// The types the system brings itself: the tasks of the built-in tasks plugin, and concepts (which this server,
// running no model, never finds).
const BUILT_IN_TYPES = [
  {
    id: 'tasks/Task',
    label: 'Task',
    owner: 'core.tasks',
    where: { fact: 'tasks/task', is: true },
    title: 'title',
    canAdd: true,
    fields: {
      title: { text: 'firstLine', label: 'Task' },
      status: { fact: 'core/status' },
      due: { fact: 'core/due' },
      order: { fact: 'tasks/order' },
      note: { structure: 'note', label: 'Note' },
    },
  },
  {
    id: 'cards/Card',
    label: 'Flashcard',
    owner: 'core.cards',
    where: { fact: 'cards/card', is: true },
    title: 'front',
    fields: {
      front: { fact: 'cards/front', label: 'Front' },
      answer: { text: 'full', label: 'Answer' },
      priority: { fact: 'cards/priority', default: 'normal' },
      due: { fact: 'cards/due' },
      interval: { fact: 'cards/interval' },
      ease: { fact: 'cards/ease' },
      reviews: { fact: 'cards/reviews' },
      note: { structure: 'note', label: 'Note' },
    },
  },
  {
    id: 'library/Work',
    label: 'Work',
    owner: 'core.library',
    // A paragraph that names a work (by the library's title, or a plugin's title aligned with it) is one.
    where: { fact: 'library/title' },
    title: 'title',
    fields: {
      title: { fact: 'library/title' },
      author: { fact: 'library/author' },
      kind: { fact: 'library/kind' },
      year: { fact: 'library/year' },
      status: { fact: 'library/status', default: 'want' },
      order: { fact: 'library/order' },
      notes: { structure: 'note', label: 'Notes' },
      topics: { ref: 'library/topics', type: 'research/Topic' },
    },
  },
  {
    id: 'research/Topic',
    label: 'Topic',
    owner: 'core.research',
    where: { fact: 'research/topic', is: true },
    title: 'name',
    fields: {
      name: { text: 'firstLine', label: 'Name' },
      noteCount: { path: ['notes', 'count'], label: 'Notes', valueType: 'number' },
      notes: { structure: 'note', label: 'Note' },
      questions: { ref: 'research/questions', type: 'research/Question' },
      works: { ref: 'research/works', type: 'library/Work' },
    },
  },
  {
    id: 'research/Question',
    label: 'Question',
    owner: 'core.research',
    where: { fact: 'research/question', is: true },
    title: 'question',
    canAdd: true,
    fields: {
      question: { text: 'firstLine', label: 'Question' },
      status: { fact: 'research/status', default: 'open' },
      order: { fact: 'research/order' },
      topics: { ref: 'research/topics', type: 'research/Topic' },
      note: { structure: 'note', label: 'Note' },
    },
  },
  {
    id: 'research/Claim',
    label: 'Claim',
    owner: 'core.research',
    where: { fact: 'research/claim', is: true },
    title: 'claim',
    fields: {
      claim: { text: 'firstLine', label: 'Claim' },
      supportedBy: { ref: 'research/supported-by', type: 'research/Claim' },
      contradictedBy: { ref: 'research/contradicted-by', type: 'research/Claim' },
      cites: { ref: 'research/cites', type: 'library/Work' },
      topics: { ref: 'research/topics', type: 'research/Topic' },
    },
  },
  {
    id: 'core/Concept',
    label: 'Concept',
    owner: 'core',
    where: null,
    title: 'name',
    fields: {
      name: { text: 'firstLine', label: 'Name' },
      noteCount: { path: ['notes', 'count'], label: 'Notes', valueType: 'number' },
      summary: { path: ['summary'], label: 'Summary', valueType: 'text' },
      notes: { path: ['notes'], label: 'Where it began', valueType: 'ref' },
    },
  },
];

// How the options of a grouping read as column titles.
const OPTION_LABELS = { todo: 'To do', doing: 'Doing', done: 'Done', want: 'Want to read' };
const option_label = (o) => OPTION_LABELS[o] ?? (o === '' ? o : o[0].toUpperCase() + o.slice(1));

const first_line = (text) => (text ?? '').split('\n')[0];
const is_yours = (source) => source === PERSON || source.startsWith('plugin:');
const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The fact that counts among an attribute's live facts: the person's over others, then the surer, then the newer. */
export function counting_fact(facts) {
  let best = null;
  const rank = (f) => [is_yours(f.source) ? 1 : 0, typeof f.confidence === 'number' ? f.confidence : 1, f.createdAt ?? 0];
  for (const f of facts) {
    if (!best) {
      best = f;
      continue;
    }
    const [a, b] = [rank(f), rank(best)];
    if (a[0] > b[0] || (a[0] === b[0] && (a[1] > b[1] || (a[1] === b[1] && a[2] > b[2])))) best = f;
  }
  return best;
}

function need_id(value, what) {
  if (typeof value !== 'string' || !ID_RE.test(value)) throw new InputError(`${what} must be an id`);
  return value;
}

/** The local calendar day of a time, YYYY-MM-DD. */
function day_of(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export class ViewEngine {
  /** `plugins` answers the listed plugins; `changed` tells the page that facts changed, `blocks_changed` its words. */
  constructor({ store, plugins, changed, blocks_changed }) {
    this.store = store;
    this.plugins = plugins;
    this.changed = changed;
    this.blocks_changed = blocks_changed;
  }

  // ---- Types and instances ----

  #types() {
    return [...BUILT_IN_TYPES, ...type_list(this.plugins())];
  }

  #type(id) {
    if (typeof id !== 'string' || id === '') throw new InputError('the view names no type (settings.type)');
    const raw = this.#types().find((t) => t.id === id);
    if (!raw) throw new InputError(`no type ${id.slice(0, 80)} here: its plugin may be off or removed`, 404);
    const attributes = attribute_map(this.plugins());
    const defs = raw.fields.def === undefined && !Array.isArray(raw.fields) ? raw.fields : null;
    const entries = defs ? Object.entries(defs).map(([name, def]) => ({ name, def })) : raw.fields;
    const fields = entries.map(({ name, def }) => {
      const { write } = field_lineage(def ?? {});
      const fact = typeof def?.fact === 'string' ? def.fact : typeof def?.ref === 'string' ? def.ref : null;
      const attribute = fact ? attributes.get(fact) : null;
      let valueType = def?.valueType ?? null;
      if (!valueType && attribute) valueType = attribute.valueType;
      if (!valueType && def?.text !== undefined) valueType = 'text';
      if (!valueType && def?.structure !== undefined) valueType = 'ref';
      return {
        name,
        label: def?.label ?? attribute?.label ?? name,
        valueType,
        options: attribute?.options ?? null,
        write,
        def: def ?? {},
        attribute: attribute ?? null,
      };
    });
    const where = raw.where && typeof raw.where.fact === 'string' ? raw.where : null;
    return {
      id: raw.id,
      label: raw.label ?? raw.id,
      owner: raw.owner,
      title: raw.title ?? fields.find((f) => f.def.text !== undefined)?.name ?? null,
      canAdd: raw.canAdd === true,
      where,
      fields,
    };
  }

  // The plugins' attributes that mean exactly the same as another (a plugin's `aligns`): views of that one include
  // their facts. Only an attribute the plugin declares itself can be aligned.
  #aligned(attribute) {
    const out = [];
    for (const plugin of this.plugins()) {
      if (!is_object(plugin.aligns)) continue;
      const own = new Set((Array.isArray(plugin.attributes) ? plugin.attributes : []).map((a) => a?.ident));
      for (const [ident, align] of Object.entries(plugin.aligns)) {
        if (is_object(align) && align.with === attribute && align.match !== 'close' && own.has(ident) && ident !== attribute) out.push(ident);
      }
    }
    return out;
  }

  #facts_by_entity(attribute) {
    const by = new Map();
    const facts = [attribute, ...this.#aligned(attribute)].flatMap((a) => this.store.facts_with_attribute(a));
    for (const f of facts) {
      const list = by.get(f.entity);
      if (list) list.push(f);
      else by.set(f.entity, [f]);
    }
    return by;
  }

  /** The ids of the type's instances: live blocks (or things) whose membership fact holds. */
  #members(type) {
    if (!type.where) return [];
    // Without a test, a fact that exists makes an instance.
    const want = type.where.is === undefined ? null : JSON.stringify(type.where.is);
    const out = [];
    for (const [entity, facts] of this.#facts_by_entity(type.where.fact)) {
      const value = counting_fact(facts).value;
      if (want === null ? value === null || value === undefined : JSON.stringify(value) !== want) continue;
      if (this.store.fact_subject(entity) !== null) out.push(entity);
    }
    return out;
  }

  #title_of(id) {
    const block = this.store.live_block(id);
    if (block) return first_line(block.text);
    return this.store.entity(id)?.label ?? '';
  }

  #root_of(block) {
    let cursor = block;
    const seen = new Set();
    while (cursor.parent_id !== null && !seen.has(cursor.id)) {
      seen.add(cursor.id);
      const parent = this.store.live_block(cursor.parent_id);
      if (!parent) break;
      cursor = parent;
    }
    return cursor;
  }

  /** The rows of the given instances: each field's value, who set it and the words it came from. */
  #rows(type, ids) {
    const facts = new Map();
    for (const field of type.fields) {
      if (field.attribute && !facts.has(field.attribute.ident)) facts.set(field.attribute.ident, this.#facts_by_entity(field.attribute.ident));
    }
    return ids.map((id) => {
      const block = this.store.live_block(id);
      const fields = {};
      for (const field of type.fields) {
        const { def } = field;
        if (def.text !== undefined) {
          const text = block ? block.text : (this.store.entity(id)?.label ?? '');
          fields[field.name] = { value: def.text === 'firstLine' ? first_line(text) : text };
        } else if (def.structure !== undefined) {
          let target = null;
          if (block && def.structure === 'note') target = block.parent_id === null ? null : this.#root_of(block);
          if (block && def.structure === 'parent') target = block.parent_id === null ? null : this.store.live_block(block.parent_id);
          fields[field.name] = { value: target ? { id: target.id, title: first_line(target.text) } : null };
        } else if (field.attribute) {
          const fact = counting_fact(facts.get(field.attribute.ident).get(id) ?? []);
          if (!fact) {
            fields[field.name] = { value: def.default ?? null };
            continue;
          }
          const value = field.valueType === 'ref' && fact.ref ? { id: fact.ref, title: this.#title_of(fact.ref) } : fact.value;
          const quote = typeof fact.anchor?.quote === 'string' ? fact.anchor.quote : null;
          fields[field.name] = { value, byYou: is_yours(fact.source), ...(quote ? { quote } : {}) };
        } else {
          fields[field.name] = { value: null };
        }
      }
      const title = type.title && typeof fields[type.title]?.value === 'string' ? fields[type.title].value : this.#title_of(id);
      return { id, title, readOnly: false, createdAt: block?.created_at ?? 0, fields };
    });
  }

  #sorted(rows, sort, type = null) {
    const rules = Array.isArray(sort) ? sort.filter((s) => is_object(s) && typeof s.field === 'string') : [];
    // A field of options sorts in the order of its options ("high", "normal", "low"), not by their words.
    const options = new Map((type?.fields ?? []).filter((f) => Array.isArray(f.options)).map((f) => [f.name, f.options]));
    const key = (row, field) => {
      const v = row.fields[field]?.value;
      const at = options.get(field)?.indexOf(v) ?? -1;
      if (at >= 0) return at;
      return is_object(v) ? (v.title ?? '') : v;
    };
    const compare = (a, b) => {
      for (const { field, dir } of rules) {
        const [x, y] = [key(a, field), key(b, field)];
        if (x === y) continue;
        // Rows without a value go last, whichever the direction.
        if (x === null || x === undefined) return 1;
        if (y === null || y === undefined) return -1;
        const order = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
        if (order !== 0) return dir === 'desc' ? -order : order;
      }
      return a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
    };
    return [...rows].sort(compare);
  }

  #public_type(type) {
    return { id: type.id, label: type.label, title: type.title, canAdd: type.canAdd };
  }

  #public_fields(type) {
    return type.fields.map(({ name, label, valueType, options, write }) => ({ name, label, valueType, options, write }));
  }

  #public_row({ createdAt, ...row }) {
    return row;
  }

  // Whether a row meets a condition: {all}, {any}, {not}, or a fact of a field of the type with no test (it has a
  // value) or `is`, `in`, `lt`, `lte`, `gt`, `gte`; an operand is a value or {param: "today", days}.
  #holds(type, row, cond, params) {
    if (!is_object(cond)) throw new InputError('a condition must be an object');
    if (Array.isArray(cond.all)) return cond.all.every((c) => this.#holds(type, row, c, params));
    if (Array.isArray(cond.any)) return cond.any.some((c) => this.#holds(type, row, c, params));
    if (cond.not !== undefined) return !this.#holds(type, row, cond.not, params);
    if (typeof cond.fact !== 'string') throw new InputError('a condition needs all, any, not or fact');
    const field = type.fields.find((f) => f.attribute?.ident === cond.fact);
    if (!field) throw new InputError(`${type.id} has no field of ${cond.fact.slice(0, 80)}`);
    const value = row.fields[field.name]?.value ?? null;
    const operand = (o) => {
      if (!is_object(o)) return o;
      if (o.param !== 'today' || typeof params.today !== 'string' || !DAY_RE.test(params.today)) {
        throw new InputError('a condition operand names the parameter today, which the view must give as YYYY-MM-DD');
      }
      if (o.days === undefined) return params.today;
      if (!Number.isInteger(o.days)) throw new InputError('days must be a whole number');
      const d = new Date(`${params.today}T00:00:00Z`);
      d.setUTCDate(d.getUTCDate() + o.days);
      return d.toISOString().slice(0, 10);
    };
    const order = (a, b) => (typeof a === 'number' && typeof b === 'number' ? a - b : String(a).localeCompare(String(b)));
    if (cond.is !== undefined) return JSON.stringify(value) === JSON.stringify(operand(cond.is));
    if (Array.isArray(cond.in)) return cond.in.some((v) => JSON.stringify(value) === JSON.stringify(operand(v)));
    if (value === null) return false;
    for (const [key, ok] of [['lt', (n) => n < 0], ['lte', (n) => n <= 0], ['gt', (n) => n > 0], ['gte', (n) => n >= 0]]) {
      if (cond[key] !== undefined) return ok(order(value, operand(cond[key])));
    }
    return true;
  }

  // ---- Running a view ----

  /** Answers the model of a spec (a table, a board, the calendar or a gathered page). */
  run(spec) {
    if (!is_object(spec)) throw new InputError('spec must be a view spec');
    const settings = is_object(spec.settings) ? spec.settings : {};
    switch (spec.type) {
      case 'core.table':
        return this.#table(settings, is_object(spec.params) ? spec.params : {});
      case 'core.board':
        return this.#board(settings);
      case 'core.calendar':
        return this.#calendar(settings);
      case 'core.page':
        return this.#gather(settings);
      case 'core.plugin-view':
        return run_plugin_view(this.store, this.plugins(), settings);
      default:
        throw new InputError(
          typeof spec.type === 'string' ? `no view type ${spec.type.slice(0, 80)} here` : 'spec.type is missing',
        );
    }
  }

  #table(settings, params) {
    const type = this.#type(settings.type);
    const all = this.#rows(type, this.#members(type));
    const kept = settings.where === undefined ? all : all.filter((r) => this.#holds(type, r, settings.where, params));
    let rows = this.#sorted(kept, settings.sort, type);
    if (Number.isInteger(settings.limit) && settings.limit > 0) rows = rows.slice(0, settings.limit);
    const names = new Set(type.fields.map((f) => f.name));
    const wanted = Array.isArray(settings.columns) ? settings.columns.filter((c) => names.has(c)) : [];
    const hidden = new Set(['order']);
    const columns = wanted.length > 0 ? wanted : type.fields.map((f) => f.name).filter((n) => !hidden.has(n));
    return {
      type: this.#public_type(type),
      fields: this.#public_fields(type),
      columns,
      rows: rows.map((r) => this.#public_row(r)),
      matched: kept.length,
      total: all.length,
    };
  }

  #group_field(type, name) {
    const field = type.fields.find((f) => f.name === name);
    if (!field) throw new InputError(`${type.label} has no field ${String(name).slice(0, 80)} to group by`);
    if (!field.options || field.options.length === 0) throw new InputError(`${field.label} has no choices to group by`);
    return field;
  }

  /** A row's place in its column: its order value, else when it was made (so new cards come last). */
  #place(row, order_by) {
    const v = order_by ? row.fields[order_by]?.value : null;
    return typeof v === 'number' ? v : row.createdAt;
  }

  #columns(type, settings) {
    const group = this.#group_field(type, settings.groupBy);
    const order_by = typeof settings.orderBy === 'string' && type.fields.some((f) => f.name === settings.orderBy) ? settings.orderBy : null;
    const rows = this.#rows(type, this.#members(type));
    const columns = group.options.map((value) => ({ value, label: option_label(value), rows: [] }));
    for (const row of rows) {
      const value = row.fields[group.name]?.value;
      // A card without a value (a task just made) starts in the first column.
      (columns.find((c) => c.value === value) ?? columns[0]).rows.push(row);
    }
    for (const column of columns) {
      column.rows.sort((a, b) => this.#place(a, order_by) - this.#place(b, order_by) || (a.id < b.id ? -1 : 1));
    }
    return { group, order_by, columns, count: rows.length };
  }

  #board(settings) {
    const type = this.#type(settings.type);
    const { group, order_by, columns, count } = this.#columns(type, settings);
    return {
      type: this.#public_type(type),
      fields: this.#public_fields(type),
      groupBy: group.name,
      orderBy: order_by,
      columns: columns.map((c) => ({ ...c, rows: c.rows.map((r) => this.#public_row(r)) })),
      matched: count,
      total: count,
    };
  }

  #calendar(settings) {
    let year;
    let month;
    if (settings.month === undefined || settings.month === null) {
      const now = new Date(this.store.now());
      [year, month] = [now.getFullYear(), now.getMonth() + 1];
    } else {
      const m = typeof settings.month === 'string' ? MONTH_RE.exec(settings.month) : null;
      if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) throw new InputError('month must be YYYY-MM');
      [year, month] = [Number(m[1]), Number(m[2])];
    }
    const first = new Date(year, month - 1, 1);
    const last = new Date(year, month, 0);
    const from = new Date(year, month - 1, 1 - ((first.getDay() + 6) % 7));
    const to = new Date(year, month - 1, last.getDate() + (6 - ((last.getDay() + 6) % 7)));
    const [from_day, to_day] = [day_of(from), day_of(to)];
    const items = [];
    for (const def of attribute_map(this.plugins()).values()) {
      if (def.valueType !== 'date') continue;
      for (const [entity, facts] of this.#facts_by_entity(def.ident)) {
        const fact = counting_fact(facts);
        const date = typeof fact.value === 'string' ? fact.value.slice(0, 10) : null;
        // A date that is no day of the calendar (stored before such dates were refused) falls on no day.
        if (!date || not_a_day(date) !== null || date < from_day || date > to_day) continue;
        if (this.store.fact_subject(entity) === null) continue;
        const quote = typeof fact.anchor?.quote === 'string' ? fact.anchor.quote : null;
        items.push({
          date,
          blockId: entity,
          attribute: def.ident,
          label: def.label,
          title: this.#title_of(entity),
          quote,
          byYou: is_yours(fact.source),
        });
      }
    }
    items.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : a.title.localeCompare(b.title)));
    return { month: `${year}-${String(month).padStart(2, '0')}`, from: from_day, to: to_day, items };
  }

  /** The paragraphs whose words match the intent, best first. This server runs no model to choose or order them. */
  #gather(settings) {
    const intent = typeof settings.intent === 'string' ? settings.intent.trim() : '';
    if (intent === '') throw new InputError('say what to gather notes about');
    if (intent.length > 500) throw new InputError('what to gather is too long', 413);
    const plan = parse_query(intent, {
      lookup: { notes_called: (t) => this.store.notes_called(t), concept: () => null, attribute: () => false },
    });
    const usable = !plan.verdicts.some((v) => !v.ok) && (plan.match !== null || plan.filters.length > 0);
    const ids = usable ? this.store.search(plan, GATHER_LIMIT).ids : [];
    return { sections: [{ role: 'found', label: intent, items: ids.map((block_id) => ({ block_id })) }] };
  }

  /** A saved page as it stands: its paragraphs that still live, in the order kept. */
  #saved_model(view) {
    const sections = (view.page?.sections ?? []).map((s) => ({
      ...s,
      items: s.items.filter((i) => this.store.live_block(i.block_id) !== null),
    }));
    return { sections };
  }

  /** Runs a saved view by its id. */
  run_saved(view_id) {
    const view = this.#saved(view_id);
    return { viewId: view.id, spec: view.spec, model: this.#saved_model(view) };
  }

  #saved(view_id) {
    const id = need_id(view_id, 'viewId');
    const view = this.store.saved_view(id);
    if (!view) throw new InputError('this saved page was deleted', 404);
    return view;
  }

  saved_list() {
    return this.store.saved_views().map((v) => ({
      id: v.id,
      intent: v.intent,
      type: v.type,
      count: this.#saved_model(v).sections.reduce((n, s) => n + s.items.length, 0),
      created_at: v.created_at,
    }));
  }

  // ---- Operations ----

  /** Runs one view operation; answers {ok, ...}. Bad input throws before anything changes. */
  op({ spec, viewId, op, args }) {
    const a = is_object(args) ? args : {};
    if (typeof op !== 'string') throw new InputError('op is missing');
    const saved = viewId !== undefined && viewId !== null ? this.#saved(viewId) : null;
    if (saved) {
      switch (op) {
        case 'unpin':
          this.store.delete_saved_view(saved.id);
          return { ok: true };
        case 'move':
          return this.#arrange(saved, a, 'move');
        case 'drop':
          return this.#arrange(saved, a, 'drop');
        default:
          if (!spec) throw new InputError(`a saved page cannot ${op.slice(0, 40)}`);
      }
    }
    if (!is_object(spec)) throw new InputError('spec must be a view spec');
    const settings = is_object(spec.settings) ? spec.settings : {};
    if (op === 'pin') return this.#pin(spec, a);
    if (spec.type === 'core.calendar') {
      if (op !== 'move') throw new InputError(`the calendar cannot ${op.slice(0, 40)}`);
      return this.#move_date(a);
    }
    if (spec.type !== 'core.table' && spec.type !== 'core.board') {
      throw new InputError(`this view cannot ${op.slice(0, 40)}`);
    }
    const type = this.#type(settings.type);
    switch (op) {
      case 'setField':
        return this.#set_fields(type, this.#instance(type, a.instanceId), [[a.field, a.value]]);
      case 'setFields':
        if (!is_object(a.values)) throw new InputError('values must name fields');
        return this.#set_fields(type, this.#instance(type, a.instanceId), Object.entries(a.values));
      case 'move':
        if (spec.type !== 'core.board') throw new InputError('a table cannot move cards');
        return this.#move_card(type, settings, a);
      case 'addInstance':
        return this.#add(type, a);
      case 'removeInstance':
        return this.#remove(type, this.#instance(type, a.instanceId));
      default:
        throw new InputError(`unknown view operation ${op.slice(0, 40)}`);
    }
  }

  #instance(type, id) {
    const instance = need_id(id, 'instanceId');
    if (!this.#members(type).includes(instance)) throw new InputError(`${instance} is not a ${type.label.toLowerCase()}`, 404);
    return instance;
  }

  /** Checks every value first, then writes them: facts as the person, words as a change of the paragraph. */
  #set_fields(type, instance, pairs, extra_facts = []) {
    if (pairs.length === 0) throw new InputError('no field to set');
    const known = (id) => this.store.fact_subject(id) !== null;
    const writes = pairs.map(([name, value]) => {
      const field = type.fields.find((f) => f.name === name);
      if (!field) throw new InputError(`${type.label} has no field ${String(name).slice(0, 80)}`);
      if (field.write === 'words') {
        if (typeof value !== 'string' || value.trim() === '') throw new InputError(`${field.label} takes non-empty text`);
        if (value.length > MAX_TITLE) throw new InputError('value is too long', 413);
        if (value.includes('\n')) throw new InputError(`${field.label} takes one line`);
        return { field, words: value.trim() };
      }
      if (field.write !== 'fact' || !field.attribute) throw new InputError(`${field.label} is worked out, not editable`);
      if (value === null) return { field, clear: true };
      return { field, ...checked_value(field.attribute, value, known) };
    });
    let words = false;
    for (const w of [...writes, ...extra_facts]) {
      if (w.words !== undefined) {
        const block = this.store.live_block(instance);
        if (!block) throw new InputError(`${type.label} ${instance} has no words to change`);
        const rest = block.text.includes('\n') ? block.text.slice(block.text.indexOf('\n')) : '';
        const text = w.field.def.text === 'firstLine' ? w.words + rest : w.words;
        words = this.store.apply_ops([{ type: 'update', id: instance, text }]).changed || words;
      } else if (w.clear) {
        this.store.end_facts(instance, w.field.attribute.ident, (f) => f.source === PERSON);
      } else {
        const def = w.field.attribute;
        this.store.add_fact({
          entity: instance,
          attribute: def.ident,
          value: w.value,
          ref: w.ref,
          source: PERSON,
          replaces: def.cardinality === 'one' ? 'all' : 'same',
        });
      }
    }
    if (words) this.blocks_changed();
    this.changed();
    return { ok: true };
  }

  #move_card(type, settings, a) {
    const { group, order_by, columns } = this.#columns(type, settings);
    const instance = need_id(a.instanceId, 'instanceId');
    const from = columns.find((c) => c.rows.some((r) => r.id === instance));
    if (!from) throw new InputError(`${instance} is not on this board`, 404);
    const target = columns.find((c) => c.value === a.group);
    if (!target) throw new InputError(`${group.label} has no column ${String(a.group).slice(0, 80)}`);
    const before = a.before === undefined || a.before === null ? null : need_id(a.before, 'before');
    const rows = target.rows.filter((r) => r.id !== instance);
    const at = before === null ? rows.length : rows.findIndex((r) => r.id === before);
    if (at < 0) throw new InputError(`${before} is not in ${target.label}`);
    const pairs = [];
    if (from.rows.find((r) => r.id === instance).fields[group.name]?.value !== target.value) pairs.push([group.name, target.value]);
    const order_field = order_by ? type.fields.find((f) => f.name === order_by && f.write === 'fact' && f.valueType === 'number') : null;
    if (order_field) {
      const place = (i) => this.#place(rows[i], order_by);
      let value;
      if (rows.length === 0) value = 1;
      else if (at === rows.length) value = Math.floor(place(at - 1)) + 1;
      else if (at === 0) value = Math.floor(place(0)) - 1;
      else value = (place(at - 1) + place(at)) / 2;
      const fits = (at === 0 || value > place(at - 1)) && (at === rows.length || value < place(at));
      if (fits) {
        pairs.push([order_field.name, value]);
      } else {
        // The numbers between two neighbours ran out: number the whole column again, the card in its place.
        const extra = [...rows.slice(0, at).map((r) => r.id), instance, ...rows.slice(at).map((r) => r.id)];
        extra.forEach((id, i) => {
          if (id !== instance) this.store.add_fact({ entity: id, attribute: order_field.attribute.ident, value: i + 1, source: PERSON });
        });
        pairs.push([order_field.name, extra.indexOf(instance) + 1]);
      }
    }
    if (pairs.length === 0) return { ok: true };
    return this.#set_fields(type, instance, pairs);
  }

  #move_date(a) {
    const block = need_id(a.blockId, 'blockId');
    if (this.store.fact_subject(block) === null) throw new InputError(`no paragraph or item ${block}`, 404);
    const def = typeof a.attribute === 'string' ? attribute_map(this.plugins()).get(a.attribute) : null;
    if (!def || def.valueType !== 'date') throw new InputError('attribute must be a date attribute');
    if (typeof a.date !== 'string' || !DAY_RE.test(a.date) || Number.isNaN(Date.parse(a.date))) {
      throw new InputError('date must be a day (YYYY-MM-DD)');
    }
    const { value } = checked_value(def, a.date, () => false);
    this.store.add_fact({ entity: block, attribute: def.ident, value, source: PERSON, replaces: def.cardinality === 'one' ? 'all' : 'same' });
    this.changed();
    return { ok: true };
  }

  /** A new instance: a new note holding the title, counted as one of the type, with the given fields. */
  #add(type, a) {
    if (!type.canAdd || !type.where) throw new InputError(`${type.label} cannot be added here`);
    const title = typeof a.title === 'string' ? a.title.trim() : '';
    if (title === '') throw new InputError('the title is empty');
    if (title.length > MAX_TITLE) throw new InputError('the title is too long', 413);
    const fields = is_object(a.fields) ? Object.entries(a.fields) : [];
    // Checked before the note is made, so that a bad field leaves nothing behind.
    const known = (id) => this.store.fact_subject(id) !== null;
    for (const [name, value] of fields) {
      const field = type.fields.find((f) => f.name === name);
      if (!field || field.write !== 'fact' || !field.attribute) throw new InputError(`${type.label} has no settable field ${String(name).slice(0, 80)}`);
      checked_value(field.attribute, value, known);
    }
    const order_key = key_after(this.store.last_top_level_key());
    if (order_key === null) throw new InputError('there is no place after the last note');
    const id = new_id();
    this.store.apply_ops([{ type: 'create', id, parent_id: null, order_key, text: title, entry_id: null }]);
    this.store.add_fact({ entity: id, attribute: type.where.fact, value: type.where.is ?? true, source: PERSON });
    if (fields.length > 0) this.#set_fields(type, id, fields);
    this.blocks_changed();
    this.changed();
    return { ok: true, instanceId: id };
  }

  /** Takes an instance out of the type for good: the person says it is not one, over what any plugin found. */
  #remove(type, instance) {
    if (!type.where) throw new InputError(`${type.label} cannot be removed here`);
    const def = attribute_map(this.plugins()).get(type.where.fact);
    if (!def || def.valueType !== 'bool') throw new InputError(`${type.label} cannot be removed here`);
    this.store.add_fact({ entity: instance, attribute: def.ident, value: !(type.where.is ?? true), source: PERSON });
    this.changed();
    return { ok: true };
  }

  // ---- Gathered pages ----

  #pin(spec, a) {
    if (spec.type !== 'core.page') throw new InputError('only a gathered page can be saved');
    const settings = is_object(spec.settings) ? spec.settings : {};
    const intent = typeof settings.intent === 'string' ? settings.intent.trim() : '';
    if (intent === '' || intent.length > 500) throw new InputError('a saved page needs what it gathered (1 to 500 characters)');
    const sections = is_object(a.page) && Array.isArray(a.page.sections) ? a.page.sections : null;
    if (!sections) throw new InputError('page must hold the gathered sections');
    let count = 0;
    const kept = sections.map((s) => {
      if (!is_object(s) || !Array.isArray(s.items)) throw new InputError('each section must hold items');
      const items = s.items.map((i) => ({ block_id: need_id(i?.block_id, 'block_id') }));
      count += items.length;
      return {
        role: typeof s.role === 'string' ? s.role.slice(0, 100) : 'found',
        label: typeof s.label === 'string' ? s.label.slice(0, 500) : '',
        items,
      };
    });
    if (count > MAX_PAGE_ITEMS) throw new InputError('a saved page holds at most 1000 paragraphs', 413);
    const concept = typeof settings.conceptId === 'string' && ID_RE.test(settings.conceptId) ? settings.conceptId : null;
    const saved = this.store.add_saved_view({
      intent,
      type: 'core.page',
      spec: { type: 'core.page', title: intent, settings: { intent, conceptId: concept } },
      page: { sections: kept },
    });
    return { ok: true, viewId: saved.id };
  }

  #arrange(view, a, op) {
    const block = need_id(a.blockId, 'blockId');
    const sections = view.page.sections.map((s) => ({ ...s, items: [...s.items] }));
    const section = sections.find((s) => s.items.some((i) => i.block_id === block));
    if (!section) return { ok: false, error: 'That paragraph is no longer on this page.' };
    const at = section.items.findIndex((i) => i.block_id === block);
    if (op === 'drop') {
      section.items.splice(at, 1);
    } else {
      if (a.direction !== 'up' && a.direction !== 'down') throw new InputError('direction must be up or down');
      // Only live paragraphs show, so the neighbour is the next live one.
      const live = (i) => this.store.live_block(section.items[i].block_id) !== null;
      let to = at;
      do to += a.direction === 'up' ? -1 : 1;
      while (to >= 0 && to < section.items.length && !live(to));
      if (to < 0 || to >= section.items.length) return { ok: false, error: `It is already at the ${a.direction === 'up' ? 'top' : 'bottom'}.` };
      [section.items[at], section.items[to]] = [section.items[to], section.items[at]];
    }
    this.store.set_saved_view_page(view.id, { sections });
    return { ok: true };
  }
}
