// /api/test/fixture: the one control of the test mode (K3LTO_TEST_MODE=1), for what a test must provoke that this
// server cannot make happen on its own: plugins listed with their declarations, things (entities) a plugin would
// have made, facts a plugin's computation would have found, and the server's clock moved ahead so that edits are
// minutes apart, and network requests a listed plugin made or had refused. Outside the test mode the path does not exist.
import { read_json } from '../http.mjs';
import { TEST_PLUGINS_KEY } from '../plugin_list.mjs';
import { ID_RE, InputError } from '../store.mjs';

const list = (value, what) => {
  if (value === undefined) return [];
  if (!Array.isArray(value)) throw new InputError(`${what} must be a list`);
  return value;
};

export default function testing_routes(router, { config, store, hub, plugin_host }) {
  if (!config.test_mode) return;

  router.add('POST', '/api/test/fixture', async ({ req }) => {
    // A test's whole fixture at once.
    const body = await read_json(req, { bytes: 32 * 1024 * 1024, containers: Infinity });
    const plugins = list(body.plugins, 'plugins');
    const entities = list(body.entities, 'entities');
    const facts = list(body.facts, 'facts');
    // Network requests a listed plugin made (status) or had refused (code), as the plugin host records them.
    const requests = list(body.requests, 'requests');
    for (const r of requests) {
      if (!r || typeof r.plugin !== 'string' || typeof r.host !== 'string' || (typeof r.code !== 'string' && !Number.isInteger(r.status))) {
        throw new InputError('every request needs a plugin, a host and a status or a refusal code');
      }
    }
    for (const p of plugins) {
      if (!p || typeof p.id !== 'string' || p.id === '') throw new InputError('every plugin needs an id');
    }
    for (const e of entities) {
      if (!e || typeof e.id !== 'string' || !ID_RE.test(e.id) || typeof e.kind !== 'string') {
        throw new InputError('every entity needs an id and a kind');
      }
    }
    for (const f of facts) {
      if (!f || typeof f.entity !== 'string' || typeof f.attribute !== 'string' || typeof f.source !== 'string') {
        throw new InputError('every fact needs an entity, an attribute and a source');
      }
    }
    if (body.advance_clock_ms !== undefined) {
      if (!Number.isInteger(body.advance_clock_ms) || body.advance_clock_ms < 0) {
        throw new InputError('advance_clock_ms must be a non-negative integer');
      }
      store.clock_offset += body.advance_clock_ms;
    }
    if (body.plugins !== undefined) store.set_setting(TEST_PLUGINS_KEY, plugins);
    for (const e of entities) store.ensure_entity(e);
    for (const r of requests) {
      const method = typeof r.method === 'string' ? r.method : 'GET';
      plugin_host.records.add_request({
        plugin: r.plugin,
        at: Number.isInteger(r.at) ? r.at : Date.now(),
        method,
        url: `https://${r.host}/`,
        host: r.host,
        status: r.code ? null : r.status,
        bytes_out: Number.isInteger(r.bytes_out) ? r.bytes_out : 0,
        bytes_in: 0,
        error: r.code ? `refused: ${r.code}` : null,
        code: r.code ?? null,
      });
    }
    const ids = facts.map((f) =>
      store.add_fact({
        entity: f.entity,
        attribute: f.attribute,
        value: f.value ?? null,
        ref: typeof f.ref === 'string' ? f.ref : null,
        source: f.source,
        confidence: typeof f.confidence === 'number' ? f.confidence : null,
        anchor: f.anchor ?? null,
        replaces: 'none',
      }).id,
    );
    hub.emit('derived', {});
    return { facts: ids };
  });
}
