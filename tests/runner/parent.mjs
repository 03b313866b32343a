// A small parent for the plugin runner: starts the real program, writes frames to its standard input and
// reads the frames it answers with, and answers its host calls from a table.
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// The built program; TOVRIN_RUNNER points elsewhere (for example another build folder, or the Windows build).
export const runnerPath = process.env.TOVRIN_RUNNER ?? join(repo, 'build', 'plugin-runner', 'tovrin-plugin-runner');
// The program is started through TOVRIN_RUNNER_LAUNCHER when it is set (wine, for the Windows build).
const launcher = process.env.TOVRIN_RUNNER_LAUNCHER;
/** Whether the runner under test is the Windows build (its system error texts are Windows's). */
export const windowsBuild = runnerPath.endsWith('.exe');
export const componentPath = (name = 'tovrin_plugin_qjs.wasm') => join(repo, 'plugin-runtime/dist', name);

/** One frame: 4-byte big-endian length, then the bytes. */
export function encode(value) {
  const body = Buffer.isBuffer(value) ? value : Buffer.from(typeof value === 'string' ? value : JSON.stringify(value));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

/** Splits a byte stream into frames; gives [frames (parsed), rest]. */
export function decode(buffer) {
  const frames = [];
  let at = 0;
  while (buffer.length - at >= 4) {
    const n = buffer.readUInt32BE(at);
    if (buffer.length - at - 4 < n) break;
    const text = buffer.subarray(at + 4, at + 4 + n).toString('utf8');
    frames.push({ text, value: JSON.parse(text) });
    at += 4 + n;
  }
  return [frames, buffer.subarray(at)];
}

/**
 * Starts the runner. `replies` maps a host call name to a value, a function of (args, frame) giving
 * the reply object ({ok} / {error}) or undefined to leave it unanswered.
 */
const running = new Set();

/** Kills every runner still running (a failed test leaves its runner behind). */
export function stopAll() {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
}

export function startRunner({ args = [], component = componentPath(), replies = {}, env = {} } = {}) {
  const argv = component ? ['--runtime', component, ...args] : args;
  const child = spawn(launcher ?? runnerPath, launcher ? [runnerPath, ...argv] : argv, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  running.add(child);
  child.on('close', () => running.delete(child));
  const state = { frames: [], stdout: '', stderr: '', bytes: Buffer.alloc(0), exit: null, waiters: [], hostCalls: [] };
  let rest = Buffer.alloc(0);
  const wake = () => {
    for (const w of [...state.waiters]) w();
  };
  child.stdout.on('data', (chunk) => {
    state.bytes = Buffer.concat([state.bytes, chunk]);
    if (!component || args.includes('--imports')) {
      // The one-shot modes print text, not frames.
      state.stdout += chunk;
      return;
    }
    const [frames, r] = decode(Buffer.concat([rest, chunk]));
    rest = r;
    for (const f of frames) {
      state.frames.push(f);
      if (f.value.type === 'host') {
        state.hostCalls.push(f.value);
        const answer = replies[f.value.call];
        if (answer !== undefined) {
          const reply = typeof answer === 'function' ? answer(f.value.args, f.value) : { ok: answer };
          if (reply?.rawOk !== undefined) {
            // An `ok` value written as given, for number forms JSON.stringify cannot make (1.0, 1e2).
            child.stdin.write(encode(`{"type":"reply","id":${f.value.id},"ok":${reply.rawOk}}`));
          } else if (reply !== undefined) {
            send({ type: 'reply', id: f.value.id, ...reply });
          }
        }
      }
    }
    wake();
  });
  child.stderr.on('data', (c) => {
    state.stderr += c;
    wake();
  });
  const exited = new Promise((res) => {
    child.on('close', (code, signal) => {
      state.exit = { code, signal };
      wake();
      res(state.exit);
    });
  });
  const send = (value) => {
    if (!child.stdin.destroyed) child.stdin.write(encode(value));
  };
  /** Waits until `pred(state)` holds (checked on every frame), or fails after `ms`. */
  const until = (pred, ms = 60_000) =>
    new Promise((res, rej) => {
      const check = () => {
        const v = pred(state);
        if (v) {
          state.waiters = state.waiters.filter((w) => w !== check);
          clearTimeout(timer);
          res(v);
        }
      };
      const timer = setTimeout(() => {
        state.waiters = state.waiters.filter((w) => w !== check);
        rej(new Error(`timed out; frames: ${state.frames.map((f) => f.text).join('\n')}\nstderr: ${state.stderr}`));
      }, ms);
      state.waiters.push(check);
      check();
    });
  /** The answer frame (done / error) to the message with this id. */
  const answer = (id, ms) =>
    until((s) => s.frames.find((f) => (f.value.type === 'done' || f.value.type === 'error') && f.value.id === id)?.value, ms);
  const request = async (message, ms) => {
    send(message);
    return answer(message.id, ms);
  };
  const end = () => child.stdin.end();
  return { child, state, send, until, answer, request, end, exited, raw: (b) => child.stdin.write(b) };
}

export const initMessage = (id, source, extra = {}) => ({ type: 'init', id, source, filename: 'plugin.js', ...extra });
export const callMessage = (id, fn, args = {}) => ({ type: 'call', id, fn, args });
