// Routing: the route follows the location hash; going to a route remembers the caret and scroll place, picks the
// page transition, ends the visit to the note being left, closes the overlays and opens the route's page.
import type { AppStore } from './surface';
import { Navigation, type Traversal } from '../../router/navigation';
import { NEEDS_LINK, parseRoute, pluginsRoute, routeHash, type Route } from '../../router/route';

export type NavigationKind = 'tab' | 'replace' | null;

export const ROUTING_MEMBERS = [
  'route', 'nav', 'initRouting', 'needsLink', 'go', 'replace', 'setMainView', 'applyRoute',
] as const satisfies readonly (keyof RoutingSlice)[];

export class RoutingSlice {
  route: Route = { name: 'stream' };
  nav = new Navigation();
  private win: Window | null = null;

  constructor(private readonly app: AppStore) {}

  /** Follows the location hash; returns the removal of its listener. */
  initRouting(win: Window = window): () => void {
    this.win = win;
    const onHash = () => {
      if (this.needsLink(win.location.hash)) return;
      const route = parseRoute(win.location.hash);
      const traversal = this.nav.enterHistory(win.history);
      if (routeHash(route) !== routeHash(this.route)) this.applyRoute(route, traversal);
    };
    win.addEventListener('hashchange', onHash);
    this.nav.enterHistory(win.history);
    const hash = win.location.hash;
    if (NEEDS_LINK.test(hash)) {
      this.applyRoute({ name: 'stream' }, null);
      this.needsLink(hash);
    } else {
      this.applyRoute(parseRoute(hash), null);
    }
    return () => {
      win.removeEventListener('hashchange', onHash);
      if (this.win === win) this.win = null;
    };
  }

  /** A "Needs you" link is not a page: the location goes back to the current page and the popover opens. */
  needsLink(hash: string): boolean {
    const m = NEEDS_LINK.exec(hash);
    if (!m) return false;
    this.writeHash(routeHash(this.route), true);
    let focus: string | null = null;
    if (m[1]) {
      try {
        focus = decodeURIComponent(m[1]);
      } catch {
        focus = null;
      }
    }
    this.app.openNeeds(focus || null);
    return true;
  }

  private writeHash(hash: string, replace: boolean): void {
    const win = this.win;
    if (!win) return;
    if (replace) {
      const url = `${win.location.pathname}${win.location.search}${hash}`;
      win.history.replaceState(win.history.state, '', url);
    } else {
      win.location.hash = hash;
    }
  }

  private locationMatches(hash: string): boolean {
    const current = this.win?.location.hash ?? '';
    return current === hash || (hash === '#/' && (current === '' || current === '#'));
  }

  /** Goes to a route. Without a window to follow, the route applies at once. */
  go(route: Route, force = false, kind: NavigationKind = null): void {
    if (kind === 'replace') {
      this.replace(route);
      return;
    }
    const hash = routeHash(route);
    if (!this.win) {
      this.applyRoute(route, null, kind);
      return;
    }
    const already = this.locationMatches(hash);
    if (!already) this.writeHash(hash, false);
    if (already || force || kind === 'tab') {
      const traversal = already ? null : this.nav.enterHistory(this.win.history);
      this.applyRoute(route, traversal, kind);
    }
  }

  replace(route: Route): void {
    this.writeHash(routeHash(route), true);
    this.applyRoute(route, null, 'replace');
  }

  /** Goes to a main page by name as a tab move; "settings" is the settings root. */
  setMainView(name: 'stream' | 'inbox' | 'history' | 'views' | 'gather' | 'settings' | 'plugins' | 'search'): void {
    const route: Route =
      name === 'settings'
        ? { name: 'settings', path: [] }
        : name === 'plugins'
          ? pluginsRoute('browse')
          : name === 'search'
            ? { name: 'search', q: this.nav.searchQuery }
            : { name };
    this.go(route, false, 'tab');
  }

  applyRoute(route: Route, traversal: Traversal = null, kind: NavigationKind = null): void {
    const app = this.app;
    const from = this.route;
    const fromHash = routeHash(from);
    const toHash = routeHash(route);

    // 1. Remember the caret of a focused editor on a note page.
    if (from.name === 'block' && app.editingId && typeof document !== 'undefined') {
      const active = document.activeElement as HTMLTextAreaElement | null;
      if (active && typeof active.matches === 'function' && active.matches('textarea.editor')) {
        app.rememberEditor(app.editingId, active.selectionStart, active.selectionEnd);
      }
    }

    // 2. Save the scroll place and pick the transition.
    if (fromHash !== toHash) {
      const scroller = typeof document === 'undefined' ? null : document.querySelector('.main > .scroll');
      const top = (scroller as HTMLElement | null)?.scrollTop;
      this.nav.savePosition(fromHash, typeof top === 'number' ? top : 0);
      const returning =
        (from.name === 'block' && toHash === routeHash(this.nav.notesFrom)) ||
        (from.name === 'settings' &&
          (toHash === routeHash(this.nav.settingsFrom) ||
            (route.name === 'settings' &&
              route.path.length < from.path.length &&
              route.path.every((p, i) => from.path[i] === p)))) ||
        (from.name === 'compose' && route.name === 'gather') ||
        this.nav.returningFrom(from, route);
      this.nav.transition(from, route, {
        returning,
        traversal,
        tab: kind === 'tab' || kind === 'replace',
        replacing: kind === 'replace',
      });
    }

    // 3. Leaving a note ends the visit there.
    if (from.name === 'block' && (route.name !== 'block' || route.id !== from.id)) {
      app.flushAllText();
      app.leaveNote(from.id);
    }

    // 4. A different note keeps the details open only for a block of its own.
    if (route.name === 'block' && (from.name !== 'block' || from.id !== route.id)) {
      const selected = app.selectedId;
      const belongs = selected !== null && (selected === route.id || app.path(selected).includes(route.id));
      if (!belongs) app.inspectorOpen = false;
    }

    // 5. Back from settings to the note whose caret was remembered.
    const resume =
      from.name === 'settings' && route.name === 'block' && app.editorPosition?.note === route.id
        ? app.editorPosition
        : null;

    // 6. The route itself, and the block inspected on this view page.
    this.route = route;
    if (resume && app.blocks.has(resume.id)) app.edit(resume.id, resume.start, resume.end);
    if (route.name === 'view' || route.name === 'lens') {
      const inspected = app.viewInspections.get(toHash);
      if (inspected) app.selectedId = inspected;
    }

    // 7. Overlays close.
    app.paletteOpen = false;
    app.sheetOpen = false;
    app.drawerOpen = false;
    app.popover = null;
    app.needsFocus = null;

    // 8. The page content.
    app.slices.pages.applyPageContent(route);

    // 9. The plugins page reloads its list.
    if (route.name === 'plugins') void app.loadPlugins();
    app.changed();
  }
}
