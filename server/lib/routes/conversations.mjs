// /api/conversations (the replies-and-mentions inbox and its preferences) and the requests a person makes of a
// plugin: POST /api/plugins/<id>/mention (a question about a paragraph), POST /api/plugins/<id>/views/<view>/ask (a
// view's input) and DELETE /api/plugins/<id>/asks/<ask>.
import { read_json } from '../http.mjs';
import { ID_RE, InputError } from '../store.mjs';
import { path_id, path_text } from './checks.mjs';

const MAX_QUESTION = 8000;
const MENTION_ID_RE = /^mention_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const text_field = (value, what, max) => {
  if (typeof value !== 'string') throw new InputError(`${what} must be text`);
  if (value.length > max) throw new InputError(`${what} is longer than ${max} characters`);
  return value;
};

export default function conversations_routes(router, { store, hub, plugins, plugin_host: host }) {
  const desk = host.conversations;
  const listed = (id) => plugins().find((p) => p.id === id) ?? null;
  const name_of = (plugin) => plugin.name ?? plugin.id;

  // A plugin of the plugins folder that can be asked now: listed, approved and running.
  const runnable = (params) => {
    const id = path_text(params.id, 'plugin');
    const plugin = listed(id);
    if (!plugin || !host.plugin(id)) throw new InputError(`no plugin ${id}`, 404);
    if (!host.is_running(id)) throw new InputError(`${name_of(plugin)} isn't running`, 409);
    return plugin;
  };

  router.add('GET', '/api/conversations', () => desk.inbox());

  router.add('POST', '/api/conversations/preferences', async ({ req }) => {
    const body = await read_json(req);
    if (typeof body.plugin !== 'string' || body.plugin === '' || body.plugin.length > 200) {
      throw new InputError('plugin must be a plugin id');
    }
    const plugin = body.plugin;
    switch (body.kind) {
      case 'read':
        if (typeof body.id !== 'string' || !ID_RE.test(body.id)) throw new InputError('id must be the notice id');
        if (!desk.mark_read(plugin, body.id)) throw new InputError(`no notice ${body.id} of ${plugin}`, 404);
        break;
      case 'mute':
        if (typeof body.value !== 'boolean') throw new InputError('value must be true or false');
        desk.set_muted(plugin, body.value);
        break;
      case 'default': {
        const chosen = listed(plugin);
        if (!chosen?.ui?.mention) throw new InputError(`${plugin} takes no questions`, 409);
        desk.set_assistant(plugin);
        break;
      }
      default:
        throw new InputError('kind must be read, mute or default');
    }
    hub.emit('derived', {});
    return { ok: true };
  });

  router.add('POST', '/api/plugins/:id/mention', async ({ req, params }) => {
    const body = await read_json(req);
    const plugin = runnable(params);
    const run = plugin.ui?.mention?.run;
    if (typeof run !== 'string') throw new InputError(`${name_of(plugin)} takes no questions`, 409);
    if (typeof body.block !== 'string' || !ID_RE.test(body.block)) throw new InputError('block must be an id');
    const block = store.q.block.get(body.block);
    if (!block || block.deleted_at !== null) throw new InputError(`no paragraph ${body.block}`, 404);
    text_field(body.text, 'text', 1_000_000);
    const question = text_field(body.question, 'question', MAX_QUESTION);
    if (typeof body.request !== 'string' || !MENTION_ID_RE.test(body.request)) {
      throw new InputError('request must be "mention_" followed by a UUID');
    }
    if (body.retry !== undefined && typeof body.retry !== 'boolean') throw new InputError('retry must be true or false');
    const asked = desk.mention(plugin.id, { block: block.id, question, request: body.request, retry: body.retry === true });
    if (asked.conflict) throw new InputError(`request ${body.request} was made for something else`, 409);
    if (asked.fresh && (await host.run_again(run, block.id, plugin.id)) === 0) {
      desk.fail(plugin.id, body.request, `${name_of(plugin)} has no computation ${run}`);
    }
    hub.emit('derived', {});
    return { ok: true, request: desk.asks_of(plugin.id).find((a) => a.id === body.request) };
  });

  router.add('POST', '/api/plugins/:id/views/:view/ask', async ({ req, params }) => {
    const body = await read_json(req);
    const plugin = runnable(params);
    const view_id = path_text(params.view, 'view');
    const views = Array.isArray(plugin.ui?.views) ? plugin.ui.views : [];
    const view = views.find((v) => v?.id === view_id);
    if (!view) throw new InputError(`${name_of(plugin)} has no view ${view_id}`, 404);
    if (typeof view.input?.run !== 'string') throw new InputError(`${name_of(plugin)}'s view ${view_id} takes no input`, 409);
    const text = text_field(body.text, 'text', MAX_QUESTION).trim();
    if (text === '') throw new InputError('text must not be blank');
    const request = desk.view_ask(plugin.id, view_id, text);
    if ((await host.run_again(view.input.run, request.id, plugin.id)) === 0) {
      desk.fail(plugin.id, request.id, `${name_of(plugin)} has no computation ${view.input.run}`);
    }
    hub.emit('derived', {});
    return desk.asks_of(plugin.id).find((a) => a.id === request.id);
  });

  router.add('DELETE', '/api/plugins/:id/asks/:ask', ({ params }) => {
    const id = path_text(params.id, 'plugin');
    const ask = path_id(params.ask, 'ask');
    if (!host.plugin(id)) throw new InputError(`no plugin ${id}`, 404);
    if (!desk.forget(id, ask)) throw new InputError(`no request ${ask} of ${id}`, 404);
    hub.emit('derived', {});
    return { ok: true };
  });
}
