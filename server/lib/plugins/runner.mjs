// One plugin runner process and the frames it speaks: each frame is a 4-byte big-endian length and that many
// bytes of JSON, in both directions. The runner answers every `init` and `call` with one `done` frame, asks
// for host calls with `host` frames (answered here with `reply`), and sends `log` frames one way.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

// The most a single frame from the runner may hold; a runner that announces more is broken.
const MAX_FRAME = 64 * 1024 * 1024;

export function encode_frame(value) {
  const text = JSON.stringify(value);
  // One buffer for the length and the text: a frame per host call's answer is the runner's busiest path.
  const frame = Buffer.allocUnsafe(4 + Buffer.byteLength(text, 'utf8'));
  frame.writeUInt32BE(frame.length - 4, 0);
  frame.write(text, 4, 'utf8');
  return frame;
}

// Splits a byte stream into frames. `push` gives the values of the frames now complete. The chunks of a frame
// not yet whole are joined once, when its last byte has come, not at every chunk.
export class FrameReader {
  constructor() {
    this.chunks = [];
    this.size = 0;
    // The bytes the first frame not yet whole needs in all (its length and its text), once its length is known.
    this.needed = 4;
  }

  push(chunk) {
    this.chunks.push(chunk);
    this.size += chunk.length;
    if (this.size < this.needed) return [];
    let buffer = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.size);
    const values = [];
    let at = 0;
    this.needed = 4;
    while (buffer.length - at >= 4) {
      const length = buffer.readUInt32BE(at);
      if (length > MAX_FRAME) throw new Error(`the runner sent a frame of ${length} bytes`);
      if (buffer.length - at - 4 < length) {
        this.needed = 4 + length;
        break;
      }
      values.push(JSON.parse(buffer.toString('utf8', at + 4, at + 4 + length)));
      at += 4 + length;
    }
    buffer = buffer.subarray(at);
    this.chunks = buffer.length > 0 ? [buffer] : [];
    this.size = buffer.length;
    return values;
  }
}

// `setpriv --pdeathsig KILL` makes the kernel kill the runner when the server goes, even when the server is
// killed without a chance to clean up. Where setpriv is missing the runner still ends at the end of its input.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => fs.existsSync(p)) ?? null;

export class RunnerGone extends Error {}

/**
 * A started runner. `on_host(call, args)` answers a host call with `{ ok }` or `{ error: { kind, message } }`
 * (or a promise of one); `on_log(level, message)` takes log lines; `on_exit({ code, signal, stderr })` is
 * called once when the process has ended.
 */
export class RunnerProcess {
  constructor({ bin, runtime, cache, load_log, key, on_host, on_log, on_exit }) {
    const args = ['--runtime', runtime];
    if (cache) args.push('--cache', cache);
    if (load_log && key) args.push('--load-log', load_log, '--key', key);
    const [file, argv] = SETPRIV ? [SETPRIV, ['--pdeathsig', 'KILL', '--', bin, ...args]] : [bin, args];
    this.child = spawn(file, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.next_id = 1;
    this.waiting = new Map();
    this.ended = false;
    this.stderr = '';
    this.on_host = on_host;
    this.on_log = on_log;
    const reader = new FrameReader();
    this.child.stdout.on('data', (chunk) => {
      let values;
      try {
        values = reader.push(chunk);
      } catch (err) {
        this.stderr += `${err.message}\n`;
        this.kill();
        return;
      }
      for (const value of values) this.#take(value);
    });
    this.child.stderr.on('data', (chunk) => {
      // Only the tail is kept: it says why a runner could not start or why it ended.
      this.stderr = (this.stderr + chunk).slice(-4000);
    });
    this.child.stdin.on('error', () => {});
    this.child.on('error', (err) => {
      this.stderr += `${err.message}\n`;
    });
    this.child.on('close', (code, signal) => {
      this.ended = true;
      const gone = new RunnerGone(describe_exit(code, signal, this.stderr));
      for (const { reject } of this.waiting.values()) reject(gone);
      this.waiting.clear();
      on_exit?.({ code, signal, stderr: this.stderr });
    });
  }

  #send(value) {
    if (!this.ended && this.child.stdin.writable) this.child.stdin.write(encode_frame(value));
  }

  #take(frame) {
    if (frame === null || typeof frame !== 'object') return;
    if (frame.type === 'done') {
      const waiter = this.waiting.get(frame.id);
      if (!waiter) return;
      this.waiting.delete(frame.id);
      waiter.resolve(frame);
    } else if (frame.type === 'host') {
      this.#answer(frame);
    } else if (frame.type === 'log') {
      this.on_log?.(String(frame.level ?? 'info'), String(frame.message ?? ''));
    }
  }

  async #answer(frame) {
    let reply;
    try {
      reply = await this.on_host(String(frame.call ?? ''), Array.isArray(frame.args) ? frame.args : []);
    } catch (err) {
      reply = { error: { kind: 'failed', message: err?.message ?? String(err) } };
    }
    this.#send({ type: 'reply', id: frame.id, ...reply });
  }

  /** Sends an `init` or `call` message; resolves with its `done` frame, rejects with RunnerGone. */
  request(message) {
    if (this.ended) return Promise.reject(new RunnerGone('the runner has ended'));
    const id = this.next_id;
    this.next_id += 1;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.#send({ ...message, id });
    });
  }

  cancel() {
    this.#send({ type: 'cancel' });
  }

  /** Asks the runner to end; it is killed when it has not ended after `grace_ms`. */
  exit(grace_ms = 2000) {
    if (this.ended) return Promise.resolve();
    const ended = new Promise((resolve) => this.child.once('close', resolve));
    this.#send({ type: 'exit' });
    this.child.stdin.end();
    const timer = setTimeout(() => this.kill(), grace_ms);
    return ended.finally(() => clearTimeout(timer));
  }

  kill() {
    if (!this.ended) this.child.kill('SIGKILL');
  }
}

export function describe_exit(code, signal, stderr = '') {
  const how = signal ? `was ended by ${signal}` : `exited with status ${code}`;
  const said = stderr.trim().split('\n').filter(Boolean).pop();
  return said ? `the runner ${how}: ${said}` : `the runner ${how}`;
}
