// The server's side of a store's edits thread (ops_worker.mjs): a large batch of edits is parsed and applied there,
// on a connection of its own, in one transaction as any batch is, so that the event loop goes on answering other
// requests meanwhile; those read the notes as they were until the batch is in, whole or not at all. A write of the
// event loop's own that comes meanwhile waits for the batch first (see edits_gate.mjs): the file takes one writer at
// a time, and the change counter goes on from where the batch left it.
import { Worker } from 'node:worker_threads';
import { InputError } from './store/common.mjs';

// The longest a write that holds the event loop (see Store#settle) waits for a batch: a batch the thread still
// applies after this long is on a machine too loaded to answer anything; the write goes on and SQLite's own wait
// decides.
const WAIT_MS = 60_000;

/**
 * The ops of a batch's body, checked as the route checks every batch: edits that name the space they were made in
 * land only there (`open`, the space open as the body came), so a page left over from before another space was
 * opened (or its last save, arriving late) writes nothing into the open one.
 */
export function batch_ops(body, open) {
  if (!('ops' in body)) throw new InputError('ops is missing');
  if (body.space !== undefined && body.space !== open) throw not_open(open);
  return body.ops;
}

/** The refusal of edits that belong to a space other than `open`, the one open now. */
export function not_open(open) {
  const refused = new InputError('These edits belong to a space that is not open.', 409);
  refused.extra = { space: open };
  return refused;
}

export class OpsThread {
  constructor(file) {
    // How many batches were sent and are not yet committed or rolled back: the thread counts each down once its
    // transaction is over, before it answers.
    this.pending = new Int32Array(new SharedArrayBuffer(4));
    this.replies = new Map();
    this.next_id = 1;
    this.worker = new Worker(new URL('./ops_worker.mjs', import.meta.url), { workerData: { file, pending: this.pending } });
    this.worker.unref();
    this.worker.on('message', (reply) => this.#answer(reply));
    const gone = (err) => {
      Atomics.store(this.pending, 0, 0);
      for (const id of [...this.replies.keys()]) this.#answer({ id, error: { message: `the edits thread stopped: ${err?.message ?? err}`, status: 500 } });
      this.worker = null;
    };
    this.worker.on('error', gone);
    this.worker.on('exit', (code) => gone(`exit ${code}`));
  }

  /** Waits, holding the event loop, until no batch is being applied. */
  wait() {
    const end = Date.now() + WAIT_MS;
    for (;;) {
      const n = Atomics.load(this.pending, 0);
      const left = end - Date.now();
      if (n <= 0 || left <= 0) return;
      Atomics.wait(this.pending, 0, n, left);
    }
  }

  /**
   * A body for the thread to parse, its chunks sent as they come (copied, a chunk at a time: no copy of the whole is
   * made on the event loop): `push(chunk)`, then `apply(...)` or `drop()`.
   */
  body() {
    const id = this.next_id++;
    return {
      push: (chunk) => this.worker?.postMessage({ op: 'piece', id, piece: chunk }),
      drop: () => this.worker?.postMessage({ op: 'drop', id }),
      apply: (at) => this.#apply(id, at),
    };
  }

  /** Applies a batch whose ops are parsed already (see `#apply`). */
  apply_ops(ops, at) {
    const id = this.next_id++;
    this.worker?.postMessage({ op: 'piece', id, ops });
    return this.#apply(id, at);
  }

  // Applies batch `id` in the space `open`, at `now`, continuing `session`. Resolves with the store's answer and the
  // session it ended with; rejects with the batch's InputError as the store would throw it.
  #apply(id, { open, now, session }) {
    if (!this.worker) return Promise.reject(new Error('the edits thread stopped'));
    const done = new Promise((resolve) => this.replies.set(id, resolve));
    Atomics.add(this.pending, 0, 1);
    this.worker.postMessage({ op: 'apply', id, open, now, session });
    return done.then((reply) => {
      if (!reply.error) return reply;
      if (reply.error.status === 500) throw new Error(reply.error.message);
      const err = new InputError(reply.error.message, reply.error.status);
      if (reply.error.extra) err.extra = reply.error.extra;
      throw err;
    });
  }

  #answer(reply) {
    const resolve = this.replies.get(reply.id);
    this.replies.delete(reply.id);
    resolve?.(reply);
  }

  close() {
    this.worker?.terminate();
    this.worker = null;
  }
}
