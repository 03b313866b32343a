// /api/state, /api/blocks/..., /api/ops, /api/derived, /api/changes: the notes, their edits and their history.
import { RawJson, parse_json_object, read_json, read_json_chunks, send_json_parts } from '../http.mjs';
import { batch_ops, not_open } from '../ops_thread.mjs';
import { InputError } from '../store.mjs';
import { derived_json_around } from '../derived.mjs';
import { path_id } from './checks.mjs';

// A batch of edits is the page's whole queue (a large paste too): up to 32 MiB of at most 10,000 ops, each a flat
// object.
const OPS_BODY_LIMITS = { bytes: 32 * 1024 * 1024, containers: 10_002 };
// A batch larger than this, in bytes of its body or in ops, is parsed and applied off the event loop (see
// ops_thread.mjs): one this size takes the loop some 20-40 ms on an idle machine.
const ON_LOOP_OPS_BYTES = 256 * 1024;
const ON_LOOP_OPS = 1_000;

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
    // A large body goes to the edits thread chunk by chunk as it comes; a small one is kept here.
    let off_loop = null;
    const held = [];
    let held_bytes = 0;
    let size;
    try {
      size = await read_json_chunks(req, OPS_BODY_LIMITS, (chunk) => {
        if (off_loop) return off_loop.push(chunk);
        held.push(chunk);
        held_bytes += chunk.length;
        if (held_bytes > ON_LOOP_OPS_BYTES) {
          off_loop = store.ops_body();
          for (const piece of held.splice(0)) off_loop.push(piece);
        }
        return undefined;
      });
    } catch (err) {
      off_loop?.drop();
      throw err;
    }
    // The space open as the body came: the one these edits may land in.
    const open = spaces.current().id;
    let result;
    if (off_loop) {
      // A body that began in a space no longer open lands nowhere, as edits naming that space would.
      if (spaces.store_of(open) !== off_loop.store) {
        off_loop.drop();
        throw not_open(open);
      }
      result = await off_loop.store.apply_ops_off_loop({ body: off_loop, open });
    } else {
      const ops = batch_ops(size === 0 ? {} : parse_json_object(Buffer.concat(held).toString('utf8')), open);
      result = Array.isArray(ops) && ops.length > ON_LOOP_OPS ? await store.apply_ops_off_loop({ ops, open }) : store.apply_ops(ops);
    }
    const { changed } = result;
    if (changed) {
      announce_blocks();
      // What the server reads out of the notes follows their changes; the page refreshes what depends on it.
      hub.emit('derived', {});
    }
    // A batch applied on the edits thread comes with its answer's text made there.
    if (result.json !== undefined) return new RawJson(result.json);
    return { created: result.created, seqs: result.seqs, kept: result.kept };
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
