// What the server has read out of the notes. The stand-in runs no model, so the AI's readings, edges and concepts
// stay empty; the link spans it offered by title, the facts kept in the store and the attributes they may use are real.
import { attribute_map, writer_names } from './schema.mjs';

export function empty_derived() {
  return {
    ai: [],
    spans: [],
    edges: [],
    concepts: [],
    members: [],
    pending: [],
    facts: [],
    attributes: [],
    writers: {},
    extracting: 0,
    status: { claude: null, decider: null, embedder: null, lastError: null, working: false },
  };
}

// The derived data as JSON text around its link spans: a function that takes the spans' JSON text (made by SQLite
// off the event loop: a large store has tens of thousands) and puts it in the place of the second member; the rest
// is made here, now.
export function derived_json_around(store, plugins) {
  const facts = store.all_live_facts().map(({ endedAt, ...fact }) => fact);
  const rest = JSON.stringify({
    ...empty_derived(),
    spans: null,
    facts,
    attributes: [...attribute_map(plugins).values()],
    writers: writer_names(plugins, facts),
  });
  const head = '{"ai":[],"spans":null';
  if (!rest.startsWith(head)) throw new Error('the derived data lost its shape');
  return (spans) => `{"ai":[],"spans":${spans}${rest.slice(head.length)}`;
}
