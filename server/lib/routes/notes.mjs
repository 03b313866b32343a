// /api/state, /api/blocks/..., /api/ops, /api/derived, /api/changes: the notes, their edits and their history.
import { RawJson, read_json, send_json_parts } from '../http.mjs';
import { InputError } from '../store.mjs';
import { derived_json_around } from '../derived.mjs';
import { path_id } from './checks.mjs';

// A batch of edits is the page's whole queue (a large paste too): up to 32 MiB of at most 10,000 ops, each a flat
// object.
const OPS_BODY_LIMITS = { bytes: 32 * 1024 * 1024, containers: 10_002 };

export default function notes_routes(router, { store, spaces, hub, announce_blocks, declared_plugins }) {
  router.add('GET', '/api/state', async ({ res, cors }) => {
    // The space whose notes these are, read at the moment the state is taken.
    const space = spaces.current().id;
    // What the server read out of the notes, as of the same moment as the blocks.
    const state = await store.state_reader(() => {
      const around = derived_json_around(store, declared_plugins());
      return (spans) => `,"derived":${around(spans)}`;
    });
    try {
      const head = `{"space":${JSON.stringify(space)},${state.head.slice(1)}`;
      await send_json_parts(res, head, state.pages(), () => state.tail, cors, state.sent);
    } finally {
      state.close();
    }
    return undefined;
  });

  router.add('GET', '/api/blocks/since/:seq', ({ params }) => {
    if (!/^\d{1,15}$/.test(params.seq)) throw new InputError('seq must be a non-negative integer');
    return new RawJson(store.since_json(Number(params.seq)));
  });

  router.add('POST', '/api/ops', async ({ req }) => {
    const body = await read_json(req, OPS_BODY_LIMITS);
    if (!('ops' in body)) throw new InputError('ops is missing');
    // Edits that name the space they were made in land only there: a page left over from before another space was
    // opened (or its last save, arriving late) writes nothing into the open one.
    if (body.space !== undefined) {
      const open = spaces.current().id;
      if (body.space !== open) {
        const refused = new InputError('These edits belong to a space that is not open.', 409);
        refused.extra = { space: open };
        throw refused;
      }
    }
    const { created, changed, seqs, kept } = store.apply_ops(body.ops);
    if (changed) {
      announce_blocks();
      // What the server reads out of the notes follows their changes; the page refreshes what depends on it.
      hub.emit('derived', {});
    }
    return { created, seqs, kept };
  });

  router.add('GET', '/api/derived', async () => {
    const spans = await store.spans_json();
    return new RawJson(derived_json_around(store, declared_plugins())(spans));
  });

  router.add('POST', '/api/blocks/:id/restore', async ({ req, params }) => {
    const id = path_id(params.id);
    const body = await read_json(req);
    const result = store.restore(id, body.hlc);
    announce_blocks();
    return result;
  });

  router.add('POST', '/api/blocks/:id/undelete', async ({ req, params }) => {
    const id = path_id(params.id);
    await read_json(req);
    const result = store.undelete(id);
    if (result.blocks.length > 0) announce_blocks();
    return result;
  });

  router.add('POST', '/api/blocks/:id/mine', async ({ req, params }) => {
    const id = path_id(params.id);
    await read_json(req);
    const result = store.make_mine(id);
    if (result.changed) announce_blocks();
    return { block: result.block };
  });

  router.add('GET', '/api/blocks/:id/history', ({ params }) => store.history(path_id(params.id)));

  router.add('GET', '/api/changes', () => store.changes());
}
