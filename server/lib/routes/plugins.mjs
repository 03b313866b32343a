// /api/plugins, /api/plugins/<id>/actions/<action> and /api/store (the plugin store's listing). This server loads no
// plugins yet and has no store; the listing holds what `plugin_list.mjs` lists.
import { read_json } from '../http.mjs';
import { attribute_map, checked_value } from '../schema.mjs';
import { ID_RE, InputError } from '../store.mjs';
import { path_text } from './checks.mjs';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export default function plugins_routes(router, { store, hub, plugins }) {
  router.add('GET', '/api/plugins', () => ({ plugins: plugins(), states: {}, folders: [] }));

  // A paragraph's button of a plugin. One that sets a fact writes it as the plugin ("plugin:<id>"), or removes it
  // again when it toggles and the paragraph carries it; no code of the plugin runs for that.
  router.add('POST', '/api/plugins/:id/actions/:action', async ({ req, params }) => {
    const id = path_text(params.id, 'plugin');
    const action_id = path_text(params.action, 'action');
    const body = await read_json(req);
    const listed = plugins();
    const plugin = listed.find((p) => p.id === id);
    if (!plugin) throw new InputError(`no plugin ${id}`, 404);
    const name = plugin.name ?? id;
    const actions = Array.isArray(plugin.ui?.blockActions) ? plugin.ui.blockActions : [];
    const action = actions.find((a) => a && a.id === action_id);
    if (!action) throw new InputError(`${name} has no action ${action_id}`, 404);
    if (typeof body.block !== 'string' || !ID_RE.test(body.block)) throw new InputError('block must be an id');
    const block = body.block;
    if (store.fact_subject(block) === null) throw new InputError(`no paragraph ${block}`, 404);

    if (!action.set || typeof action.set.fact !== 'string') {
      throw new InputError(`${name} answers this button with a computation, and plugins can't run here yet`, 409);
    }
    const def = attribute_map(listed).get(action.set.fact);
    if (!def) throw new InputError(`${name}'s button sets ${action.set.fact.slice(0, 80)}, which nobody declares`, 409);
    let value = action.set.value ?? true;
    if (value === '$request') {
      if (typeof body.request !== 'string' || !ID_RE.test(body.request)) {
        throw new InputError('request must be the id of the request the paragraph is shown for');
      }
      value = body.request;
    }
    const checked = checked_value(def, value, (ref) => store.fact_subject(ref) !== null);
    const source = `plugin:${id}`;
    const present = store
      .facts_of(block, def.ident)
      .some((f) => f.source === source && same(f.value, checked.value));
    let active;
    if (action.set.toggle === true && present) {
      store.end_facts(block, def.ident, (f) => f.source === source && same(f.value, checked.value));
      active = false;
    } else {
      store.add_fact({
        entity: block,
        attribute: def.ident,
        value: checked.value,
        ref: checked.ref,
        source,
        replaces: def.cardinality === 'one' ? 'all' : 'same',
      });
      active = true;
    }
    hub.emit('derived', {});
    return { ok: true, active };
  });

  router.add('GET', '/api/store', () => ({
    state: 'unavailable',
    error: "The store isn't available",
    serial: null,
    plugins: [],
  }));
}
