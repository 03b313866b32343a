import { routeHash } from '../router/route';
import type { AppStore } from '../store/appStore';

/** Whether the pane can show on this route: a note page, or a view whose inspected item is the selected one. */
export function paneRoute(store: AppStore): boolean {
  const route = store.route;
  if (route.name === 'block') return true;
  if (route.name !== 'view' && route.name !== 'lens') return false;
  const inspected = store.viewInspections.get(routeHash(route));
  return inspected !== undefined && inspected === store.selectedId;
}
