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

export function build_derived(store, plugins) {
  const facts = store.all_live_facts().map(({ endedAt, ...fact }) => fact);
  return {
    ...empty_derived(),
    spans: store.spans(),
    facts,
    attributes: [...attribute_map(plugins).values()],
    writers: writer_names(plugins, facts),
  };
}
