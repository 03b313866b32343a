// /api/views: the saved views. The stand-in keeps none yet.
export default function views_routes(router) {
  router.add('GET', '/api/views', () => []);
}
