// /api/plugins and /api/store (the plugin store's listing). The stand-in has no plugins and no store yet.
export default function plugins_routes(router) {
  router.add('GET', '/api/plugins', () => ({ plugins: [], states: {}, folders: [] }));
  router.add('GET', '/api/store', () => ({
    state: 'unavailable',
    error: "The store isn't available",
    serial: null,
    plugins: [],
  }));
}
