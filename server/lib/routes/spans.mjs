// /api/spans/<id>/decide: the person settles a link span the server offered.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';

export default function spans_routes(router, { store, hub }) {
  router.add('POST', '/api/spans/:id/decide', async ({ req, params }) => {
    const id = path_id(params.id, 'span id');
    const body = await read_json(req);
    let target = null;
    if (body.action === 'accept') {
      if (typeof body.target_id !== 'string') throw new InputError('accept needs the target_id of a block');
      target = path_id(body.target_id, 'target_id');
    } else if (body.action === 'reject') {
      if (body.target_id !== undefined) throw new InputError('reject takes no target_id');
    } else {
      throw new InputError('action must be "accept" or "reject"');
    }
    const span = store.decide_span(id, body.action, target);
    hub.emit('derived', {});
    return { span };
  });
}
