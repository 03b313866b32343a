// /api/events: the event stream. It cannot send headers, so the token may come as the query `t`.
export default function events_routes(router, { hub }) {
  router.add(
    'GET',
    '/api/events',
    ({ req, res, cors }) => {
      hub.open(req, res, cors);
      return undefined;
    },
    { query_token: true },
  );
}
