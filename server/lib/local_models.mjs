// One-click local models, played: the catalog, a download that advances with progress (nothing is fetched), the
// model server starting, running and stopping, and removal. What is installed is kept in the settings so that it
// survives a restart; every change of the status goes out as a `localModels` event.
import { InputError } from './store.mjs';

const GB = 1_000_000_000;
const MB = 1_000_000;

export const CATALOG = Object.freeze({
  models: [
    { id: 'qwen3-4b', label: 'Qwen3 4B', role: 'writer', default: true, size: Math.round(2.5 * GB), note: 'Quick, good for short notes.', license: 'Apache 2.0' },
    { id: 'gemma3-12b', label: 'Gemma 3 12B', role: 'writer', default: false, size: Math.round(7.3 * GB), note: 'Slower, writes better.', license: 'Gemma terms' },
    { id: 'qwen3-0.6b', label: 'Qwen3 0.6B', role: 'decider', default: true, size: 480 * MB, note: 'Answers yes-or-no questions.', license: 'Apache 2.0' },
  ],
  runtime: { version: 'b6100', size: 38 * MB, license: 'MIT' },
});

const STEPS = 12; // progress reports of one played download
const SETTING = 'local_models';

export class LocalModels {
  // `store` keeps what is installed; `emit(status)` sends the event; `step_ms` paces the played download.
  constructor({ store, emit, step_ms = 300 }) {
    this.store = store;
    this.emit = emit;
    this.step_ms = step_ms;
    const kept = store.setting(SETTING) ?? {};
    this.installed = { runtime: kept.runtime ?? null, models: Array.isArray(kept.models) ? kept.models : [] };
    this.writer = kept.writer ?? null;
    this.decider = kept.decider ?? null;
    this.phase = this.installed.models.length > 0 ? 'stopped' : 'notInstalled';
    this.download = null;
    this.error = null;
    this.restarts = 0;
    this.timer = null;
    this.partial = new Map(); // model id or "runtime" -> bytes kept of a stopped download
  }

  #save() {
    this.store.set_setting(SETTING, { runtime: this.installed.runtime, models: this.installed.models, writer: this.writer, decider: this.decider });
  }

  #bytes() {
    let bytes = this.installed.runtime ? CATALOG.runtime.size : 0;
    for (const id of this.installed.models) bytes += model(id)?.size ?? 0;
    for (const n of this.partial.values()) bytes += n;
    return bytes;
  }

  status() {
    return {
      phase: this.phase,
      installed: { runtime: this.installed.runtime, models: [...this.installed.models], bytes: this.#bytes() },
      download: this.download ? { ...this.download } : null,
      writer: this.writer,
      decider: this.decider,
      gpu: null,
      variant: 'cpu',
      restarts: this.restarts,
      error: this.error,
    };
  }

  view() {
    return {
      status: this.status(),
      catalog: {
        models: CATALOG.models.map((m) => ({ ...m, installed: this.installed.models.includes(m.id) })),
        runtime: CATALOG.runtime,
      },
    };
  }

  #changed() {
    this.emit(this.status());
  }

  #clear_timer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  // Downloads what the writer and decider need that is not here yet, then starts them.
  install(writer_id, decider_id) {
    const writer = model(writer_id);
    if (!writer || writer.role !== 'writer') throw new InputError(`no writer ${String(writer_id)}`);
    const decider = decider_id === null || decider_id === undefined ? null : model(decider_id);
    if (decider_id != null && (!decider || decider.role !== 'decider')) throw new InputError(`no decider ${String(decider_id)}`);
    if (['downloading', 'starting'].includes(this.phase)) throw new InputError('a download or start is under way', 409);
    this.writer = writer.id;
    if (decider) this.decider = decider.id;
    const wanted = [];
    if (!this.installed.runtime) wanted.push({ id: 'runtime', label: `llama.cpp ${CATALOG.runtime.version}`, size: CATALOG.runtime.size });
    for (const m of [writer, decider]) if (m && !this.installed.models.includes(m.id)) wanted.push(m);
    const total = wanted.reduce((n, m) => n + m.size, 0);
    this.error = null;
    if (wanted.length === 0) return this.start();
    this.phase = 'downloading';
    let received = wanted.reduce((n, m) => n + (this.partial.get(m.id) ?? 0), 0);
    const per_step = Math.ceil(total / STEPS);
    const speed = Math.round(per_step / (this.step_ms / 1000));
    const head = () => wanted.find((m) => !this.#has(m.id)) ?? wanted[wanted.length - 1];
    this.download = { label: head().label, size: total, done: received, received, bytesPerSecond: speed, verifying: false };
    this.#changed();
    const step = () => {
      if (received < total) {
        received = Math.min(total, received + per_step);
        // Credit the bytes to the files in order, finishing each one before the next.
        let left = received;
        for (const m of wanted) {
          const got = Math.min(m.size, left);
          left -= got;
          if (got === m.size) {
            this.partial.delete(m.id);
            this.#mark(m.id);
          } else if (got > 0) this.partial.set(m.id, got);
        }
        this.download = { ...this.download, label: head().label, done: received, received, verifying: received === total };
        this.#save();
        this.#changed();
        this.timer = setTimeout(step, this.step_ms).unref();
        return;
      }
      this.download = null;
      this.start();
    };
    this.timer = setTimeout(step, this.step_ms).unref();
    return this.view();
  }

  #has(id) {
    return id === 'runtime' ? this.installed.runtime !== null : this.installed.models.includes(id);
  }

  #mark(id) {
    if (id === 'runtime') this.installed.runtime = CATALOG.runtime.version;
    else if (!this.installed.models.includes(id)) this.installed.models.push(id);
  }

  start() {
    if (!this.writer || !this.installed.models.includes(this.writer)) throw new InputError('no model is downloaded', 409);
    this.#clear_timer();
    this.phase = 'starting';
    this.error = null;
    this.#save();
    this.#changed();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.phase = 'running';
      this.#changed();
    }, this.step_ms).unref();
    return this.view();
  }

  // Stops the model server, or a download (what is downloaded stays).
  stop() {
    this.#clear_timer();
    this.download = null;
    this.phase = this.installed.models.includes(this.writer) ? 'stopped' : 'notInstalled';
    this.#changed();
    return this.view();
  }

  remove() {
    if (['downloading', 'starting', 'running'].includes(this.phase)) throw new InputError('stop the models first', 409);
    this.installed = { runtime: null, models: [] };
    this.partial.clear();
    this.writer = null;
    this.decider = null;
    this.phase = 'notInstalled';
    this.error = null;
    this.#save();
    this.#changed();
    return this.view();
  }

  running_label() {
    return this.phase === 'running' ? (model(this.writer)?.label ?? null) : null;
  }

  close() {
    this.#clear_timer();
  }
}

export function model(id) {
  return CATALOG.models.find((m) => m.id === id) ?? null;
}
