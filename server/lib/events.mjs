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
// How long a client may leave what was written to it waiting in its socket's buffer (the part the kernel would
// not take) before its stream is closed. A page that reads catches up within milliseconds; one that has stopped
// reading is let go of long before its queue reaches MAX_QUEUED_BYTES, since the kernel takes megabytes first.
export const MAX_BEHIND_MS = 30_000;
// Open streams at most. A new stream is never refused: a client that has fallen behind makes room, else the
// stream open longest; a page whose stream is closed reconnects by itself and catches up on what it missed.
export const MAX_CLIENTS = 32;

export class EventHub {
  // `current` maps an event name to a function giving its data now: sent to a client that reconnects with an
  // id of another run of the server, whose missed events cannot be known.
  constructor({
    current = {},
    max_queued = MAX_QUEUED_BYTES,
    max_clients = MAX_CLIENTS,
    max_behind_ms = MAX_BEHIND_MS,
  } = {}) {
    // The open streams, in the order they were opened, each with when it fell behind (null while it keeps up).
    this.clients = new Map(); // res -> { behind_since }
    this.listeners = [];
    this.current = current;
    this.max_queued = max_queued;
    this.max_clients = max_clients;
    this.max_behind_ms = max_behind_ms;
    this.run = crypto.randomBytes(6).toString('hex');
    this.count = 0;
    this.latest = new Map(); // event name -> { n, text }
    this.timer = setInterval(() => this.#write(': keep-alive\n\n'), KEEPALIVE_MS);
    this.timer.unref();
    // Looks for clients that have been behind too long several times within the bound.
    this.sweeper = setInterval(() => this.#sweep(), Math.max(10, Math.floor(max_behind_ms / 4)));
    this.sweeper.unref();
  }

  // Opens the stream on `res`; when every slot is taken, another stream is closed to make room.
  open(req, res, headers) {
    while (this.clients.size >= this.max_clients) this.#make_room();
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
      ...headers,
    });
    this.clients.set(res, { behind_since: null });
    res.on('close', () => this.clients.delete(res));
    res.on('error', () => this.#drop(res));
    this.#send(res, `retry: ${RETRY_MS}\nid: ${this.run}.${this.count}\n\n`);
    for (const text of this.#missed(req.headers['last-event-id'])) this.#send(res, text);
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
    for (const res of this.clients.keys()) this.#send(res, text);
  }

  #send(res, text) {
    if (res.writableEnded || res.destroyed) return;
    const queued = res.writableLength;
    if (queued > 0 && queued + Buffer.byteLength(text) > this.max_queued) {
      this.#drop(res);
      return;
    }
    res.write(text);
    this.#check(res);
  }

  // A client is behind from the moment its socket's buffer holds what the kernel would not take (the kernel takes
  // what it can at once) until that buffer is empty again.
  #check(res) {
    const client = this.clients.get(res);
    if (!client) return;
    if (res.writableLength === 0) client.behind_since = null;
    else client.behind_since ??= Date.now();
  }

  // Closes a client's stream and lets go of everything queued for it.
  #drop(res) {
    this.clients.delete(res);
    res.destroy();
  }

  // Closes the streams that have been behind for longer than the bound.
  #sweep() {
    const now = Date.now();
    for (const [res, client] of this.clients) {
      this.#check(res);
      if (client.behind_since !== null && now - client.behind_since >= this.max_behind_ms) this.#drop(res);
    }
  }

  // Closes the client that has been behind longest, else the stream open longest. (Closing the newest instead
  // would let a page's own streams, opened one after another, close each other in turn.)
  #make_room() {
    let victim = null;
    let since = Infinity;
    for (const [res, client] of this.clients) {
      this.#check(res);
      if (client.behind_since !== null && client.behind_since < since) {
        victim = res;
        since = client.behind_since;
      }
    }
    victim ??= this.clients.keys().next().value;
    this.#drop(victim);
  }

  close() {
    clearInterval(this.timer);
    clearInterval(this.sweeper);
    for (const res of this.clients.keys()) res.end();
    this.clients.clear();
  }
}
