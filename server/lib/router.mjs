// The small router every area registers its routes with. Routes are "METHOD /path/:param" patterns; a parameter
// matches one path segment, given to the handler still percent-encoded (see `path_id` in routes/checks.mjs). Options:
// `public` (no access token needed), `query_token` (the token may come as `?t=`), `writes` (a GET that writes).
export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler, options = {}) {
    const names = [];
    const source = pattern
      .split('/')
      .map((part) => {
        if (part.startsWith(':')) {
          names.push(part.slice(1));
          return '([^/]*)';
        }
        return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      })
      .join('/');
    this.routes.push({ method, re: new RegExp(`^${source}$`), names, handler, options });
  }

  // Returns { route, params } or { allowed } listing methods the path has.
  match(method, pathname) {
    const allowed = [];
    for (const route of this.routes) {
      const found = route.re.exec(pathname);
      if (!found) continue;
      if (route.method !== method) {
        allowed.push(route.method);
        continue;
      }
      const params = {};
      route.names.forEach((name, i) => {
        params[name] = found[i + 1];
      });
      return { route, params };
    }
    return { allowed };
  }
}
