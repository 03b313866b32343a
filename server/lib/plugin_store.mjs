// The plugin store, an outside service that this server plays, as it plays the account cloud: a catalogue of built
// plugins (server/catalogue/catalogue.json, or the file K3LTO_STORE_CATALOGUE names), each version a `tovrin.json`
// and a bundled `background.js` whose SHA-256 the catalogue gives. This device keeps a copy of the catalogue
// (read again on `fresh` or when it is six hours old), installs a plugin into the plugins folder, where the plugin
// host loads and runs it like any folder plugin, and approves it through the same install sheet and grant.
//
// An update that asks for nothing more than its grant gives replaces the installed version and keeps the grant; one
// that asks for more waits beside it (`<data>/store/<id>`) while the installed version runs as before, until the
// person approves it. "More" is measured on what the server would enforce (grant.mjs), not on the sheet's words. A
// version the catalogue holds back ("held") is offered once the test control publishes it.
//
// The catalogue also says which plugins the store revoked. This device reads that at start, at least every
// REVOCATION_CHECK_MS, and whenever it reads the catalogue; it keeps the last list it read, so that a restart
// without the store keeps it too. A revoked plugin is turned off in every space, refused on every path that would
// turn it on, approve it, update it or run it, and the runner is given every revoked version's hash, so that it
// refuses to load one as well.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { MANIFEST_FILE, PLUGIN_ID_RE, SOURCE_FILE, sha256_hex } from './plugins/folder.mjs';
import { read_declarations } from './plugins/declarations.mjs';
import { enforced_grant, grant_growth } from './plugins/grant.mjs';
import { install_sheet } from './plugins/sheet.mjs';
import { InputError } from './store.mjs';

export const DEFAULT_CATALOGUE = fileURLToPath(new URL('../catalogue/catalogue.json', import.meta.url));

/** The host API this Tovrin offers plugins; a package built for another is refused at install. */
export const HOST_API = 0;

const STATE_KEY = 'plugin-store';
const REVOKED_KEY = 'plugin-store.revoked';
const COPY_MAX_AGE_MS = 6 * 3_600_000;
/** How often, at the longest, this device reads the store's revocations again. */
export const REVOCATION_CHECK_MS = 3_600_000;
const VERSION_RE = /^\d{1,6}\.\d{1,6}\.\d{1,6}$/;
const MAX_MANIFEST = 1024 * 1024;

/** Compares two "major.minor.patch" versions: negative, zero or positive. */
export function compare_versions(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] - pb[i];
  return 0;
}

/** Reads and checks the catalogue file; every path in it is relative to the file's folder. */
export function read_catalogue(file) {
  const text = fs.readFileSync(file, 'utf8');
  const raw = JSON.parse(text);
  const dir = path.dirname(file);
  if (!raw || typeof raw !== 'object' || !Array.isArray(raw.plugins)) throw new Error('the catalogue lists no plugins');
  const plugins = raw.plugins.map((p) => {
    if (!p || typeof p.id !== 'string' || !PLUGIN_ID_RE.test(p.id)) throw new Error('every catalogue plugin needs an id');
    if (!Array.isArray(p.versions) || p.versions.length === 0) throw new Error(`${p.id} has no versions`);
    const versions = p.versions.map((v) => {
      if (!v || typeof v.version !== 'string' || !VERSION_RE.test(v.version)) throw new Error(`${p.id} has a version that isn't one`);
      if (typeof v.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(v.sha256)) throw new Error(`${p.id} ${v.version} has no checksum`);
      if (typeof v.manifest !== 'string' || typeof v.source !== 'string') throw new Error(`${p.id} ${v.version} has no package`);
      return {
        version: v.version,
        sha256: v.sha256,
        manifest: path.resolve(dir, v.manifest),
        source: path.resolve(dir, v.source),
        held: v.held === true,
      };
    });
    versions.sort((a, b) => compare_versions(a.version, b.version));
    return {
      id: p.id,
      listed: p.listed !== false,
      revoked: typeof p.revoked === 'string' && p.revoked !== '' ? p.revoked : null,
      versions,
    };
  });
  return { serial: Number.isInteger(raw.serial) ? raw.serial : 0, plugins };
}

function read_manifest(file) {
  const stat = fs.statSync(file);
  if (stat.size > MAX_MANIFEST) throw new Error(`${MANIFEST_FILE} is larger than ${MAX_MANIFEST} bytes`);
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) throw new Error(`${MANIFEST_FILE} must hold one object`);
  return manifest;
}

const count = (n, one, many) => (n === 1 ? `Adds ${one}` : `Adds ${n} ${many}`);

/**
 * What a plugin adds to the notes, in sentences, from its manifest's contribution points, each with the items it
 * would show (`previews`: a glyph and a label).
 */
export function adds_of(contributes) {
  const ui = contributes && typeof contributes === 'object' ? contributes : {};
  const list = (x) => (Array.isArray(x) ? x.filter((e) => e && typeof e === 'object') : []);
  const adds = [];
  const previews = [];
  const actions = list(ui.blockActions);
  const forRequest = actions.filter((a) => a.set?.value === '$request');
  const onParagraphs = actions.filter((a) => a.set?.value !== '$request');
  const button = (a) => ({ icon: a.icon ?? null, label: a.label ?? '' });
  if (onParagraphs.length > 0) {
    const where = onParagraphs.every((a) => a.when) ? ' to some paragraphs' : ' to each paragraph';
    adds.push(`${count(onParagraphs.length, 'a button', 'buttons')}${where}`);
    previews.push(onParagraphs.map(button));
  }
  if (forRequest.length > 0) {
    adds.push(`${count(forRequest.length, 'a button', 'buttons')} to what its view shows`);
    previews.push(forRequest.map(button));
  }
  const views = list(ui.views);
  if (views.length > 0) {
    adds.push(count(views.length, 'a view', 'views'));
    previews.push(views.map((v) => ({ icon: v.icon ?? null, label: v.label ?? '' })));
  }
  const tags = list(ui.blockTags).filter((t) => (t.show ?? 'tag') === 'tag');
  if (tags.length > 0) {
    adds.push('Shows a tag under paragraphs it marks');
    previews.push(tags.map((t) => ({ icon: t.icon ?? 'tag', label: t.label || 'Tag', tag: true })));
  }
  if (ui.mention && typeof ui.mention === 'object') {
    adds.push('Appears in the @ menu');
    previews.push([]);
  }
  return { adds, previews };
}

export class PluginStore {
  /**
   * `host` is the plugin host; `sheet_context` gives what an install sheet needs ({ db, broker, keys, here });
   * `synced` whether the open space is synced.
   */
  constructor({ catalogue_file, data, store, host, sheet_context, synced }) {
    this.catalogue_file = catalogue_file;
    this.staging = path.join(data, 'store');
    this.store = store;
    this.host = host;
    this.sheet_context = sheet_context;
    this.synced = synced;
    this.copy = null;
    // Held versions the store has published since this server started ("<id>@<version>").
    this.published = new Set();
    this.declarations = new Map();
    // Installs, updates and removals one at a time: each rewrites the plugins folder and reloads it.
    this.queue = Promise.resolve();
  }

  #serial(fn) {
    const next = this.queue.then(fn);
    this.queue = next.catch(() => {});
    return next;
  }

  // This device's copy of the catalogue -------------------------------------------------------
  catalogue({ fresh = false } = {}) {
    if (fresh || !this.copy || Date.now() - this.copy.at > COPY_MAX_AGE_MS) {
      const read = read_catalogue(this.catalogue_file);
      for (const p of read.plugins) p.offered = p.versions.filter((v) => !v.held || this.published.has(`${p.id}@${v.version}`));
      this.copy = { at: Date.now(), catalogue: read };
      this.#note_revocations(read);
    }
    return this.copy.catalogue;
  }

  // Revocations ---------------------------------------------------------------------------------
  // The last list read: the reason of each revoked plugin id, and the hashes of every version of it (to the id).
  #revoked_list = null;

  #revoked() {
    if (!this.#revoked_list) {
      const kept = this.store.setting(REVOKED_KEY);
      const ids = Array.isArray(kept?.ids) ? kept.ids.filter((e) => Array.isArray(e) && typeof e[0] === 'string' && typeof e[1] === 'string') : [];
      const hashes = Array.isArray(kept?.hashes) ? kept.hashes.filter((e) => Array.isArray(e) && typeof e[0] === 'string' && typeof e[1] === 'string') : [];
      this.#revoked_list = { ids: new Map(ids), hashes: new Map(hashes) };
    }
    return this.#revoked_list;
  }

  #note_revocations(catalogue) {
    const revoked = catalogue.plugins.filter((p) => p.revoked !== null);
    const ids = revoked.map((p) => [p.id, p.revoked]);
    const hashes = revoked.flatMap((p) => p.versions.map((v) => [v.sha256, p.id]));
    this.#revoked_list = { ids: new Map(ids), hashes: new Map(hashes) };
    this.store.set_setting(REVOKED_KEY, { ids, hashes });
  }

  // Why the store revoked a catalogue plugin, as the last list read says.
  #revoked_reason(p) {
    return this.#revoked().ids.get(p.id) ?? null;
  }

  /** Why the store revoked a loaded plugin (its source is a revoked version, or it was installed from the store under a revoked id), or null. */
  revocation_of(plugin) {
    const { ids, hashes } = this.#revoked();
    const of = hashes.get(plugin.folder.sha256) ?? (this.#state().installed.has(plugin.id) ? plugin.id : null);
    return of !== null && ids.has(of) ? ids.get(of) : null;
  }

  /** The source hashes of every version the store revoked: the runner refuses to load them. */
  revoked_hashes() {
    return [...this.#revoked().hashes.keys()];
  }

  /**
   * Reads the store's revocations again (at start and every REVOCATION_CHECK_MS) and turns off what it revoked.
   * Without the store, the list read last holds.
   */
  async check_revocations() {
    try {
      this.#note_revocations(read_catalogue(this.catalogue_file));
    } catch (err) {
      return { error: err.message };
    }
    return { off: await this.#serial(() => this.host.turn_off_revoked()) };
  }

  /** The store publishes the held versions of a plugin (the test control); the device sees them once it looks again. */
  publish(id) {
    const p = read_catalogue(this.catalogue_file).plugins.find((x) => x.id === id);
    if (!p) throw new InputError(`the store has no plugin ${id}`, 404);
    const held = p.versions.filter((v) => v.held);
    for (const v of held) this.published.add(`${id}@${v.version}`);
    return held.map((v) => v.version);
  }

  // What is installed from the store and what waits for approval, by plugin id: Maps, so that an id is only ever
  // looked up as one (never as a name an object inherits).
  #state() {
    const s = this.store.setting(STATE_KEY);
    const map = (o) => new Map(o && typeof o === 'object' ? Object.entries(o) : []);
    return { installed: map(s?.installed), staged: map(s?.staged) };
  }

  #save(state) {
    this.store.set_setting(STATE_KEY, { installed: Object.fromEntries(state.installed), staged: Object.fromEntries(state.staged) });
  }

  folder_of(id) {
    return path.join(this.host.root, id);
  }

  #staged_dir(id) {
    return path.join(this.staging, id);
  }

  #plugin(id, fresh = false) {
    const p = this.catalogue({ fresh }).plugins.find((x) => x.id === id);
    if (!p) throw new InputError(`the store has no plugin ${id}`, 404);
    return p;
  }

  // A version's package as downloaded: its manifest and source, the source checked against the catalogue.
  #package(p, v) {
    let manifest;
    let source;
    try {
      manifest = read_manifest(v.manifest);
      source = fs.readFileSync(v.source, 'utf8');
    } catch (err) {
      throw new InputError(`Couldn't download ${p.id} ${v.version}: ${err.message}`, 502);
    }
    const sha256 = sha256_hex(source);
    if (sha256 !== v.sha256) {
      throw new InputError(`Couldn't install ${manifest.name ?? p.id}: its download doesn't match the store's checksum`, 502);
    }
    if (manifest.id !== p.id) throw new InputError(`Couldn't install ${p.id}: its package names another plugin`, 502);
    return { id: p.id, version: v.version, manifest, source, sha256 };
  }

  // The declaration of a package, read once per source in a runner that grants nothing.
  async #declaration(pkg) {
    if (!this.host.can_run()) return { info: null };
    const loaded = this.host.plugin(pkg.id);
    if (loaded?.folder.sha256 === pkg.sha256) return { info: loaded.info };
    let read = this.declarations.get(pkg.sha256);
    if (!read) {
      read = read_declarations(this.host.runner_options(), [{ source: pkg.source, plugin: pkg.id }], this.host.time_ms).then((r) => r[0]);
      this.declarations.set(pkg.sha256, read);
    }
    return read;
  }

  // What the page reads ------------------------------------------------------------------------
  #entry(p, state) {
    const latest = p.offered.at(-1) ?? null;
    let manifest = {};
    try {
      if (latest) manifest = read_manifest(latest.manifest);
    } catch {
      // A listing names what it can read.
    }
    const installed = state.installed.get(p.id) ?? null;
    const staged = state.staged.get(p.id) ?? null;
    const newer = latest && installed && compare_versions(latest.version, installed.version) > 0 && staged?.version !== latest.version;
    return {
      id: p.id,
      name: typeof manifest.name === 'string' ? manifest.name : p.id,
      summary: manifest.summary ?? manifest.description ?? null,
      author: manifest.author ?? null,
      icon: manifest.icon ?? null,
      problem: null,
      listed: p.listed && latest !== null,
      available: this.host.can_run() && this.#revoked_reason(p) === null,
      installed: installed?.version ?? null,
      update: newer ? latest.version : null,
      revoked: this.#revoked_reason(p),
      space: { on: installed !== null && this.host.is_enabled(p.id), here: this.host.can_run(), synced: this.synced(), runs: null },
      status: null,
    };
  }

  /** The store's listing (`fresh` asks the store again). */
  async listing({ fresh = false } = {}) {
    let catalogue;
    try {
      catalogue = this.catalogue({ fresh });
    } catch (err) {
      return { state: 'offline', error: `Can't reach the store: ${err.message}`, serial: null, plugins: [] };
    }
    // A plugin the store revoked is turned off where it is installed here; its grant stays, and the store refuses to
    // install it or approve it again.
    await this.#serial(() => this.host.turn_off_revoked());
    const state = this.#state();
    return { state: 'ok', error: null, serial: catalogue.serial, plugins: catalogue.plugins.map((p) => this.#entry(p, state)) };
  }

  // The version the person would approve: one waiting for approval, else the installed one, else the newest.
  #version_for(p, state) {
    const at = state.staged.get(p.id)?.version ?? state.installed.get(p.id)?.version;
    const v = at ? p.versions.find((x) => x.version === at) : p.offered.at(-1);
    if (!v) throw new InputError(`the store offers no version of ${p.id}`, 404);
    return v;
  }

  // The sheet of a package as the person sees it in `space` (the open one unless named).
  async #sheet_of(pkg, space = undefined) {
    const decl = await this.#declaration(pkg);
    const { db, broker, keys, here } = this.sheet_context(space);
    const plugin = { id: pkg.id, manifest: pkg.manifest, info: decl.info ?? null, folder: { sha256: pkg.sha256 } };
    const api = pkg.manifest.engines?.api ?? HOST_API;
    const refused = decl.error ?? (api !== HOST_API ? `It's built for host API ${api}, and this Tovrin has ${HOST_API}.` : null);
    const sheet = install_sheet(plugin, { db, broker, granted: this.host.records.grant(pkg.id, here), can_run: this.host.can_run(), keys, here, refused });
    return { ...sheet, ...adds_of(pkg.manifest.contributes), origin: 'From the Tovrin store' };
  }

  /** A plugin's store page: its listing entry, its newest version and what it can do. */
  async page(id) {
    const p = this.#plugin(id);
    const state = this.#state();
    const entry = this.#entry(p, state);
    const out = { ...entry, version: p.offered.at(-1)?.version ?? null, can: null, canError: null };
    try {
      const pkg = this.#package(p, this.#version_for(p, state));
      const sheet = await this.#sheet_of(pkg);
      const computations = sheet.computations.length;
      out.can = { work: computations > 0, sentence: sheet.sentence, items: sheet.items, adds: sheet.adds, previews: sheet.previews };
    } catch (err) {
      out.canError = err.message;
    }
    return out;
  }

  /** The install sheet of the version the person would approve. */
  async sheet(id) {
    const p = this.#plugin(id);
    return this.#sheet_of(this.#package(p, this.#version_for(p, this.#state())));
  }

  // What the person does --------------------------------------------------------------------------
  #write_package(dir, pkg) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, SOURCE_FILE), pkg.source);
    fs.writeFileSync(path.join(dir, MANIFEST_FILE), `${JSON.stringify(pkg.manifest, null, 2)}\n`);
  }

  // Puts the package into the plugins folder and reloads it; a package the host can't load is taken out again and
  // its reason is the failure.
  async #put_installed(p, pkg, state) {
    const dir = this.folder_of(p.id);
    const before = state.installed.get(p.id) ?? null;
    this.#write_package(dir, pkg);
    state.installed.set(p.id, { version: pkg.version, sha256: pkg.sha256 });
    state.staged.delete(p.id);
    this.#save(state);
    fs.rmSync(this.#staged_dir(p.id), { recursive: true, force: true });
    await this.host.reload();
    if (this.host.plugin(p.id)?.folder.sha256 === pkg.sha256) return;
    const reason = this.host.listing().folders.find((f) => f.name === p.id)?.error ?? 'it did not load';
    if (before === null) {
      fs.rmSync(dir, { recursive: true, force: true });
      state.installed.delete(p.id);
      this.#save(state);
      await this.host.reload();
    }
    throw new InputError(`Couldn't install ${pkg.manifest.name ?? p.id}: ${reason}`, 502);
  }

  // Whether the package would get more under any of the grants than that grant gives now: compared on what the
  // server enforces (what was enforced when it was approved, else what the installed version gets). A package whose
  // declaration can't be read, or a grant with nothing to compare, asks again.
  async #asks_more(id, pkg, grants) {
    const decl = await this.#declaration(pkg);
    if (decl.error || !decl.info) return true;
    const current = this.host.plugin(id);
    return grants.some((g) => {
      const before = g.grant?.enforced ?? (current?.folder.sha256 === g.sha256 ? enforced_grant(current.manifest, current.info, g.grant) : null);
      return before === null || grant_growth(before, enforced_grant(pkg.manifest, decl.info, g.grant)).length > 0;
    });
  }

  #refuse_revoked(p, name) {
    const revoked = this.#revoked_reason(p);
    if (revoked !== null) throw new InputError(`${name} was turned off by the Tovrin store: ${revoked}`, 409);
  }

  #installable(p, pkg) {
    const name = pkg.manifest.name ?? p.id;
    this.#refuse_revoked(p, name);
    if (!this.host.can_run()) throw new InputError('Plugins can\u2019t run here: this notes server has no plugin runner set up.', 409);
    const api = pkg.manifest.engines?.api ?? HOST_API;
    if (api !== HOST_API) throw new InputError(`Couldn't install ${name}: it's built for host API ${api}, and this Tovrin has ${HOST_API}`, 409);
  }

  /**
   * Installs the newest version, or updates to it. Answers { version, waiting }: `waiting` when the new version
   * asks for more than the grant gives and waits for the person's approval.
   */
  install(id) {
    return this.#serial(async () => {
      const p = this.#plugin(id);
      this.#refuse_revoked(p, this.host.plugin(id)?.manifest?.name ?? id);
      const state = this.#state();
      const latest = p.offered.at(-1);
      if (!latest) throw new InputError(`the store offers no version of ${id}`, 404);
      const installed = state.installed.get(id) ?? null;
      if (installed?.version === latest.version) return { version: latest.version, waiting: false };
      if (state.staged.get(id)?.version === latest.version) return { version: latest.version, waiting: true };
      const pkg = this.#package(p, latest);
      this.#installable(p, pkg);
      if (!installed) {
        const other = this.host.plugin(id);
        if (other) throw new InputError(`${id} is in your plugins folder already (${other.folder.name})`, 409);
        if (fs.existsSync(this.folder_of(id))) throw new InputError(`Your plugins folder has a folder ${id} already`, 409);
        await this.#put_installed(p, pkg, state);
        return { version: latest.version, waiting: false };
      }
      // The grants given to the installed version, in every space.
      const grants = this.host.records.grants_of(id).filter((g) => g.sha256 === installed.sha256);
      if (grants.length > 0 && (await this.#asks_more(id, pkg, grants))) {
        this.#write_package(this.#staged_dir(id), pkg);
        state.staged.set(id, { version: pkg.version, sha256: pkg.sha256 });
        this.#save(state);
        return { version: latest.version, waiting: true };
      }
      await this.#put_installed(p, pkg, state);
      // It gets nothing more: what the person approved carries over to the new version, in each space.
      for (const g of grants) {
        await this.host.approve(id, g.grant, g.space);
        if (!g.enabled) await this.host.set_enabled(id, false, g.space);
      }
      return { version: latest.version, waiting: false };
    });
  }

  /**
   * Approves the version the store's sheet showed (`version`) in `space`, the space the sheet was shown for, whatever
   * space is open by the time it lands: a version waiting for approval takes the installed one's place, a plugin not
   * installed yet is installed; then `grant(plugin)` approves the loaded plugin there.
   */
  approve(id, version, space, check, grant) {
    return this.#serial(async () => {
      const p = this.#plugin(id);
      const state = this.#state();
      const v = this.#version_for(p, state);
      const pkg = this.#package(p, v);
      this.#installable(p, pkg);
      if (version !== v.version) {
        throw new InputError(`The store has ${pkg.manifest.name ?? id} ${v.version} for you to approve now; review it again`, 409);
      }
      // The choices are checked against the sheet before anything is installed.
      check(await this.#sheet_of(pkg, space));
      if (state.staged.has(id) || !state.installed.has(id)) await this.#put_installed(p, pkg, state);
      const plugin = this.host.plugin(id);
      if (!plugin) throw new InputError(`Couldn't install ${pkg.manifest.name ?? id}: it did not load`, 502);
      this.host.refuse_revoked(id);
      await grant(plugin);
    });
  }

  /** Removes a plugin installed from the store: its grant goes, and its folder; its facts stay in the notes. */
  remove(id) {
    return this.#serial(async () => {
      const state = this.#state();
      if (!state.installed.has(id) && !state.staged.has(id)) throw new InputError(`${id} isn't installed from the store`, 404);
      await this.host.revoke(id);
      fs.rmSync(this.folder_of(id), { recursive: true, force: true });
      fs.rmSync(this.#staged_dir(id), { recursive: true, force: true });
      state.installed.delete(id);
      state.staged.delete(id);
      this.#save(state);
      await this.host.reload();
    });
  }

  /** The plugin host's listing entries, with those installed from the store marked so, with their update. */
  mark(entries) {
    const state = this.#state();
    if (state.installed.size === 0) return entries;
    let catalogue = null;
    try {
      catalogue = this.catalogue();
    } catch {
      // Without the store's catalogue no update is known.
    }
    return entries.map((e) => {
      const installed = state.installed.get(e.id);
      if (!installed || e.path !== this.folder_of(e.id)) return e;
      const p = catalogue?.plugins.find((x) => x.id === e.id);
      const entry = p ? this.#entry(p, state) : null;
      return { ...e, source: 'store', update: entry?.update ?? null, approval: state.staged.has(e.id) ? 'more' : e.approval };
    });
  }
}
