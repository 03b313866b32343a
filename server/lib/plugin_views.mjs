// A plugin's manifest view: the paragraphs that carry one of the plugin's facts, drawn by the page as a list or as
// cards. No code of the plugin runs to show it; what it shows is what the plugin's computations wrote. A view with
// an input also lists its requests, and the page of one request shows the paragraphs the plugin answered it with
// (facts whose value is {for: <request id>, score, reason}).
import { InputError } from './store.mjs';

const MAX_ROWS = 1_000;
const ORDER_BY = new Set(['written', 'changed', 'added']);

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text_or_null = (v) => (typeof v === 'string' && v !== '' ? v : null);
const first_line = (text) => (text ?? '').split('\n')[0];

/** The view as the page reads it (label, layout, grouping, empty line, input) from the manifest's entry. */
function public_view(entry) {
  const input = is_object(entry.input)
    ? { label: text_or_null(entry.input.label) ?? 'Ask', placeholder: text_or_null(entry.input.placeholder) }
    : null;
  return {
    id: entry.id,
    label: text_or_null(entry.label) ?? entry.id,
    layout: entry.layout === 'cards' ? 'cards' : 'list',
    group: text_or_null(entry.group),
    empty: text_or_null(entry.empty),
    input,
  };
}

/** Whether a fact was written by the plugin: by one of its computations or as the plugin (a button's fact). */
function written_by(plugin) {
  const computations = new Set(
    (Array.isArray(plugin.computations) ? plugin.computations : []).map((c) => c?.id).filter((id) => typeof id === 'string'),
  );
  return (source) => {
    if (source === `plugin:${plugin.id}`) return true;
    if (!source.startsWith('computation:')) return false;
    return computations.has(source.slice(12).replace(/@[^@]*$/, ''));
  };
}

/**
 * Runs the plugin view of `settings` ({plugin, view, request}) over the store's facts. `plugins` are the listed
 * plugins. Answers the plugin view model.
 */
export function run_plugin_view(store, plugins, settings) {
  const plugin_id = typeof settings.plugin === 'string' ? settings.plugin : '';
  const view_id = typeof settings.view === 'string' ? settings.view : '';
  if (plugin_id === '' || view_id === '') throw new InputError('a plugin view names its plugin and view (settings.plugin, settings.view)');
  const plugin = plugins.find((p) => p.id === plugin_id);
  if (!plugin) throw new InputError(`no plugin ${plugin_id.slice(0, 80)} here: it may have been removed`, 404);
  const name = plugin.name ?? plugin.id;
  if (plugin.enabled === false) throw new InputError(`${name} is off: turn it on to see its views`, 409);
  const entry = (Array.isArray(plugin.ui?.views) ? plugin.ui.views : []).find((v) => is_object(v) && v.id === view_id);
  if (!entry) throw new InputError(`${name} has no view ${view_id.slice(0, 80)}`, 404);
  const fact = typeof entry.shows?.fact === 'string' ? entry.shows.fact : null;
  if (!fact) throw new InputError(`${name}'s view ${view_id} names no fact to show`);
  const view = public_view(entry);

  const asks = (Array.isArray(plugin.ui?.asks) ? plugin.ui.asks : []).filter((a) => a?.view === view_id);
  let request = null;
  if (settings.request !== undefined && settings.request !== null) {
    const ask = asks.find((a) => a.id === settings.request);
    if (!ask) throw new InputError('this request was forgotten', 404);
    request = { id: ask.id, text: ask.text, done: ask.done, error: ask.error, at: ask.at };
  }

  // The fact that counts per paragraph: the plugin's, with the view's value, or (on a request's page) answering it.
  const mine = written_by(plugin);
  const wanted = entry.shows.value === undefined ? null : JSON.stringify(entry.shows.value);
  // The home page of a view with an input lists its requests; its facts answer one request each.
  const home = view.input !== null && request === null;
  const matches = (f) => {
    if (home || !mine(f.source)) return false;
    if (request) return is_object(f.value) && f.value.for === request.id;
    return wanted === null || JSON.stringify(f.value) === wanted;
  };
  const found = new Map();
  for (const f of store.facts_with_attribute(fact)) {
    if (!matches(f)) continue;
    const best = found.get(f.entity);
    if (!best || (f.createdAt ?? 0) >= (best.createdAt ?? 0)) found.set(f.entity, f);
  }

  const order = is_object(entry.order) ? entry.order : {};
  const by = typeof order.by === 'string' ? order.by : 'added';
  const dir = order.dir === 'asc' ? 'asc' : 'desc';
  const by_fact = ORDER_BY.has(by) ? null : latest_values(store, by, mine);
  const group_fact = view.group && view.group !== 'day' ? latest_values(store, view.group, mine) : null;
  const roots = new Map();
  const rows = [];
  for (const [id, f] of found) {
    const block = store.live_block(id);
    if (!block) continue;
    const at = by === 'written' ? block.created_at : by === 'changed' ? block.updated_at : (f.createdAt ?? block.created_at);
    const root = root_of(store, block, roots);
    const group = group_fact ? group_fact.get(id) : null;
    rows.push({
      block: id,
      text: block.text,
      at,
      noteTitle: root.id === block.id ? '' : first_line(root.text),
      reason: request && typeof f.value.reason === 'string' ? f.value.reason : null,
      group: group === null || group === undefined ? '' : String(group),
      score: request && typeof f.value.score === 'number' ? f.value.score : null,
      key: by_fact ? (by_fact.get(id) ?? null) : at,
    });
  }
  rows.sort((a, b) => {
    // A request's answers come best first; otherwise by the view's order, rows without a value last.
    if (request && a.score !== b.score) return (b.score ?? -Infinity) - (a.score ?? -Infinity);
    if (a.key !== b.key) {
      if (a.key === null) return 1;
      if (b.key === null) return -1;
      const c = typeof a.key === 'number' && typeof b.key === 'number' ? a.key - b.key : String(a.key).localeCompare(String(b.key));
      return dir === 'asc' ? c : -c;
    }
    return a.block < b.block ? -1 : 1;
  });
  return {
    plugin: plugin.id,
    view,
    rows: rows.slice(0, MAX_ROWS).map(({ score, key, ...row }) => row),
    asks,
    request,
    plain: false,
  };
}

// The newest value per entity of one of the plugin's facts (an order or a grouping).
function latest_values(store, attribute, mine) {
  const out = new Map();
  for (const f of store.facts_with_attribute(attribute)) {
    if (mine(f.source)) out.set(f.entity, is_object(f.value) ? JSON.stringify(f.value) : f.value);
  }
  return out;
}

function root_of(store, block, cache) {
  let cursor = block;
  const path = [];
  while (cursor.parent_id !== null) {
    if (cache.has(cursor.id)) break;
    path.push(cursor.id);
    if (path.length > 10_000) break;
    const parent = store.live_block(cursor.parent_id);
    if (!parent) break;
    cursor = parent;
  }
  const root = cache.get(cursor.id) ?? cursor;
  for (const id of path) cache.set(id, root);
  return root;
}
