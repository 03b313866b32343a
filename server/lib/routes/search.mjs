// /api/query: search over the full-text index of the notes, with the filter terms of the query language; and
// things (entities) by their label.
import { parse_query } from '../query.mjs';
import { attribute_map } from '../schema.mjs';
import { InputError } from '../store.mjs';

const DEFAULT_LIMIT = 50;
const MAX_LIMIT = 500;
const MAX_QUERY = 1000;
const THINGS_LIMIT = 50;

export default function search_routes(router, { store, declared_plugins }) {
  router.add('GET', '/api/query', ({ url }) => {
    const text = url.searchParams.get('q') ?? '';
    if (text.length > MAX_QUERY) throw new InputError('the query is too long', 413);
    const limit_text = url.searchParams.get('limit');
    let limit = DEFAULT_LIMIT;
    if (limit_text !== null) {
      if (!/^\d{1,4}$/.test(limit_text) || Number(limit_text) < 1 || Number(limit_text) > MAX_LIMIT) {
        throw new InputError(`limit must be a whole number from 1 to ${MAX_LIMIT}`);
      }
      limit = Number(limit_text);
    }
    const plan = parse_query(text, {
      lookup: {
        notes_called: (title) => store.notes_called(title),
        // This server reads no concepts out of the notes.
        concept: () => null,
        attribute: (ident) => attribute_map(declared_plugins()).has(ident),
      },
    });
    // A filter that could not be used finds nothing rather than leaving the rest to find too much; so does a
    // query with neither words nor filters (only punctuation, say).
    const unusable = plan.verdicts.some((v) => !v.ok);
    const empty = plan.match === null && plan.exclude === null && plan.filters.length === 0;
    const found = unusable || empty ? { ids: [], total: 0 } : store.search(plan, limit);
    return { items: found.ids.map((block_id) => ({ block_id })), total: found.total, filters: plan.verdicts };
  });

  // Things (entities) whose label holds every word of the query.
  router.add('GET', '/api/entities/search', ({ url }) => {
    const text = url.searchParams.get('q') ?? '';
    if (text.length > MAX_QUERY) throw new InputError('the query is too long', 413);
    return store.search_entities(text, THINGS_LIMIT);
  });
}
