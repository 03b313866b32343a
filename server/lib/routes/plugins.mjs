// /api/plugins (the plugins of the plugins folder and a test's fixtures, their grants, runs, activity and errors),
// /api/plugins/<id>/actions/<action>.
import { read_json } from '../http.mjs';
import { PLUGIN_ID_RE } from '../plugins/folder.mjs';
import { cloud_refusal } from '../plugins/cloud.mjs';
import { asks_of, granted_hosts } from '../plugins/grant.mjs';
import { add_key, add_key_space, host_name, key_list } from '../plugin_keys.mjs';
import { checked_grant, install_sheet } from '../plugins/sheet.mjs';
import { attribute_map, checked_value } from '../schema.mjs';
import { ID_RE, InputError } from '../store.mjs';
import { path_text } from './checks.mjs';
import { ask_plugin_run } from './compute.mjs';
import { current_space } from './spaces.mjs';

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function plugin_id(value) {
  let id;
  try {
    id = decodeURIComponent(value);
  } catch {
    throw new InputError('plugin is not a valid id');
  }
  if (!PLUGIN_ID_RE.test(id)) throw new InputError('plugin is not a valid id');
  return id;
}

const MAX_SECRET = 4096;

/** The plugins that are part of the app itself. */
const BUILT_IN_PLUGINS = ['core.tasks', 'core.library', 'core.cards', 'core.research', 'core.gather'];

// The typed secrets of a grant, each one the plugin asks for, checked; they go to the secret broker only.
function grant_secrets(plugin, body) {
  if (body.secrets === undefined) return [];
  if (body.secrets === null || typeof body.secrets !== 'object' || Array.isArray(body.secrets)) {
    throw new InputError('secrets must be an object');
  }
  const asked = asks_of(plugin.manifest, plugin.info).secrets;
  const names = new Set((Array.isArray(asked) ? asked : []).map((s) => s?.name).filter((n) => typeof n === 'string'));
  return Object.entries(body.secrets).map(([name, value]) => {
    if (!names.has(name)) throw new InputError(`${plugin.id} asks for no secret ${name.slice(0, 80)}`);
    if (!/^[A-Za-z0-9._-]{1,64}$/.test(name)) throw new InputError('a secret name holds letters, digits, ".", "_" and "-"');
    if (typeof value !== 'string' || value.trim() === '') throw new InputError(`the secret ${name} must be text`);
    // eslint-disable-next-line no-control-regex
    if (value.length > MAX_SECRET || /[\u0000-\u001f\u007f]/.test(value)) throw new InputError(`the secret ${name} is not valid`);
    return [name, value.trim()];
  });
}

/** The install sheet of a plugin the plugin host has loaded, as shown in `space` (the open one unless named). */
export function plugin_sheet({ store, spaces, broker, plugin_host: host }, plugin, space = current_space(store).id) {
  return install_sheet(plugin, {
    db: spaces.store_of(space).db,
    broker,
    granted: host.records.grant(plugin.id, space),
    can_run: host.can_run(),
    keys: key_list(store),
    here: space,
    refused: host.refusal(plugin.id),
  });
}

/**
 * The space an approval is for: the one the page showed the sheet for (`space`), which must be the space open when
 * the approval arrives; without one, the space open then. Whatever space is open by the time it lands, it lands here.
 */
export function approval_space({ store }, body) {
  const open = current_space(store);
  if (body.space === undefined) return open.id;
  if (typeof body.space !== 'string') throw new InputError('space must be the id of the space the sheet was shown for');
  if (body.space !== open.id) {
    throw new InputError(`This approval was for another space than ${open.name}, the one open now: review it again here`, 409);
  }
  return open.id;
}

/**
 * Approves a loaded plugin in `space` with the person's choices (`body`, checked against its sheet there) and turns
 * it on there. A typed secret becomes a key of the person's for the secret's host, working in that space, that this
 * plugin then uses; a chosen key that does not work in that space yet is given it.
 */
export async function grant_plugin(context, plugin, body, space) {
  const { store, broker, accounts, plugin_host: host } = context;
  host.refuse_revoked(plugin.id);
  const secrets = grant_secrets(plugin, body);
  const sheet = plugin_sheet(context, plugin, space);
  const choices = checked_grant(sheet, body);
  const here = space;
  for (const [name, value] of secrets) {
    const asked = sheet.secrets.find((s) => s.name === name);
    const hostname = host_name(asked.host);
    if (hostname === null) throw new InputError(`the secret ${name} names no host a key can go to`);
    const title = `${name.charAt(0).toUpperCase()}${name.slice(1)} for ${hostname}`;
    const key = await add_key(store, broker, { name: title, hosts: [hostname], auth: { kind: 'header' }, spaces: [here], value, origin: accounts.device().name });
    choices.keys = Object.fromEntries([...Object.entries(choices.keys), [name, key.id]]);
  }
  for (const id of Object.values(choices.keys)) add_key_space(store, id, here);
  await host.approve(plugin.id, choices, here);
}

export default function plugins_routes(router, context) {
  const { store, hub, plugins, plugin_host: host, accounts, spaces } = context;
  const known = (params) => {
    const id = plugin_id(params.id);
    const plugin = host.plugin(id);
    if (!plugin) throw new InputError(`no plugin ${id} in the plugins folder`, 404);
    return plugin;
  };

  // The app's built-in plugins are the page's own: nothing of them runs here, but whether each is on in the open
  // space is kept here, as the person turns it on and off.
  const built_ins_off_key = () => `plugins.built-ins-off:${current_space(store).id}`;
  const built_ins_off = () => {
    const off = store.setting(built_ins_off_key());
    return Array.isArray(off) ? off.filter((id) => BUILT_IN_PLUGINS.includes(id)) : [];
  };

  router.add('GET', '/api/plugins', () => {
    const { plugins: found, folders } = host.listing();
    const states = Object.fromEntries([
      ...built_ins_off().map((id) => [id, { enabled: false }]),
      ...found.map((p) => [p.id, { enabled: p.enabled }]),
    ]);
    return { plugins: plugins(), states, folders, localDir: host.root };
  });

  // A paragraph's button of a plugin. One that sets a fact writes it as the plugin ("plugin:<id>"), or removes it
  // again when it toggles and the paragraph carries it; no code of the plugin runs for that.
  router.add('POST', '/api/plugins/:id/actions/:action', async ({ req, params }) => {
    const id = path_text(params.id, 'plugin');
    const action_id = path_text(params.action, 'action');
    const body = await read_json(req);
    const listed = plugins();
    const plugin = listed.find((p) => p.id === id);
    if (!plugin) throw new InputError(`no plugin ${id}`, 404);
    const name = plugin.name ?? id;
    const actions = Array.isArray(plugin.ui?.blockActions) ? plugin.ui.blockActions : [];
    const action = actions.find((a) => a && a.id === action_id);
    if (!action) throw new InputError(`${name} has no action ${action_id}`, 404);
    if (typeof body.block !== 'string' || !ID_RE.test(body.block)) throw new InputError('block must be an id');
    const block = body.block;
    if (store.fact_subject(block) === null) throw new InputError(`no paragraph ${block}`, 404);

    if (typeof action.run === 'string' && !action.set) {
      // The runner runs the interactive computation with the paragraph as its key; its facts follow.
      if (!host.is_running(id)) throw new InputError(`${name} answers this button with a computation, and it isn't running`, 409);
      await host.run_again(action.run, block, id);
      return { ok: true, active: false, pending: true };
    }
    if (!action.set || typeof action.set.fact !== 'string') {
      throw new InputError(`${name}'s button ${action_id} neither sets a fact nor runs a computation`, 409);
    }
    const def = attribute_map(listed).get(action.set.fact);
    if (!def) throw new InputError(`${name}'s button sets ${action.set.fact.slice(0, 80)}, which nobody declares`, 409);
    let value = action.set.value ?? true;
    if (value === '$request') {
      if (typeof body.request !== 'string' || !ID_RE.test(body.request)) {
        throw new InputError('request must be the id of the request the paragraph is shown for');
      }
      value = body.request;
    }
    const checked = checked_value(def, value, (ref) => store.fact_subject(ref) !== null);
    const source = `plugin:${id}`;
    const present = store
      .facts_of(block, def.ident)
      .some((f) => f.source === source && same(f.value, checked.value));
    let active;
    if (action.set.toggle === true && present) {
      store.end_facts(block, def.ident, (f) => f.source === source && same(f.value, checked.value));
      active = false;
    } else {
      store.add_fact({
        entity: block,
        attribute: def.ident,
        value: checked.value,
        ref: checked.ref,
        source,
        replaces: def.cardinality === 'one' ? 'all' : 'same',
      });
      active = true;
    }
    hub.emit('derived', {});
    return { ok: true, active };
  });

  router.add('POST', '/api/plugins/reload', async ({ req }) => {
    await read_json(req);
    const before = new Set(host.listing().plugins.map((p) => p.id));
    await host.reload();
    const listing = host.listing();
    return {
      added: listing.plugins.filter((p) => !before.has(p.id)).map((p) => p.name),
      failed: listing.folders,
    };
  });

  router.add('PUT', '/api/plugins/:id', async ({ req, params }) => {
    const body = await read_json(req);
    if (typeof body.enabled !== 'boolean') throw new InputError('enabled must be true or false');
    const id = plugin_id(params.id);
    if (BUILT_IN_PLUGINS.includes(id)) {
      const off = built_ins_off().filter((x) => x !== id);
      store.set_setting(built_ins_off_key(), body.enabled ? off : [...off, id]);
      return { ok: true };
    }
    const plugin = known(params);
    if (body.enabled) host.refuse_revoked(plugin.id);
    if (body.enabled && !host.records.grant(plugin.id)) {
      throw new InputError(`${plugin.id} needs the person's approval before it runs`, 409);
    }
    await host.set_enabled(plugin.id, body.enabled);
    return { ok: true };
  });

  router.add('GET', '/api/plugins/:id/install', ({ params }) => plugin_sheet(context, known(params)));

  router.add('POST', '/api/plugins/:id/grant', async ({ req, params }) => {
    const plugin = known(params);
    const { space, ...choices } = await read_json(req);
    await grant_plugin(context, plugin, choices, approval_space(context, { space }));
    return { ok: true };
  });

  router.add('DELETE', '/api/plugins/:id/grant', async ({ params }) => {
    const plugin = known(params);
    await host.revoke(plugin.id);
    return { ok: true };
  });

  // Where the plugin runs: on this computer, or in Tovrin Compute for the open space.
  router.add('PUT', '/api/plugins/:id/cloud', async ({ req, params }) => {
    const plugin = known(params);
    const body = await read_json(req);
    if (typeof body.on !== 'boolean') throw new InputError('on must be true or false');
    const name = plugin.manifest?.name ?? plugin.info?.name ?? plugin.id;
    if (body.on) {
      host.refuse_revoked(plugin.id);
      if (!host.is_enabled(plugin.id)) throw new InputError(`${name} needs to be approved and on before it runs anywhere`, 409);
      const refusal = cloud_refusal(plugin, spaces.current());
      if (refusal) throw new InputError(`${name} can't run in Tovrin Compute: ${refusal}`, 409);
      if (!accounts.enrolled()) throw new InputError('Tovrin Compute needs this device set up in your account', 409);
    }
    if (host.cloud_state(plugin.id) !== null) await host.set_cloud(plugin.id, body.on);
    return { ok: true, cloud: host.cloud_state(plugin.id) };
  });

  // Runs the plugin again: here, or, for a plugin the space runs in Tovrin Compute, as a cloud job whose start
  // (`requestedAt`) the page follows.
  router.add('POST', '/api/plugins/:id/rerun', async ({ req, params }) => {
    const plugin = known(params);
    await read_json(req);
    if (host.cloud_state(plugin.id) === true && host.is_enabled(plugin.id)) {
      const { manifest, info } = plugin;
      const asks = asks_of(manifest, info);
      const secrets = Array.isArray(asks.secrets) ? asks.secrets.map((s) => s?.name).filter((n) => typeof n === 'string') : [];
      const at = Date.now();
      ask_plugin_run({ store, hub }, spaces.current(), {
        id: plugin.id,
        hosts: granted_hosts(manifest, info),
        secrets,
        missing: [],
        files: asks.files === 'picked' ? 'picked' : 'attached',
      }, at);
      return { ok: true, requestedAt: at };
    }
    await host.rerun(plugin.id);
    return { ok: true };
  });

  router.add('GET', '/api/plugins/:id/errors', ({ params }) => {
    const plugin = known(params);
    return {
      errors: host.records.errors(plugin.id).map((e) => ({ file: e.file, error: e.message, at: e.at, count: e.count })),
    };
  });

  router.add('GET', '/api/plugins/:id/logs', ({ params }) => host.run_logs(known(params).id));

  router.add('GET', '/api/plugins/:id/activity', ({ params }) => {
    const plugin = known(params);
    return {
      ledger: host.records.requests(plugin.id).map((r) => ({
        method: r.method,
        to: r.url,
        host: r.host,
        status: r.status,
        error: r.error,
        bytesOut: r.bytes_out,
        bytesIn: r.bytes_in,
        at: r.at,
      })),
      suggestions: host.records.suggestions(plugin.id).map((x) => ({
        id: x.id,
        title: x.title,
        kind: x.kind,
        place: x.place,
        state: x.state,
        createdAt: x.created_at,
      })),
    };
  });

  router.add('POST', '/api/plugins/:id/store/clear', async ({ req, params }) => {
    const plugin = known(params);
    await read_json(req);
    return { cleared: host.records.kv_clear(plugin.id) };
  });

  // Shared places: a note several approved plugins read and write. A plugin that can send data out never shares one
  // with a plugin that reads every note, or the notes could leave through it.
  const candidates = () =>
    host
      .listing()
      .plugins.filter((p) => host.records.grant(p.id))
      .map((p) => {
        const plugin = host.plugin(p.id);
        const read = asks_of(plugin.manifest, plugin.info).read;
        const reads_all = !read || typeof read !== 'object' || Object.keys(read).length === 0 || read.all === true;
        return { plugin: p.id, name: p.name, sendsOut: granted_hosts(plugin.manifest, plugin.info).length > 0, readsAll: reads_all };
      });

  const place_label = (id) => {
    const row = store.q.block.get(id);
    return row && row.deleted_at === null ? row.text.split('\n')[0].trim() : null;
  };

  router.add('GET', '/api/shared-places', () => ({
    places: host.records
      .shared_places()
      .map((p) => ({ ...p, label: place_label(p.place) }))
      .filter((p) => p.label !== null),
    candidates: candidates(),
  }));

  router.add('POST', '/api/shared-places', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.place !== 'string' || !ID_RE.test(body.place)) throw new InputError('place must be a note id');
    if (!Array.isArray(body.plugins) || body.plugins.some((p) => typeof p !== 'string')) {
      throw new InputError('plugins must be a list of plugin ids');
    }
    const row = store.q.block.get(body.place);
    if (!row || row.deleted_at !== null || row.parent_id !== null || row.made_by) {
      throw new InputError('a shared place is one of your own top-level notes', 404);
    }
    const members = [...new Set(body.plugins)];
    const known = new Map(candidates().map((c) => [c.plugin, c]));
    for (const id of members) {
      if (!known.has(id)) throw new InputError(`${id.slice(0, 128)} isn't an approved plugin`);
    }
    if (members.length === 1) throw new InputError('a shared place needs at least two plugins');
    const chosen = members.map((id) => known.get(id));
    if (chosen.some((c) => c.sendsOut) && chosen.some((c) => c.readsAll)) {
      throw new InputError("A plugin that can send data out can't share a place with one that reads every note.");
    }
    host.records.set_place(body.place, members);
    return { ok: true };
  });
}
