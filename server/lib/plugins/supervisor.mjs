// One approved, enabled plugin on its own runner: loads it with its grant, runs its computations for the keys
// that the notes' changes queue, stops it for good when its budget or a trap stops it, and starts its runner
// again, after a growing pause, when the runner itself ends.
import crypto from 'node:crypto';
import { RunnerGone, RunnerProcess, describe_exit } from './runner.mjs';

// Pauses before starting a runner that ended by itself again; the last one repeats. A runner that stayed up for
// a minute starts again from the first.
const RESTART_PAUSES_MS = [250, 1000, 2000, 5000, 10000, 30000];
const STABLE_MS = 60_000;
// Beyond the plugin's own time, how long the runner may take to answer before it is asked to stop the plugin,
// and then before it is killed.
const CANCEL_AFTER_MS = 2000;
const KILL_AFTER_MS = 5000;
const BATCH = 50;
// How long its work cursor may lag in memory before it is written down: a cursor written late only means that some
// work is done again after a crash, never that any is skipped.
const CURSOR_SAVE_MS = 1000;
// Run logs kept per plugin, and lines kept per run.
const KEEP_RUNS = 50;
const KEEP_LINES = 200;

// How each way a call ended shows in its run log.
const OUTCOMES = { guest: 'error', refused: 'error', deadline: 'time', cancelled: 'time', memory: 'memory' };

// The error kinds with which the runner says that it stopped the plugin; any later call is refused.
const STOP_KINDS = new Set(['dead', 'memory', 'cancelled', 'deadline', 'fuel', 'trap']);

export class PluginStopped extends Error {
  constructor(reason) {
    super(reason.message);
    this.reason = reason;
  }
}

/** The values a run set could not be written: the run failed, and its keys run again. */
class ValuesNotWritten extends Error {}

export class Supervisor {
  /**
   * `plugin`: { id, folder: { source, sha256, name }, manifest, info }; `ctx`: the host's { runner_options,
   * limits, interfaces, answer(supervisor, call, args), record_error(id, message), record_log(id, level, msg),
   * wrote(supervisor), log }.
   */
  constructor(plugin, ctx) {
    this.plugin = plugin;
    this.id = plugin.id;
    this.ctx = ctx;
    this.state = 'starting';
    this.reason = null;
    this.restarts = 0;
    this.runner = null;
    // What it declares, and whether it has loaded once so that this is known.
    this.computations = [];
    this.declared = false;
    // Per computation, the keys queued and for each the earliest change (its seq) it answers, or null for work no
    // change asked for (a full run, a rerun).
    this.pending = new Map();
    // The changes it has heard of (queued what they ask) up to this seq; the seqs of the batch being run.
    this.heard = 0;
    this.in_flight = null;
    this.loaded_at = new Map();
    this.busy = false;
    this.writing = null;
    this.ending = false;
    this.full_run_done = false;
    // Computations whose every key is queued for a full run, and the version to record once they all ran.
    this.full_runs = new Map();
    this.force_full_run = false;
    this.activity = { runs: 0, at: null, error: null, errorAt: null };
    // In the call running now: the time spent in host calls, the part of it spent waiting on the outside world
    // (a fetch), and why the host stopped the call.
    this.host_wait_ms = 0;
    this.outside_ms = 0;
    this.over_budget = null;
    this.call_started = null;
    this.started_at = 0;
    this.restart_timer = null;
    this.idle_waiters = [];
    this.runs = [];
    this.current_run = null;
    this.calling = Promise.resolve();
    this.loading = null;
    this.depends = new Map();
    // Per computation: how its keys ran, were skipped or failed, and how many change events it heard today.
    this.counts = new Map();
    // The space it runs in (its id, its notes store and facts), and the change events ([event, block id, seq])
    // it missed while it was off there.
    this.space = '';
    this.store = null;
    this.facts = null;
    this.missed = null;
    // How far its work is done (a seq), and what of it is written down.
    this.cursor = null;
    this.saved_cursor = null;
    this.cursor_timer = null;
  }

  /** The counters of one computation (made on first use). */
  counts_of(computation) {
    let c = this.counts.get(computation);
    if (!c) {
      c = { runs: 0, skipped: 0, failed: 0, lastError: null, lastRunAt: null, lastWroteAt: null, day: null, considered: 0, relevant: 0 };
      this.counts.set(computation, c);
    }
    return c;
  }

  start() {
    this.state = 'starting';
    this.started_at = Date.now();
    const runner = new RunnerProcess({
      ...this.ctx.runner_options(),
      on_host: (call, args) => this.#host_call(call, args),
      on_log: (level, message) => this.#log_line(level, 'plugin', message),
      on_exit: (how) => this.#exited(runner, how),
    });
    this.runner = runner;
    this.#load(runner).catch((err) => this.ctx.log(`plugin ${this.id}: ${err?.stack ?? err}`));
  }

  async #load(runner) {
    const { folder } = this.plugin;
    let done;
    this.#open_run('load', null);
    try {
      done = await runner.request({
        type: 'init',
        source: folder.source,
        filename: 'background.js',
        plugin: this.id,
        sha256: this.plugin.approved_sha256,
        limits: this.ctx.limits(),
        grant: { interfaces: this.ctx.interfaces(this.plugin) },
        // The sources the plugin store revoked: the runner refuses to load any of them.
        revoked: this.ctx.revoked?.() ?? [],
      });
    } catch (err) {
      if (err instanceof RunnerGone) {
        this.#close_run('stopped', err.message);
        return; // the exit handler takes it from here
      }
      throw err;
    }
    this.#close_run(done.error ? OUTCOMES[done.error.kind] ?? 'stopped' : 'ok', done.error?.message);
    if (runner !== this.runner) return;
    if (done.error) {
      this.#stop_for_good({ kind: done.error.kind, message: done.error.message });
      return;
    }
    let manifest;
    try {
      manifest = await this.#call('manifest', {});
    } catch (err) {
      if (err instanceof PluginStopped || err instanceof RunnerGone) return;
      throw err;
    }
    this.computations = Array.isArray(manifest?.computations) ? manifest.computations.filter((c) => typeof c?.id === 'string') : [];
    this.declared = true;
    this.state = 'running';
    if (this.missed) {
      const reads = this.ctx.reader(this);
      for (const [event, key, seq] of this.missed) {
        if (!reads(key)) continue;
        for (const computation of this.listening(event)) this.queue(computation.id, [key], seq);
      }
      this.missed = null;
    }
    if (!this.full_run_done) this.full_run_done = await this.#queue_all_keys();
    this.drain();
  }

  // A computation runs every key once when it is new or its version changed (or when the plugin is run again).
  async #queue_all_keys() {
    for (const computation of this.computations) {
      if (!computation.hasKeys) continue;
      const version = String(computation.version ?? '');
      if (!this.force_full_run && this.ctx.ran_version(this, computation.id) === version) continue;
      let keys;
      try {
        keys = await this.#call('keys', { computation: computation.id });
      } catch (err) {
        if (err instanceof PluginStopped || err instanceof RunnerGone) return false;
        throw err;
      }
      const all = Array.isArray(keys) ? keys.filter((k) => typeof k === 'string') : [];
      if (all.length === 0) {
        this.ctx.put_ran_version(this, computation.id, version);
        continue;
      }
      this.queue(computation.id, all);
      this.full_runs.set(computation.id, version);
    }
    return true;
  }

  /** Every key of one computation, from its `keys` (none when it has no `keys` or cannot run). */
  async keys_of(computation) {
    const def = this.computations.find((c) => c.id === computation);
    if (!def?.hasKeys) return [];
    try {
      const keys = await this.#call('keys', { computation });
      return Array.isArray(keys) ? keys.filter((k) => typeof k === 'string') : [];
    } catch (err) {
      if (err instanceof PluginStopped || err instanceof RunnerGone) return [];
      throw err;
    }
  }

  /** The key being loaded runs again when `entity` changes (`ctx.depend`). */
  depend(entity) {
    if (!this.loading) return;
    let keys = this.depends.get(entity);
    if (!keys) {
      keys = new Map();
      this.depends.set(entity, keys);
    }
    keys.set(`${this.loading.computation}\u0000${this.loading.key}`, this.loading);
  }

  /** Queues the keys that depend on `entity`, which changed at `seq`. */
  changed(entity, seq = null) {
    for (const { computation, key } of this.depends.get(entity)?.values() ?? []) this.queue(computation, [key], seq);
  }

  /**
   * The notes of its space changed from `first` up to `seq`: `events` ([event, block id, seq]) reach the
   * computations that listen, for the blocks it may read; `changed` (every block changed or gone) wakes the keys
   * that depend on them.
   */
  hear(seq, events, changed, first) {
    // Until it has loaded, which computations listen is not known: the changes wait with those it missed.
    if (this.missed !== null || !this.declared) {
      this.missed ??= [];
      for (const event of events) this.missed.push(event);
      this.heard = Math.max(this.heard, seq);
      return;
    }
    const reads = this.ctx.reader(this);
    for (const [event, key, at] of events) {
      if (!reads(key)) continue;
      for (const computation of this.listening(event)) this.queue(computation.id, [key], at);
    }
    for (const id of changed) this.changed(id, first);
    this.heard = Math.max(this.heard, seq);
    this.#note_done();
    this.drain();
  }

  // Every change up to the seq this gives has had its work done: nothing queued or running answers it.
  #done_through() {
    // Changes it missed while it was off are not queued until it has loaded: none of them is done before.
    let low = this.missed ? this.cursor : this.heard;
    for (const keys of this.pending.values()) {
      for (const seq of keys.values()) if (seq !== null && seq - 1 < low) low = seq - 1;
    }
    for (const seq of this.in_flight ?? []) if (seq !== null && seq - 1 < low) low = seq - 1;
    return low;
  }

  // Moves its cursor on to what is done, and has it written down soon, so that after any end (a kill too) only
  // what may not be done is heard again.
  #note_done() {
    const done = this.#done_through();
    if (done <= (this.cursor ?? -1)) return;
    this.cursor = done;
    if (this.cursor_timer || this.state === 'off') return;
    this.cursor_timer = setTimeout(() => this.#save_cursor(), CURSOR_SAVE_MS);
    this.cursor_timer.unref?.();
  }

  #save_cursor() {
    clearTimeout(this.cursor_timer);
    this.cursor_timer = null;
    if (this.cursor === this.saved_cursor) return;
    this.saved_cursor = this.cursor;
    this.ctx.work_done?.(this, this.cursor);
  }

  /** The computations that wake on `event` ("block.created", …). */
  listening(event) {
    const day = new Date().toISOString().slice(0, 10);
    return this.computations.filter((c) => {
      const wakes = Array.isArray(c.on) && c.on.some((on) => on === event || glob_match(on, event));
      const counts = this.counts_of(c.id);
      if (counts.day !== day) Object.assign(counts, { day, considered: 0, relevant: 0 });
      counts.considered += 1;
      if (wakes) counts.relevant += 1;
      return wakes;
    });
  }

  /** Queues keys of a computation; `seq` is the change they answer (null: none), and a key keeps its earliest. */
  queue(computation, keys, seq = null) {
    let queued = this.pending.get(computation);
    if (!queued) {
      queued = new Map();
      this.pending.set(computation, queued);
    }
    for (const key of keys) {
      const before = queued.get(key);
      if (!queued.has(key) || (seq !== null && (before === null || seq < before))) queued.set(key, seq);
    }
  }

  /** Runs what is queued, one batch at a time, until nothing is left or the plugin cannot run. */
  async drain() {
    if (this.busy || this.state !== 'running') return;
    this.busy = true;
    try {
      for (;;) {
        if (this.state !== 'running') break;
        const next = [...this.pending.entries()].find(([, queued]) => queued.size > 0);
        if (!next) break;
        const [computation, queued] = next;
        const keys = [...queued.keys()].slice(0, BATCH);
        const seqs = keys.map((key) => queued.get(key));
        for (const key of keys) queued.delete(key);
        this.in_flight = seqs;
        try {
          await this.#run_batch(computation, keys);
          if (queued.size === 0 && this.full_runs.has(computation)) {
            this.ctx.put_ran_version(this, computation, this.full_runs.get(computation));
            this.full_runs.delete(computation);
          }
        } catch (err) {
          // The runner went away mid-run, the plugin was stopped, or what it set could not be written: the keys
          // wait for the next run, and the changes they answer stay not done.
          if (err instanceof RunnerGone || err instanceof PluginStopped || err instanceof ValuesNotWritten) {
            keys.forEach((key, i) => this.queue(computation, [key], seqs[i]));
            break;
          }
          throw err;
        } finally {
          this.in_flight = null;
          this.#note_done();
        }
      }
    } finally {
      this.busy = false;
      if (this.state !== 'running' || ![...this.pending.values()].some((s) => s.size > 0)) {
        for (const wake of this.idle_waiters.splice(0)) wake();
      }
    }
  }

  async #run_batch(computation, keys) {
    const items = [];
    for (const key of keys) {
      this.loaded_at.set(key, this.ctx.version_of(this, key));
      this.loading = { computation, key };
      let input;
      try {
        input = await this.#call('load', { computation, key });
      } finally {
        this.loading = null;
      }
      if (input !== null && input !== undefined) items.push({ key, input });
    }
    const counts = this.counts_of(computation);
    counts.skipped += keys.length - items.length;
    if (items.length === 0) {
      this.ctx.ran?.(this, computation, keys, null);
      return;
    }
    const input_hashes = new Map(items.map((i) => [i.key, hash_json(i.input)]));
    this.writing = {
      computation,
      keys: new Set(input_hashes.keys()),
      input_hashes,
      inputs_hash: hash_json([...input_hashes].sort()),
      open: null,
      wrote: false,
      has_read: false,
      each: new Map(),
    };
    // What the run ended with, for the requests it answers; a run the runner's end cut short runs again instead.
    const errors_before = this.activity.errorAt;
    let error = null;
    let again = false;
    let finished = false;
    try {
      await this.#call('run', { computation, items });
      // A run that failed (its own error) did not finish either: what it set and is still held is dropped below.
      if (this.activity.errorAt !== errors_before) {
        error = this.activity.error;
      } else {
        // What it set is written before the run counts as done: a write that fails fails the run.
        try {
          await this.ctx.write_held?.(this);
        } catch (err) {
          const message = `writing its values failed: ${err?.message ?? err}`;
          this.ctx.record_error(this.id, message);
          throw new ValuesNotWritten(message);
        }
        finished = true;
      }
    } catch (err) {
      again = err instanceof RunnerGone;
      error = err.message;
      throw err;
    } finally {
      // A run that ended without finishing (stopped for its fuel, time or memory, trapped, cancelled, its runner
      // gone, or failed) writes none of what it set and had not yet written, also not a slice still to come.
      if (!finished) this.writing.dropped = true;
      const { wrote } = this.writing;
      this.writing = null;
      this.activity.runs += 1;
      this.activity.at = Date.now();
      if (!again) {
        counts.runs += items.length;
        counts.lastRunAt = this.activity.at;
        if (error) {
          counts.failed += items.length;
          counts.lastError = error;
        }
        if (wrote) counts.lastWroteAt = this.activity.at;
      }
      if (wrote) this.ctx.wrote(this);
      if (!again) this.ctx.ran?.(this, computation, keys, error);
    }
  }

  /** Whether the key's inputs are still those it was loaded with (a changed key is queued to run again). */
  key_unchanged(key) {
    if (!this.loaded_at.has(key)) return true;
    return this.loaded_at.get(key) === this.ctx.version_of(this, key);
  }

  // The server's time answering its host calls counts against the plugin's time (only waiting on the outside
  // world does not): once a call has spent it, its host calls are refused and the runner is told to stop it.
  async #host_call(call, args) {
    if (this.#past_budget()) return { error: { kind: 'budget-reached', message: `${call}: ${this.over_budget}` } };
    const started = Date.now();
    try {
      return await this.ctx.answer(this, call, args);
    } finally {
      this.host_wait_ms += Date.now() - started;
      this.#past_budget();
    }
  }

  // Whether the call running now has spent the plugin's time (and `grace` more), its host calls' answers
  // included; the first time, the runner is asked to cancel it and the reason is kept for its stop.
  #past_budget(grace = 0) {
    if (this.over_budget !== null) return true;
    if (this.call_started === null) return false;
    const limit = this.ctx.limits().timeMs;
    const used = Date.now() - this.call_started - this.outside_ms;
    if (used <= limit + grace) return false;
    const answering = Math.max(0, Math.round(this.host_wait_ms - this.outside_ms));
    this.over_budget = `it ran past its time of ${limit} ms, ${answering} ms of it spent answering its host calls`;
    this.runner?.cancel();
    return true;
  }

  // Calls go to the runner one at a time (the run log and the time-out follow one call).
  #call(fn, args) {
    const next = this.calling.then(() => this.#call_now(fn, args));
    this.calling = next.catch(() => {});
    return next;
  }

  // One computation call with the server's own time-out on top of the runner's budget: past the plugin's time
  // (not counting the time spent answering its host calls) the runner is asked to cancel, and later killed.
  async #call_now(fn, args) {
    const runner = this.runner;
    if (!runner) throw new RunnerGone('no runner');
    const limit = this.ctx.limits().timeMs;
    this.host_wait_ms = 0;
    this.outside_ms = 0;
    this.over_budget = null;
    const started = Date.now();
    this.call_started = started;
    let cancelled = false;
    const watchdog = setInterval(() => {
      // Between host calls, the runner's own deadline stops a plugin that only computes; this catches one that
      // spent its time in host calls and then went on computing.
      this.#past_budget(CANCEL_AFTER_MS);
      const used = Date.now() - started - this.host_wait_ms;
      if (!cancelled && used > limit + CANCEL_AFTER_MS) {
        cancelled = true;
        runner.cancel();
      } else if (used > limit + KILL_AFTER_MS) {
        this.ctx.log(`plugin ${this.id}: its runner didn't answer ${fn} in time; killing it`);
        // Its end then says why, rather than only the signal.
        runner.killed_because = `its runner didn't answer ${fn} within its time of ${limit} ms, so it was ended`;
        runner.kill();
      }
    }, 250);
    let done;
    this.#open_run(fn, typeof args.computation === 'string' ? args.computation : null);
    try {
      done = await runner.request({ type: 'call', fn, args });
    } catch (err) {
      this.#close_run('stopped', err.message);
      throw err;
    } finally {
      clearInterval(watchdog);
      this.call_started = null;
    }
    if (!done.error) {
      this.#close_run('ok');
      return done.ok ?? null;
    }
    let reason = { kind: String(done.error.kind ?? 'trap'), message: String(done.error.message ?? '') };
    // A call that failed once it had spent its time (cancelled, or failing on its refused host calls) is stopped
    // as one past its deadline, and the stop says why rather than "cancelled by the host".
    if (this.over_budget !== null) reason = { kind: 'deadline', message: `stopped: ${this.over_budget}` };
    this.#close_run(OUTCOMES[reason.kind] ?? 'stopped', reason.message);
    if (STOP_KINDS.has(reason.kind)) {
      this.#stop_for_good(reason);
      throw new PluginStopped(reason);
    }
    // The plugin's own error ("guest") or a refused call: the plugin stays usable.
    this.activity.error = reason.message;
    this.activity.errorAt = Date.now();
    this.ctx.record_error(this.id, reason.message);
    return null;
  }

  // The run log: one entry per call to the plugin, with the lines it logged meanwhile.
  #open_run(phase, computation) {
    this.current_run = { plugin: this.id, computation, phase, at: Date.now(), name: 'This computer', outcome: null, lines: [], dropped: 0, device: null };
  }

  #log_line(level, by, text) {
    const run = this.current_run ?? this.runs[this.runs.length - 1];
    if (!run) return;
    if (run.lines.length >= KEEP_LINES) run.dropped += 1;
    else run.lines.push({ t: Date.now() - run.at, level, by, text });
  }

  #close_run(outcome, error) {
    const run = this.current_run;
    if (!run) return;
    if (error) this.#log_line('error', 'tovrin', error);
    run.outcome = outcome;
    this.current_run = null;
    this.runs.push(run);
    if (this.runs.length > KEEP_RUNS) this.runs.shift();
  }

  #stop_for_good(reason) {
    this.state = 'stopped';
    this.reason = { ...reason, at: Date.now() };
    this.activity.error = reason.message;
    this.activity.errorAt = this.reason.at;
    this.ctx.record_error(this.id, reason.message);
    const runner = this.runner;
    this.runner = null;
    this.ending = true;
    runner?.exit();
    for (const wake of this.idle_waiters.splice(0)) wake();
  }

  #exited(runner, { code, signal, stderr }) {
    if (runner !== this.runner) return; // an earlier runner, ended on purpose
    this.runner = null;
    if (this.ending) return;
    const message = runner.killed_because ?? describe_exit(code, signal, stderr);
    this.reason = { kind: 'runner', message, at: Date.now() };
    this.activity.error = message;
    this.activity.errorAt = this.reason.at;
    this.ctx.record_error(this.id, message);
    if (Date.now() - this.started_at > STABLE_MS) this.restarts = 0;
    const pause = RESTART_PAUSES_MS[Math.min(this.restarts, RESTART_PAUSES_MS.length - 1)];
    this.restarts += 1;
    this.state = 'restarting';
    this.restart_timer = setTimeout(() => {
      this.restart_timer = null;
      if (!this.ending) this.start();
    }, pause);
  }

  /** Resolves once nothing is queued or running (or the plugin cannot run). */
  idle() {
    const queued = [...this.pending.values()].some((s) => s.size > 0);
    if (!this.busy && (!queued || this.state === 'stopped')) return Promise.resolve();
    return new Promise((resolve) => this.idle_waiters.push(resolve));
  }

  /** Ends the runner for good (turned off, taken back, removed, or the server stops). */
  async end() {
    this.ending = true;
    if (this.restart_timer) clearTimeout(this.restart_timer);
    this.restart_timer = null;
    this.state = 'off';
    const runner = this.runner;
    this.runner = null;
    for (const wake of this.idle_waiters.splice(0)) wake();
    await runner?.exit();
    this.#save_cursor();
  }

  /** A sentence about where and how it runs, and the same as fields. */
  status() {
    const sentences = {
      starting: 'Starting on this computer',
      running: 'Runs on this computer, sandboxed',
      restarting: `Waiting to start again on this computer: ${this.reason?.message ?? ''}`,
      // The runner's own reasons start "stopped: …"; the sentence says it once.
      stopped: `Stopped: ${(this.reason?.message ?? '').replace(/^stopped:\s*/i, '')}`,
      off: 'Off',
    };
    return {
      here: true,
      line: sentences[this.state],
      state: this.state,
      reason: this.reason,
      restarts: this.restarts,
      pid: this.runner?.pid ?? null,
    };
  }
}

function hash_json(value) {
  return crypto.createHash('sha256').update(JSON.stringify(value) ?? 'null').digest('hex');
}

// "fact.*:reading/*" style patterns: "*" stands for any run of characters.
function glob_match(pattern, text) {
  if (typeof pattern !== 'string' || !pattern.includes('*')) return false;
  const re = new RegExp(`^${pattern.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
  return re.test(text);
}
