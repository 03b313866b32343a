// The routes the page knows so far: the notes page and a note page. Other hashes show the notes page.

export type Route = { name: 'stream' } | { name: 'block'; id: string };

export function parseRoute(hash: string): Route {
  const rest = hash.replace(/^#\/?/, '');
  const parts = rest.split('/').map((part) => {
    try {
      return decodeURIComponent(part);
    } catch {
      return part;
    }
  });
  if (parts[0] === 'b' && parts[1]) return { name: 'block', id: parts[1] };
  return { name: 'stream' };
}

export function routeHash(route: Route): string {
  return route.name === 'block' ? `#/b/${encodeURIComponent(route.id)}` : '#/';
}
