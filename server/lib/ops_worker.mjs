// The thread that applies a store's large batches of edits (see ops_thread.mjs), one after another, each in one
// transaction on a connection of its own. Messages, each naming its batch:
//   piece   a chunk of the batch's JSON body (`piece`, bytes checked as read_json_chunks checks them), or its ops
//           parsed already (`ops`)
//   drop    forgets a body that was refused before it was whole
//   apply   parses the body, checks it as the route checks every batch (`open`, the space open), applies it as the
//           store applies any batch (at `now`, continuing `session`) and answers {id, result: {changed, json: the
//           answer's text}, session} or {id, error: {message, status, extra}}. Before it answers it counts
//           `pending[0]` down and wakes whoever waits on it: the batch is in, or rolled back, by then.
import { parentPort, workerData } from 'node:worker_threads';
import { parse_json_object } from './http.mjs';
import { batch_ops } from './ops_thread.mjs';
import { InputError, Store } from './store.mjs';

const { file, pending } = workerData;
let store = null;
// The batches still arriving or waiting to be applied, by id: their body's chunks, or their ops.
const batches = new Map();

function apply({ id, open, now, session }) {
  const { pieces, ops } = batches.get(id) ?? { pieces: [] };
  batches.delete(id);
  store ??= new Store(file);
  const batch = ops ?? batch_ops(parse_json_object(Buffer.concat(pieces).toString('utf8')), open);
  // The server's own writes since the last batch: the change counter and the notes' titles are read again.
  store.current_seq = store.blocks.stored_seq();
  store.spans.forget_titles();
  store.blocks.session = session;
  // The file's write lock is taken first: a read before it would keep this batch from writing after another's.
  const { created, changed, seqs, kept } = store.transaction(() => store.blocks.apply_ops(batch, { now })).immediate();
  // The answer's text is made here too: for a large batch, making it (or copying its objects over) is long work.
  return { id, result: { changed, json: JSON.stringify({ created, seqs, kept }) }, session: store.blocks.session };
}

parentPort.on('message', (message) => {
  const { op, id } = message;
  if (op === 'piece') {
    if (message.ops !== undefined) batches.set(id, { ops: message.ops });
    else if (batches.has(id)) batches.get(id).pieces.push(message.piece);
    else batches.set(id, { pieces: [message.piece] });
    return;
  }
  if (op === 'drop') {
    batches.delete(id);
    return;
  }
  let reply;
  try {
    reply = apply(message);
  } catch (err) {
    reply = {
      id,
      error: err instanceof InputError ? { message: err.message, status: err.status, extra: err.extra } : { message: String(err?.message ?? err), status: 500 },
    };
  } finally {
    Atomics.sub(pending, 0, 1);
    Atomics.notify(pending, 0);
  }
  parentPort.postMessage(reply);
});
