// The event loop's writes and the edits threads' batches (see ops_thread.mjs). While a thread applies a batch, the
// notes file's write lock is the thread's, for as long as the batch takes (seconds, for tens of megabytes). A write of
// the event loop that comes meanwhile waits for the batch here, without holding the loop: the entries that may write
// await `edits_settled()` before they do (every request but a read, once it has its body; a plugin's host calls and
// held values; the timers that write), or hand their write to `after_edits`, so that reads and the rest go on being
// answered. A write that gets past them meets Store#settle, which waits with the loop held, and says so
// (`loop_held`).

let open = 0;
const waiting = [];

/** A store has sent a batch to its edits thread. */
export function batch_begun() {
  open += 1;
}

/** A batch is in, or rolled back, and its store goes on from it: the writes that waited for it go on, in order. */
export function batch_ended() {
  open -= 1;
  if (open > 0) return;
  for (const wake of waiting.splice(0)) wake();
}

/**
 * Resolves once no batch is being applied. A write run right after it lands after every batch that was being applied
 * as it was asked, and the writes that waited run in the order they came.
 */
export async function edits_settled() {
  while (open > 0) await new Promise((resolve) => waiting.push(resolve));
}

/**
 * Runs `fn` now when no batch is being applied, else once none is, and then gives nothing back (a failure goes to
 * `failed`): for a write that must not hold the loop and whose caller does not wait for it.
 */
export function after_edits(fn, failed) {
  if (open === 0) return fn();
  edits_settled().then(fn).catch(failed);
  return undefined;
}

/** Whether a batch is being applied now. */
export function batch_open() {
  return open > 0;
}

// Told when a write waited for a batch with the event loop held (`ms`, and where the write came from): a write that
// came by an entry that does not await edits_settled().
let held_report = null;

export function on_loop_held(report) {
  held_report = report;
}

export function loop_held(ms, where) {
  held_report?.(ms, where);
}
