// The notes server's side of the secret broker. The desktop program keeps our
// secrets: it sends every secret as a snapshot line on our standard input, and
// we ask it to reload, store or delete one with lines on our standard output.
// Without the desktop (no "stdio" broker) secrets live in memory for this run only.
import readline from 'node:readline';

export const BROKER_PREFIX = '@@tovrin:secret ';
const ANSWER_TIMEOUT_MS = 15000;

export class BrokerError extends Error {
  constructor(message, status = 502) {
    super(message);
    this.status = status;
  }
}

export class SecretBroker {
  // `write_line` writes one line to standard output; `log` writes a log line.
  constructor({ mode, input, write_line, log }) {
    this.mode = mode;
    this.write_line = write_line;
    this.log = log;
    this.secrets = new Map();
    this.complete = mode !== 'stdio';
    this.snapshots = 0;
    this.reloads = 0;
    this.failures = [];
    this.waiters = [];
    this.open = mode === 'stdio';
    this.chain = Promise.resolve();
    this.on_incomplete = null;
    if (mode === 'stdio') this.#listen(input);
  }

  #listen(input) {
    const lines = readline.createInterface({ input, crlfDelay: Infinity });
    lines.on('line', (line) => this.#on_line(line));
    lines.on('close', () => {
      this.open = false;
      for (const waiter of this.waiters.splice(0)) waiter.reject(new BrokerError('the secret broker closed', 503));
    });
  }

  #on_line(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.log('[secrets] ignored a line on standard input that is not JSON');
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    if (message.failed && typeof message.failed === 'object') {
      const { ns, id, error } = message.failed;
      this.failures.push({ ns: String(ns ?? ''), id: String(id ?? ''), error: String(error ?? 'failed') });
      this.log(`[secrets] the desktop couldn't keep ${String(ns ?? '')}:${String(id ?? '')}`);
      return;
    }
    if (message.v === 2 && message.secrets && typeof message.secrets === 'object') {
      const secrets = new Map();
      for (const [name, value] of Object.entries(message.secrets)) {
        if (typeof value === 'string') secrets.set(name, value);
      }
      this.secrets = secrets;
      this.complete = message.complete === true;
      this.snapshots += 1;
      this.log(`[secrets] snapshot ${this.snapshots}: ${secrets.size} secrets, complete=${this.complete}`);
      if (!this.complete) this.on_incomplete?.();
      const ready = this.waiters.filter((w) => w.target <= this.snapshots);
      this.waiters = this.waiters.filter((w) => w.target > this.snapshots);
      for (const waiter of ready) waiter.resolve();
      return;
    }
    this.log('[secrets] ignored a line on standard input of an unknown kind');
  }

  get(name) {
    return this.secrets.get(name);
  }

  // Stores (value a string) or deletes (value null) one secret and waits until the
  // desktop's next snapshot shows the outcome. Requests run one at a time.
  change(ns, id, value) {
    const run = async () => {
      const name = `${ns}:${id}`;
      if (this.mode !== 'stdio') {
        if (value === null) this.secrets.delete(name);
        else this.secrets.set(name, value);
        return;
      }
      if (!this.open) throw new BrokerError('the secret broker is not available', 503);
      const failures_before = this.failures.length;
      const request = value === null ? { delete: { ns, id } } : { set: { ns, id, value } };
      this.write_line(BROKER_PREFIX + JSON.stringify(request));
      await this.reload();
      const failure = this.failures.slice(failures_before).find((f) => f.ns === ns && f.id === id);
      this.failures.length = 0;
      if (failure) throw new BrokerError(failure.error);
    };
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => {});
    return result;
  }

  // Asks for a fresh snapshot and resolves once it has arrived.
  reload() {
    this.reloads += 1;
    // The first snapshot comes unasked at start; each reload brings one more.
    const target = this.reloads + 1;
    const wait = new Promise((resolve, reject) => {
      const waiter = { target, resolve, reject };
      this.waiters.push(waiter);
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new BrokerError('the desktop did not answer the secret request in time', 504));
      }, ANSWER_TIMEOUT_MS);
      timer.unref();
      const done = () => clearTimeout(timer);
      waiter.resolve = () => {
        done();
        resolve();
      };
      waiter.reject = (err) => {
        done();
        reject(err);
      };
    });
    this.write_line(BROKER_PREFIX + JSON.stringify({ reload: true }));
    return wait;
  }
}
