// The thread that reads a store's state: it takes the moment on a read-only connection of its own, reads the
// blocks' pages and turns them into UTF-8 bytes, and hands each page over as it is asked for, so that the event
// loop only writes pages to the socket. Started by state_thread.mjs, which speaks for the server.
//
// Messages from the server (each names its load):
//   begin   takes the moment; the answer {load, head, tail} or {load, error} goes on `answers`, and then `signal[0]`
//           is set to 1 and woken, while the server waits for it: nothing is written meanwhile.
//   more    the next page: {load, page} (bytes, moved, not copied), {load, page: null, spans} after the last (the
//           link spans' JSON text as of the moment), or {load, error}, on the parent port. It may bring back the
//           memory of a page already sent (`spare`), which the next pages are written into: a page in memory used
//           before costs far less than one in fresh memory.
//   spans   the link spans' JSON text as of now: {load, spans} or {load, error} on the parent port, on a connection
//           not taken by a load.
//   end     lets the load's moment go; its connection is kept for the next load (at most KEPT of them).
//   close   closes every connection, then sets and wakes `signal[0]`, and ends the thread.
import { parentPort, workerData } from 'node:worker_threads';
import { StateSnapshot } from './store/state.mjs';

const KEPT = 2;
// Spare memory kept for the next pages: a few pieces, none much larger than a usual page needs.
const KEPT_SPARES = 8;
const SPARE_BYTES = 256 * 1024;
const SPARE_MOST = 1024 * 1024;
const { file, signal, answers } = workerData;
const idle = [];
const loads = new Map();
const encoder = new TextEncoder();
const spares = [];
const message_of = (err) => String(err?.message ?? err);

function wake() {
  Atomics.store(signal, 0, 1);
  Atomics.notify(signal, 0);
}

function begin(load) {
  const snapshot = idle.pop() ?? new StateSnapshot(file);
  try {
    const around = snapshot.begin();
    loads.set(load, snapshot);
    return { load, ...around };
  } catch (err) {
    snapshot.close();
    throw err;
  }
}

function more(load) {
  const snapshot = loads.get(load);
  if (!snapshot) return;
  try {
    const text = snapshot.page();
    if (text === null) {
      parentPort.postMessage({ load, page: null, spans: snapshot.spans() });
      return;
    }
    const page = bytes_of(text);
    parentPort.postMessage({ load, page }, [page.buffer]);
  } catch (err) {
    parentPort.postMessage({ load, error: message_of(err) });
  }
}

// The text as UTF-8 in spare memory where it fits (three bytes at most for each UTF-16 unit), else in new memory.
function bytes_of(text) {
  const most = text.length * 3;
  const at = spares.findIndex((spare) => spare.byteLength >= most);
  const memory = at === -1 ? new ArrayBuffer(Math.max(most, SPARE_BYTES)) : spares.splice(at, 1)[0];
  const { written } = encoder.encodeInto(text, new Uint8Array(memory));
  return new Uint8Array(memory, 0, written);
}

function spans(load) {
  const snapshot = idle.pop() ?? new StateSnapshot(file);
  try {
    parentPort.postMessage({ load, spans: snapshot.spans_now() });
  } catch (err) {
    parentPort.postMessage({ load, error: message_of(err) });
  }
  if (idle.length < KEPT) idle.push(snapshot);
  else snapshot.close();
}

function end(load) {
  const snapshot = loads.get(load);
  if (!snapshot) return;
  loads.delete(load);
  try {
    snapshot.end();
  } catch {
    snapshot.close();
    return;
  }
  if (idle.length < KEPT) idle.push(snapshot);
  else snapshot.close();
}

parentPort.on('message', (message) => {
  switch (message.op) {
    case 'begin': {
      let answer;
      try {
        answer = begin(message.load);
      } catch (err) {
        answer = { load: message.load, error: message_of(err) };
      }
      answers.postMessage(answer);
      wake();
      break;
    }
    case 'more':
      if (message.spare && message.spare.byteLength <= SPARE_MOST && spares.length < KEPT_SPARES) {
        spares.push(message.spare);
      }
      more(message.load);
      break;
    case 'spans':
      spans(message.load);
      break;
    case 'end':
      end(message.load);
      break;
    case 'close':
      for (const snapshot of [...loads.values(), ...idle.splice(0)]) snapshot.close();
      loads.clear();
      wake();
      parentPort.close();
      answers.close();
      break;
    default:
      break;
  }
});
parentPort.postMessage({ ready: true });
