// /api/facts, /api/blocks/<id>/facts, /api/types, /api/entities...: what is known about
// paragraphs and things, and the types plugins declare.
import { read_json } from '../http.mjs';
import { ID_RE, InputError } from '../store.mjs';
import { attribute_map, checked_value, type_list, writer_names } from '../schema.mjs';
import { path_id } from './checks.mjs';

const PERSON = 'user';

function body_id(value, what) {
  if (typeof value !== 'string' || !ID_RE.test(value)) throw new InputError(`${what} must be an id`);
  return value;
}

/** The types an entity counts as: those whose membership attribute it carries as true. */
function types_of(types, facts) {
  const held = new Set(facts.filter((f) => f.value === true).map((f) => f.attribute));
  return types.filter((t) => t.membership && held.has(t.membership.attribute)).map((t) => ({ id: t.id, label: t.label }));
}

const strip = ({ endedAt, ...fact }) => fact;

export default function facts_routes(router, { store, hub, declared_plugins }) {
  const changed = () => hub.emit('derived', {});

  router.add('GET', '/api/blocks/:id/facts', ({ params }) => {
    const id = path_id(params.id);
    if (!store.knows_subject(id)) throw new InputError(`no paragraph or item ${id}`, 404);
    const listed = declared_plugins();
    const facts = store.live_facts(id).map(strip);
    const replaced = store
      .ended_facts(id)
      .map((f) => ({ id: f.id, attribute: f.attribute, value: f.value, source: f.source, endedAt: f.endedAt }));
    const incoming = store
      .incoming_facts(id)
      .map((f) => ({ id: f.id, entity: f.entity, attribute: f.attribute, source: f.source, anchor: f.anchor }));
    return {
      facts,
      types: types_of(type_list(listed), facts),
      replaced,
      incoming,
      writers: writer_names(listed, [...facts, ...replaced, ...incoming]),
    };
  });

  // The person sets (or, with null, clears) the value of one attribute of a paragraph or thing.
  router.add('POST', '/api/facts', async ({ req }) => {
    const body = await read_json(req);
    const entity = body_id(body.entity, 'entity');
    if (typeof body.attribute !== 'string') throw new InputError('attribute must be an attribute ident');
    if (!('value' in body)) throw new InputError('value is missing (null clears yours)');
    const def = attribute_map(declared_plugins()).get(body.attribute);
    if (!def) throw new InputError(`unknown attribute ${body.attribute.slice(0, 80)}`);
    if (store.fact_subject(entity) === null) throw new InputError(`no paragraph or item ${entity}`, 404);
    if (body.value === null) {
      const ended = store.end_facts(entity, def.ident, (f) => f.source === PERSON);
      if (ended > 0) changed();
      return { fact: null, ended };
    }
    const { value, ref } = checked_value(def, body.value, (id) => store.fact_subject(id) !== null);
    const fact = store.add_fact({
      entity,
      attribute: def.ident,
      value,
      ref,
      source: PERSON,
      replaces: def.cardinality === 'one' ? 'all' : 'same',
    });
    changed();
    return { fact: strip(fact) };
  });

  router.add('GET', '/api/types', () => type_list(declared_plugins()));

  router.add('GET', '/api/entities', ({ url }) => {
    const kind = url.searchParams.get('kind');
    if (!kind || kind.length > 100) throw new InputError('kind is missing');
    return store.entities_of_kind(kind).map(({ id, label }) => ({ id, kind, label }));
  });

  router.add('GET', '/api/entities/:id', ({ params }) => {
    const id = path_id(params.id);
    const entity = store.entity(id);
    if (!entity) throw new InputError(`no item ${id}`, 404);
    const incoming = store
      .incoming_facts(id)
      .map((f) => ({ id: f.id, entity: f.entity, attribute: f.attribute, source: f.source, anchor: f.anchor }));
    return { ...entity, incoming };
  });

  router.add('POST', '/api/entities/:id/merge', async ({ req, params }) => {
    const id = path_id(params.id);
    const body = await read_json(req);
    const into = body_id(body.into, 'into');
    if (into === id) throw new InputError('an item cannot be merged into itself');
    const result = store.merge_entity(id, into);
    changed();
    return result;
  });
}
