// /api/conversations: the replies-and-mentions inbox. The stand-in has no plugins that write there yet.
export default function conversations_routes(router) {
  router.add('GET', '/api/conversations', () => ({ notices: [], muted: [], assistant: null }));
}
