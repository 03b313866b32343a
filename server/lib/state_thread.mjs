// The server's side of a store's state thread (state_worker.mjs): started at the store's first state and kept for
// later ones, so that reading the blocks and making their bytes never holds up the event loop; ended, with its
// connections closed, when the store closes.
import { MessageChannel, Worker, receiveMessageOnPort } from 'node:worker_threads';

// Pages asked for ahead of the one being sent: the thread reads the next while the socket takes this one.
const AHEAD = 2;
// The longest the server waits for the thread to take a moment or to close. Either is a few statements, or one
// page read before them; only a thread that no longer runs takes this long.
const WAIT_MS = 10_000;

// One state being read: its pages as they come from the thread, at most AHEAD of them asked for at a time.
class Load {
  constructor(thread, id) {
    this.thread = thread;
    this.id = id;
    this.pages_in = [];
    this.waiter = null;
    this.error = null;
    this.ended = false;
    this.spans = null;
  }

  // Asks for the next page, giving back the memory of one the socket has taken, if there is one.
  ask() {
    const spare = this.thread.spares.pop();
    if (spare) this.thread.worker.postMessage({ op: 'more', load: this.id, spare }, [spare]);
    else this.thread.worker.postMessage({ op: 'more', load: this.id });
  }

  arrived(message) {
    if (message.error !== undefined) this.fail(new Error(`reading the state failed: ${message.error}`));
    else this.pages_in.push(message.page);
    if (message.page === null) this.spans = message.spans;
    this.wake();
  }

  fail(err) {
    this.error ??= err;
    this.wake();
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    waiter?.();
  }

  async take() {
    while (this.pages_in.length === 0 && this.error === null) {
      await new Promise((resolve) => {
        this.waiter = resolve;
      });
    }
    if (this.error !== null) throw this.error;
    return this.pages_in.shift();
  }

  async *pages() {
    for (let i = 0; i < AHEAD; i += 1) this.ask();
    for (;;) {
      const page = await this.take();
      if (page === null) return;
      this.ask();
      yield page;
    }
  }
}

export class StateThread {
  constructor(file) {
    this.file = file;
    this.thread = null;
    this.loads = new Map();
    // Reads of the spans alone, by load id: their resolve and reject.
    this.reads = new Map();
    this.last_load = 0;
    this.closed = false;
  }

  #start() {
    const signal = new Int32Array(new SharedArrayBuffer(4));
    const { port1, port2 } = new MessageChannel();
    const worker = new Worker(new URL('./state_worker.mjs', import.meta.url), {
      workerData: { file: this.file, signal, answers: port2 },
      transferList: [port2],
    });
    const thread = { worker, signal, answers: port1, started: false, spares: [] };
    let started;
    thread.ready = new Promise((resolve, reject) => {
      started = { resolve, reject };
    });
    thread.ready.catch(() => {});
    worker.on('message', (message) => {
      if (message.ready) {
        thread.started = true;
        started.resolve();
      } else if (this.reads.has(message.load)) {
        const read = this.reads.get(message.load);
        this.reads.delete(message.load);
        if (message.error !== undefined) read.reject(new Error(`reading the spans failed: ${message.error}`));
        else read.resolve(message.spans);
      } else {
        this.loads.get(message.load)?.arrived(message);
      }
    });
    const lost = (err) => {
      started.reject(err);
      this.#lost(thread, err);
    };
    worker.on('error', lost);
    worker.on('exit', () => lost(new Error('the state thread ended')));
    this.thread = thread;
    return thread;
  }

  // The thread is gone (or going): the loads it was reading fail, and the next state starts another.
  #lost(thread, err) {
    if (this.thread !== thread) return;
    this.thread = null;
    thread.answers.close();
    for (const load of this.loads.values()) load.fail(err);
    this.loads.clear();
    for (const read of this.reads.values()) read.reject(err);
    this.reads.clear();
  }

  // Starts the thread, if it is not running, for a state to come.
  prepare() {
    if (!this.closed && !this.thread) this.#start();
  }

  // The running thread, started when it is not, and the id of a new load on it.
  async #running() {
    if (this.closed) throw new Error('the notes store is closed');
    const thread = this.thread ?? this.#start();
    await thread.ready;
    if (this.thread !== thread) throw new Error('the state thread ended');
    this.last_load += 1;
    return { thread, id: this.last_load };
  }

  // The state as of now: { head, tail, pages(), sent(page), close() } as Store.state_reader describes it.
  async open(at_start) {
    const { thread, id } = await this.#running();
    // From here to the end of `at_start` nothing else runs on this thread, so nothing is written meanwhile.
    Atomics.store(thread.signal, 0, 0);
    thread.worker.postMessage({ op: 'begin', load: id });
    Atomics.wait(thread.signal, 0, 0, WAIT_MS);
    let answer = receiveMessageOnPort(thread.answers)?.message;
    while (answer !== undefined && answer.load !== id) answer = receiveMessageOnPort(thread.answers)?.message;
    if (answer === undefined) {
      const err = new Error('the state thread did not answer');
      this.#lost(thread, err);
      thread.worker.terminate().catch(() => {});
      throw err;
    }
    if (answer.error !== undefined) throw new Error(`reading the state failed: ${answer.error}`);
    const load = new Load(thread, id);
    this.loads.set(id, load);
    const close = () => {
      if (load.ended) return;
      load.ended = true;
      if (this.loads.get(id) === load) {
        this.loads.delete(id);
        thread.worker.postMessage({ op: 'end', load: id });
      }
    };
    let extra;
    try {
      extra = at_start();
    } catch (err) {
      close();
      throw err;
    }
    // Once the socket has taken a page, its memory goes back to the thread with the next question.
    const sent = (page) => {
      if (this.thread === thread && thread.spares.length < AHEAD) thread.spares.push(page.buffer);
    };
    return {
      head: answer.head,
      // Read after the last page, which brought the spans.
      get tail() {
        return `${answer.tail}${typeof extra === 'function' ? extra(load.spans) : extra}}`;
      },
      pages: () => load.pages(),
      sent,
      close,
    };
  }

  // The link spans' JSON text as of now, read by the thread.
  async spans() {
    const { thread, id } = await this.#running();
    const read = new Promise((resolve, reject) => this.reads.set(id, { resolve, reject }));
    thread.worker.postMessage({ op: 'spans', load: id });
    return read;
  }

  // Ends the thread once its connections are closed; a state being read fails.
  close() {
    this.closed = true;
    const thread = this.thread;
    if (!thread) return;
    this.#lost(thread, new Error('the notes store is closed'));
    if (thread.started) {
      Atomics.store(thread.signal, 0, 0);
      thread.worker.postMessage({ op: 'close' });
      Atomics.wait(thread.signal, 0, 0, WAIT_MS);
    }
    thread.worker.terminate().catch(() => {});
  }
}
