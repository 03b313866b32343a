// The server-sent event stream: every open client gets every event.
const RETRY_MS = 2000;
const KEEPALIVE_MS = 15000;

export class EventHub {
  constructor() {
    this.clients = new Set();
    this.listeners = [];
    this.timer = setInterval(() => this.#write(': keep-alive\n\n'), KEEPALIVE_MS);
    this.timer.unref();
  }

  open(req, res, headers) {
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
      ...headers,
    });
    res.write(`retry: ${RETRY_MS}\n\n`);
    this.clients.add(res);
    const drop = () => this.clients.delete(res);
    req.on('close', drop);
    res.on('error', drop);
  }

  // Calls `fn(name, data)` for every event, before the clients get it.
  listen(fn) {
    this.listeners.push(fn);
  }

  // Sends one event; `data` is written as one line of JSON.
  emit(name, data = {}) {
    for (const fn of this.listeners) fn(name, data);
    this.#write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  #write(text) {
    for (const res of this.clients) {
      if (!res.writableEnded) res.write(text);
    }
  }

  close() {
    clearInterval(this.timer);
    for (const res of this.clients) res.end();
    this.clients.clear();
  }
}
