// The server-sent event stream: every open client gets every event, as far as it keeps reading.
//
// Each event carries an id, "<run>.<n>": the run is random per start of the server and n counts the events of
// this run. A page whose stream was dropped reconnects by itself and names the last id it saw
// (Last-Event-ID); it is sent at once the latest event of each kind it missed, so that a `blocks` event makes
// it fetch everything since its last known sequence. The first message of a stream carries the current id,
// so that even a client that saw no event yet has one to name.
import crypto from 'node:crypto';

const RETRY_MS = 2000;
const KEEPALIVE_MS = 15000;
// What one client may have waiting unsent. A page that reads its stream never comes near it; a client that
// stopped reading is closed when it would pass it, and catches up when it reconnects.
export const MAX_QUEUED_BYTES = 256 * 1024;
// Open streams at most. When they are all taken, a client that has stopped reading makes room; if every one
// is reading, the new stream is refused.
export const MAX_CLIENTS = 32;

export class EventHub {
  // `current` maps an event name to a function giving its data now: sent to a client that reconnects with an
  // id of another run of the server, whose missed events cannot be known.
  constructor({ current = {}, max_queued = MAX_QUEUED_BYTES, max_clients = MAX_CLIENTS } = {}) {
    this.clients = new Set();
    this.listeners = [];
    this.current = current;
    this.max_queued = max_queued;
    this.max_clients = max_clients;
    this.run = crypto.randomBytes(6).toString('hex');
    this.count = 0;
    this.latest = new Map(); // event name -> { n, text }
    this.timer = setInterval(() => this.#write(': keep-alive\n\n'), KEEPALIVE_MS);
    this.timer.unref();
  }

  // Gives false when the stream was refused (the caller answers).
  open(req, res, headers) {
    if (this.clients.size >= this.max_clients && !this.#make_room()) return false;
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
      ...headers,
    });
    res.write(`retry: ${RETRY_MS}\nid: ${this.run}.${this.count}\n\n`);
    this.clients.add(res);
    res.on('close', () => this.clients.delete(res));
    res.on('error', () => this.#drop(res));
    for (const text of this.#missed(req.headers['last-event-id'])) this.#send(res, text);
    return true;
  }

  // Calls `fn(name, data)` for every event, before the clients get it.
  listen(fn) {
    this.listeners.push(fn);
  }

  // Sends one event; `data` is written as one line of JSON.
  emit(name, data = {}) {
    for (const fn of this.listeners) fn(name, data);
    this.count += 1;
    const text = `id: ${this.run}.${this.count}\nevent: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
    this.latest.set(name, { n: this.count, text });
    this.#write(text);
  }

  // The events a reconnecting client missed: the latest of each kind after the id it names.
  #missed(last_id) {
    if (typeof last_id !== 'string' || last_id === '') return [];
    const match = /^([0-9a-f]+)\.(\d+)$/.exec(last_id);
    if (match && match[1] === this.run) {
      const seen = Number(match[2]);
      return [...this.latest.values()].filter((e) => e.n > seen).map((e) => e.text);
    }
    const out = new Map([...this.latest].map(([name, e]) => [name, e.text]));
    for (const [name, now] of Object.entries(this.current)) {
      out.set(name, `id: ${this.run}.${this.count}\nevent: ${name}\ndata: ${JSON.stringify(now())}\n\n`);
    }
    return [...out.values()];
  }

  #write(text) {
    for (const res of this.clients) this.#send(res, text);
  }

  #send(res, text) {
    if (res.writableEnded || res.destroyed) return;
    const queued = res.writableLength;
    if (queued > 0 && queued + Buffer.byteLength(text) > this.max_queued) {
      this.#drop(res);
      return;
    }
    res.write(text);
  }

  // Closes a client's stream and lets go of everything queued for it.
  #drop(res) {
    this.clients.delete(res);
    res.destroy();
  }

  // Closes the oldest client that has stopped reading; false when there is none.
  #make_room() {
    for (const res of this.clients) {
      if (res.writableLength > 0 || res.writableNeedDrain) {
        this.#drop(res);
        return true;
      }
    }
    return false;
  }

  close() {
    clearInterval(this.timer);
    for (const res of this.clients) res.end();
    this.clients.clear();
  }
}
