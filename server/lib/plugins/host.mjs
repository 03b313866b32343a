// The plugin host: finds the plugins in <data>/plugins, reads what each declares by loading it once in a runner
// with an empty grant, keeps one runner per plugin approved and enabled in the open space, feeds that space's
// changes to their computations and answers their host calls. Grants, a plugin's store and its runner belong to a
// space: opening another space ends the runners of the one before, and starts those approved in the new one.
import fs from 'node:fs';
import path from 'node:path';
import { PLUGIN_ID_RE, scan_plugins_folder } from './folder.mjs';
import { Conversations } from './conversations.mjs';
import { StoreFacts, writer_of } from './facts.mjs';
import { asks_of, enforced_grant, grant_interfaces } from './grant.mjs';
import { cloud_refusal } from './cloud.mjs';
import { PluginRecords } from './records.mjs';
import { read_declarations } from './declarations.mjs';
import { after_edits, edits_settled } from '../edits_gate.mjs';
import { SchemaHistory } from '../schema_history.mjs';
import { InputError } from '../store.mjs';
import { attribute_map } from '../schema.mjs';
import { listed_plugins } from '../plugin_list.mjs';
import { HostServices } from './services.mjs';
import { Supervisor } from './supervisor.mjs';

const DEFAULT_TIME_MS = 10_000;

export class PluginHost {
  /**
   * `store` is the open space's view (see SpaceStores), `store_of(space)` the notes store of one space, so that a
   * runner reads and writes its own space's notes whichever space is open.
   */
  constructor({ config, store, hub, files, broker, log, open_space = () => null, store_of = () => store, cloud_runs = () => ({ runs: 0, at: null }) }) {
    this.config = config;
    this.store = store;
    this.store_of = store_of;
    this.hub = hub;
    this.log = log;
    this.root = path.join(config.data, 'plugins');
    this.work = path.join(config.data, 'runner');
    this.open_space = open_space;
    this.records = new PluginRecords(store.db, { space: () => this.#space_id() });
    this.cloud_runs = cloud_runs;
    this.schemas = new SchemaHistory(store.db, () => store.now());
    this.conversations = new Conversations({ store, records: this.records });
    this.services = new HostServices({
      store,
      files,
      broker,
      records: this.records,
      log,
      announce_blocks: () => hub.emit('blocks', { seq: store.seq() }),
      addressed_to: (plugin, block) => this.conversations.addressed_to(plugin, block),
      // The attributes the page knows: a test's listed plugins' and the plugins folder's, as /api/plugins lists them.
      attributes: () =>
        attribute_map([...listed_plugins(store, config), ...[...this.plugins.values()].map((p) => ({ id: p.id, attributes: p.info?.attributes }))]),
    });
    this.plugins = new Map();
    // Which plugin each computation id belongs to.
    this.computation_owners = new Map();
    this.folders = [];
    this.running = new Map();
    this.closed = false;
    this.reloading = Promise.resolve();
    this.time_ms = config.plugin_time_ms ?? DEFAULT_TIME_MS;
    // What the plugin store revoked: why a plugin may not run (null when it may), and the source hashes the runner
    // refuses to load. The store sets it (app.mjs).
    this.revocations = { reason: () => null, hashes: () => [] };
    // What a runner's events and runs record is written once no batch of edits is being applied (see edits_gate.mjs).
    const later = (write) => after_edits(write, (err) => log(`plugins: a record failed: ${err?.stack ?? err}`));
    this.ctx = {
      runner_options: () => this.runner_options(),
      limits: () => ({ timeMs: this.time_ms }),
      revoked: () => this.revocations.hashes(),
      interfaces: (plugin) => grant_interfaces(plugin.manifest, plugin.info, plugin.grant),
      answer: (supervisor, call, args) => this.services.answer(supervisor, call, args),
      write_held: (supervisor) => this.services.write_held(supervisor),
      reader: (supervisor) => this.services.reader(supervisor),
      version_of: (supervisor, key) => supervisor.store.q.block.get(key)?.seq ?? null,
      record_error: (id, message) => later(() => this.records.add_error(id, message)),
      ran_version: (supervisor, computation) => this.records.ran_version(supervisor.id, computation, supervisor.space),
      put_ran_version: (supervisor, computation, version) =>
        later(() => this.records.put_ran_version(supervisor.id, computation, version, supervisor.space)),
      work_done: (supervisor, seq) => later(() => this.records.put_cursor(supervisor.space, supervisor.id, seq)),
      wrote: () => hub.emit('derived', {}),
      ran: (supervisor, computation, keys, error) =>
        later(() => {
          if (this.conversations.ran(supervisor.id, computation, keys, error)) hub.emit('derived', {});
        }),
      log,
    };
  }

  /** Whether plugins can run here at all: a runner and a runtime component are set up. */
  can_run() {
    return Boolean(this.config.runner_bin && this.config.runtime);
  }

  runner_options() {
    fs.mkdirSync(path.join(this.work, 'cache'), { recursive: true, mode: 0o700 });
    return {
      bin: this.config.runner_bin,
      runtime: this.config.runtime,
      cache: path.join(this.work, 'cache'),
      load_log: path.join(this.work, 'load.log'),
      key: path.join(this.work, 'load-log.key'),
    };
  }

  /** Reads the plugins folder again and brings the runners in line with it. One reload at a time. */
  reload() {
    const next = this.reloading.then(() => this.#reload());
    this.reloading = next.catch((err) => this.log(`plugins: reload failed: ${err?.stack ?? err}`));
    return next;
  }

  async #reload() {
    if (this.closed) return;
    const found = scan_plugins_folder(this.root);
    const folders = [];
    const plugins = new Map();
    const readable = found.filter((f) => {
      if (f.error) folders.push({ name: f.name, error: f.error });
      return !f.error;
    });
    if (readable.length > 0 && !this.can_run()) {
      for (const f of readable) folders.push({ name: f.name, error: "plugins can't run here: no plugin runner is set up" });
    } else if (readable.length > 0) {
      const read = await this.#read_declarations(readable);
      for (const { folder, info, error } of read) {
        const id = info?.id;
        let problem = error;
        if (!problem && (typeof id !== 'string' || !PLUGIN_ID_RE.test(id))) problem = 'its plugin needs an id such as "you.reading-list"';
        if (!problem && folder.manifest && folder.manifest.id !== id) {
          problem = `tovrin.json names ${folder.manifest.id}, but its code is ${id}`;
        }
        if (!problem && plugins.has(id)) problem = `${id} is already in the folder ${plugins.get(id).folder.name}`;
        if (problem) {
          folders.push({ name: folder.name, error: problem });
          continue;
        }
        plugins.set(id, { id, folder, manifest: folder.manifest, info, refused: null });
      }
    }
    this.computation_owners = claim_computations(plugins, (id) => this.records.grant(id) !== null);
    // A declaration that changes what it records in ways its migrations don't explain does not run; the plugin
    // stays listed with the reason, which also goes to its errors.
    for (const plugin of plugins.values()) {
      plugin.refused ??= this.schemas.check(plugin.id, plugin.info);
      if (plugin.refused) this.records.add_error(plugin.id, plugin.refused);
    }
    folders.sort((a, b) => a.name.localeCompare(b.name));
    this.folders = folders;
    this.plugins = plugins;
    await this.#reconcile();
  }

  async #read_declarations(folders) {
    const sources = folders.map((folder) => ({ source: folder.source, plugin: folder.manifest?.id ?? '' }));
    const read = await read_declarations(this.runner_options(), sources, this.time_ms);
    return read.map((r, i) => ({ folder: folders[i], ...r }));
  }

  /**
   * Another space is open: the runners of the space before end (until then they read and write only their own
   * space's notes), and the plugins approved in this one start here, unless it runs them in Tovrin Compute.
   */
  space_opened() {
    const next = this.reloading.then(() => this.#reconcile());
    this.reloading = next.catch((err) => this.log(`plugins: reconcile failed: ${err?.stack ?? err}`));
    return next;
  }

  // Starts the runners of plugins approved and enabled in the open space and ends the others.
  async #reconcile() {
    const endings = [];
    for (const [id, supervisor] of this.running) {
      const plugin = this.plugins.get(id);
      const should = plugin && supervisor.space === this.#space_id() && this.#should_run(plugin);
      const same_source = plugin && supervisor.plugin.folder.sha256 === plugin.folder.sha256;
      if (!should || !same_source || supervisor.state === 'stopped') {
        endings.push(this.#end(supervisor));
      } else {
        const { grant, read, approved_sha256 } = supervisor.plugin;
        supervisor.plugin = { ...plugin, grant, read, approved_sha256 };
      }
    }
    await Promise.all(endings);
    if (this.closed) return;
    for (const [id, plugin] of this.plugins) {
      if (this.running.has(id) || !this.#should_run(plugin)) continue;
      this.#start(plugin);
    }
  }

  #should_run(plugin) {
    if (plugin.refused || this.revoked(plugin.id) !== null) return false;
    const granted = this.records.grant(plugin.id);
    return Boolean(granted && granted.enabled && granted.sha256 === plugin.folder.sha256) && this.cloud_state(plugin.id) !== true;
  }

  /** Whether the person approved the plugin as its source is now, and has it on. */
  is_enabled(id) {
    const plugin = this.plugins.get(id);
    const granted = plugin ? this.records.grant(id) : null;
    return Boolean(granted?.enabled && granted.sha256 === plugin.folder.sha256) && this.revoked(id) === null;
  }

  /** Why the plugin store revoked the plugin (it may not run), or null. */
  revoked(id) {
    const plugin = this.plugins.get(id);
    return plugin ? this.revocations.reason(plugin) : null;
  }

  /** Refuses, with the store's reason, to turn on, approve or run a plugin the store revoked. */
  refuse_revoked(id) {
    const reason = this.revoked(id);
    if (reason === null) return;
    const plugin = this.plugins.get(id);
    throw new InputError(`${plugin.manifest?.name ?? plugin.info?.name ?? id} was turned off by the Tovrin store: ${reason}`, 409);
  }

  /** Turns off everywhere the plugins the store revoked (their grants stay); answers their ids. */
  async turn_off_revoked() {
    // After the reload in progress, so that the plugins it finds are seen too.
    await this.reloading;
    await edits_settled();
    const off = [];
    for (const id of this.plugins.keys()) {
      if (this.revoked(id) === null) continue;
      if (this.records.turn_off_everywhere(id) > 0 || this.running.has(id)) off.push(id);
    }
    for (const id of off) await this.#restart(id);
    return off;
  }

  /** Null when the plugin cannot run in Tovrin Compute in the open space, else whether the space runs it there. */
  cloud_state(id) {
    const plugin = this.plugins.get(id);
    const space = this.open_space();
    if (!plugin || cloud_refusal(plugin, space) !== null) return null;
    return this.records.cloud_on(space.id, id);
  }

  /** Runs the plugin in Tovrin Compute (its runner here ends, its facts stay) or back on this computer. */
  async set_cloud(id, on) {
    this.records.set_cloud(this.open_space().id, id, on);
    await this.#restart(id);
  }

  #start(plugin, { full_run = false } = {}) {
    // What it declares now is what runs: the history records how it got here.
    this.schemas.observe(plugin.id, plugin.info);
    const granted = this.records.grant(plugin.id);
    const read = asks_of(plugin.manifest, plugin.info).read ?? { all: true };
    const supervisor = new Supervisor({ ...plugin, read, grant: granted.grant, approved_sha256: granted.sha256 }, this.ctx);
    supervisor.force_full_run = full_run;
    supervisor.space = this.#space_id();
    supervisor.store = this.store_of(supervisor.space);
    supervisor.facts = new StoreFacts(supervisor.store);
    // What changed after its work was last done (while it was off, or before the server ended, however it ended)
    // reaches it as the changes it would have heard. A plugin new to the space starts from now.
    let cursor = this.records.cursor(supervisor.space, plugin.id);
    // A cursor past the space's changes (its notes were wiped) knows nothing of them: it starts again from now.
    if (cursor !== null && cursor > supervisor.store.seq()) cursor = null;
    if (cursor === null) {
      supervisor.heard = supervisor.store.seq();
      this.records.put_cursor(supervisor.space, plugin.id, supervisor.heard);
    } else {
      const { seq, events } = changes_since(supervisor.store, cursor);
      supervisor.missed = events;
      supervisor.heard = seq;
    }
    supervisor.cursor = cursor ?? supervisor.heard;
    supervisor.saved_cursor = supervisor.cursor;
    this.running.set(plugin.id, supervisor);
    supervisor.start();
  }

  plugin(id) {
    return this.plugins.get(id) ?? null;
  }

  /** Why the plugin's declaration is refused, or null. */
  refusal(id) {
    return this.plugins.get(id)?.refused ?? null;
  }

  // What the person decides ------------------------------------------------------
  /**
   * Approves the plugin as it is now (its source's hash) with the person's choices in `space` (the open one unless
   * named), and turns it on there. The grant keeps what the server enforces under it, so that a later version is
   * compared with what the person approved.
   */
  async approve(id, choices, space = this.#space_id()) {
    const plugin = this.plugins.get(id);
    if (!plugin) return null;
    this.refuse_revoked(id);
    const chosen = { ...choices };
    delete chosen.enforced;
    this.records.put_grant(id, plugin.folder.sha256, { ...chosen, enforced: enforced_grant(plugin.manifest, plugin.info, chosen) }, space);
    if (space === this.#space_id()) await this.#restart(id);
    return plugin;
  }

  async revoke(id) {
    this.records.drop_grant(id);
    await this.#restart(id);
  }

  async set_enabled(id, enabled, space = this.#space_id()) {
    if (enabled) this.refuse_revoked(id);
    this.records.set_enabled(id, enabled, space);
    if (space === this.#space_id()) await this.#restart(id);
  }

  /** Loads the plugin afresh (a stopped one too) and runs every key of its computations again. */
  async rerun(id) {
    this.refuse_revoked(id);
    await this.#restart(id, { full_run: true });
  }

  async #restart(id, { full_run = false } = {}) {
    const supervisor = this.running.get(id);
    if (supervisor) await this.#end(supervisor);
    const plugin = this.plugins.get(id);
    if (this.closed || !plugin) return;
    // A plugin the person turned off (or took back) shows none of its facts; turned on again, they come back as
    // they were, before it runs and writes anew.
    if (this.#should_run(plugin)) {
      if (this.store.bring_back(`plugin:${id}`) > 0) this.hub.emit('derived', {});
      this.#start(plugin, { full_run });
    } else if (this.cloud_state(id) !== true) {
      const writers = new Set([`plugin:${id}`]);
      for (const c of Array.isArray(plugin.info?.computations) ? plugin.info.computations : []) {
        if (this.computation_owners.get(c?.id) === id) writers.add(`computation:${c.id}`);
      }
      if (this.store.set_facts_aside(`plugin:${id}`, (f) => writers.has(writer_of(f.source))) > 0) this.hub.emit('derived', {});
    }
  }

  // Ends a plugin's runner here; its cursor already says how far its work is done.
  async #end(supervisor) {
    this.running.delete(supervisor.id);
    await supervisor.end();
  }

  #space_id() {
    return this.open_space()?.id ?? '';
  }

  // The notes changed --------------------------------------------------------------
  /** Hands the open space's changes since each runner last heard to the computations that listen, and lets them work. */
  notes_changed() {
    const space = this.#space_id();
    // Runners that heard up to the same change read what followed it once.
    const by_heard = new Map();
    for (const supervisor of this.running.values()) {
      if (supervisor.space !== space) continue;
      if (!by_heard.has(supervisor.heard)) by_heard.set(supervisor.heard, []);
      by_heard.get(supervisor.heard).push(supervisor);
    }
    for (const [heard, supervisors] of by_heard) {
      const { seq, events, changed, first } = changes_since(supervisors[0].store, heard);
      for (const supervisor of supervisors) supervisor.hear(seq, events, changed, first);
    }
  }

  /**
   * Runs a computation again for one key, or for every key its `keys` gives when `key` is null, on the runner of the
   * plugin that has it (or only of `plugin`). Answers how many keys were queued (0 when no running plugin has the computation).
   */
  async run_again(computation, key, plugin = null) {
    for (const supervisor of this.running.values()) {
      if (plugin !== null && supervisor.id !== plugin) continue;
      if (supervisor.space !== this.#space_id()) continue;
      if (supervisor.state !== 'running' || !supervisor.computations.some((c) => c.id === computation)) continue;
      const keys = key === null ? await supervisor.keys_of(computation) : [key];
      supervisor.queue(computation, keys);
      supervisor.drain();
      return keys.length;
    }
    return 0;
  }

  /** Whether the plugin runs now (its runner is up with the plugin loaded). */
  is_running(id) {
    const supervisor = this.running.get(id);
    return supervisor?.state === 'running' && supervisor.space === this.#space_id();
  }

  /** Resolves once every runner has worked off what is queued. */
  async idle() {
    await this.reloading;
    await Promise.all([...this.running.values()].map((s) => s.idle()));
  }

  // What the page reads -------------------------------------------------------------
  listing() {
    const plugins = [...this.plugins.values()].map((p) => this.#listing_entry(p));
    return { plugins, states: {}, folders: this.folders };
  }

  /**
   * What each plugin declares, as its listing entry gives it (`id`, `name`, `attributes`, `types`, `computations`),
   * without what the listing reads of its records: for what only needs the declarations (the attributes, the
   * writers' names), on every derived read.
   */
  declarations() {
    return [...this.plugins.values()].map((p) => declared(p));
  }

  #listing_entry(plugin) {
    const { info, manifest } = plugin;
    const granted = this.records.grant(plugin.id);
    const supervisor = this.running.get(plugin.id);
    const computations = Array.isArray(info?.computations) ? info.computations : [];
    let approval = null;
    if (!granted) approval = 'needed';
    else if (granted.sha256 !== plugin.folder.sha256) approval = 'more';
    const enabled = Boolean(granted?.enabled) && approval === null && this.revoked(plugin.id) === null;
    const kinds = [...new Set(computations.map((c) => (typeof c.kind === 'string' ? c.kind : 'shared')))];
    const store_size = this.records.kv_size(plugin.id);
    const errors = this.records.errors(plugin.id, 20);
    const cloud = this.cloud_state(plugin.id);
    let runner = supervisor ? supervisor.status() : { here: true, line: enabled ? 'Starting on this computer' : 'Off', state: 'off', reason: null, restarts: 0, pid: null };
    // In Tovrin Compute, what it did is what the space's cloud jobs ran.
    const elsewhere = cloud && enabled ? { name: 'Tovrin Compute', ...this.cloud_runs(plugin.id) } : null;
    if (elsewhere) runner = { here: false, line: 'Runs in Tovrin Compute', state: 'cloud', reason: null, restarts: 0, pid: null };
    const { name, attributes, types } = declared(plugin);
    return {
      id: plugin.id,
      name,
      version: manifest?.version ?? info?.version ?? null,
      description: manifest?.description ?? info?.description ?? null,
      summary: manifest?.summary ?? null,
      author: manifest?.author ?? info?.author ?? null,
      icon: manifest?.icon ?? null,
      source: 'local',
      path: plugin.folder.dir,
      sha256: plugin.folder.sha256,
      enabled,
      loaded: true,
      runs: manifest?.trust === 'full' ? 'full' : 'sandbox',
      approval,
      problem: plugin.refused ?? (supervisor?.state === 'stopped' ? supervisor.reason.message : null),
      update: null,
      cloud,
      namespace: info?.namespace ?? plugin.id,
      attributes,
      types,
      aligns: info?.aligns && typeof info.aligns === 'object' ? info.aligns : null,
      computations,
      extractors: [],
      contributes: contributions(info),
      data: { ...this.store.plugin_block_counts(plugin.id), storeBytes: store_size.bytes },
      work: { kinds, callsPerDay: manifest?.asks?.ai?.callsPerDay ?? info?.asks?.ai?.callsPerDay ?? null },
      runner,
      activity: {
        name: elsewhere?.name ?? plugin.id,
        runs: elsewhere?.runs ?? supervisor?.activity.runs ?? 0,
        at: elsewhere?.at ?? supervisor?.activity.at ?? null,
        error: supervisor?.activity.error ?? errors[0]?.message ?? null,
        errorAt: supervisor?.activity.errorAt ?? errors[0]?.at ?? null,
        sent: this.records.requests(plugin.id, 20).map((r) => ({ host: r.host, at: r.at, bytes: r.bytes_out })),
        errors: errors.map((e) => ({ message: e.message, at: e.at, count: e.count })),
      },
      ui: manifest?.contributes ? { ...manifest.contributes, asks: this.conversations.asks_of(plugin.id) } : null,
    };
  }

  /** The plugin's run log, newest first, the call in progress (without an outcome) first of all. */
  run_logs(id) {
    const supervisor = this.running.get(id);
    if (!supervisor) return { on: true, logs: [] };
    const runs = [...supervisor.runs].reverse();
    if (supervisor.current_run) runs.unshift(supervisor.current_run);
    return { on: true, logs: runs };
  }

  /** Ends every runner: each is asked to exit, and killed when it does not. */
  async close() {
    this.closed = true;
    const all = [...this.running.values()];
    this.running.clear();
    await Promise.all(all.map((s) => s.end()));
  }
}

/**
 * The change events of the blocks a store changed after `since` (a seq), and every block changed or gone, with the
 * seq they go up to. Each event is [event, block id, the first seq the read could hold], so that work on it counts
 * as done only once everything after `since` is.
 */
function changes_since(store, since) {
  const { seq, blocks, gone } = JSON.parse(store.since_json(since));
  const first = since + 1;
  const events = [];
  // Every change, plugins' blocks too, reaches the keys that depend on the block.
  const changed = [...(blocks ?? []).map((b) => b.id), ...gone];
  for (const block of blocks ?? []) {
    // Computations hear about the person's writing, not about blocks that plugins made.
    if (block.made_by) continue;
    events.push([block.created_at === block.updated_at ? 'block.created' : 'block.updated', block.id, first]);
  }
  for (const id of gone) events.push(['block.deleted', id, first]);
  return { seq, events, changed, first };
}

/**
 * A computation's id names it across plugins: facts record it as their source and the developer tools run it by it.
 * Each id goes to one plugin, one the person approved before others; a plugin that reuses an id already taken is
 * refused with the reason. Answers the owner of each id.
 */
function claim_computations(plugins, approved) {
  const owners = new Map();
  const order = [...plugins.values()].sort((a, b) => Number(approved(b.id)) - Number(approved(a.id)));
  for (const plugin of order) {
    const ids = (Array.isArray(plugin.info?.computations) ? plugin.info.computations : []).map((c) => c?.id).filter((c) => typeof c === 'string');
    const taken = ids.find((c) => owners.has(c));
    if (taken !== undefined) {
      plugin.refused = `Its computation ${taken} has the same id as one of ${owners.get(taken)}: give it an id no other plugin uses, such as "reading.detect".`;
      continue;
    }
    for (const c of ids) owners.set(c, plugin.id);
  }
  return owners;
}

// A plugin's declarations as its listing entry gives them.
function declared({ id, info, manifest }) {
  return {
    id,
    name: manifest?.name ?? info?.name ?? id,
    attributes: Array.isArray(info?.attributes) ? info.attributes : [],
    types: Array.isArray(info?.types) ? info.types : [],
    computations: Array.isArray(info?.computations) ? info.computations : [],
  };
}

function contributions(info) {
  const out = [];
  for (const a of Array.isArray(info?.attributes) ? info.attributes : []) {
    if (typeof a?.ident === 'string') out.push({ kind: 'attribute', name: a.ident, details: a.label ?? '' });
  }
  for (const w of Array.isArray(info?.writes) ? info.writes : []) {
    if (typeof w === 'string') out.push({ kind: 'writes', name: w, details: '' });
  }
  return out;
}
