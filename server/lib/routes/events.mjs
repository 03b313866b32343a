// /api/events: the event stream. It cannot send headers, so the token may come as the query `t`.
import { InputError } from '../store.mjs';

export default function events_routes(router, { hub }) {
  router.add(
    'GET',
    '/api/events',
    ({ req, res, cors }) => {
      if (!hub.open(req, res, cors)) throw new InputError('too many event streams are open', 503);
      return undefined;
    },
    { query_token: true },
  );
}
