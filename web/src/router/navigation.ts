// Where pages were entered from, which transition a move uses, the history index that tells back from forward, and
// the saved scroll positions.
import { isSubPage, isTopLevel, pluginsRoute, routeHash, type Route } from './route';

export type Motion = 'tab' | 'forward' | 'back';
export type Traversal = 'back' | 'forward' | null;

const MAX_POSITIONS = 100;
const INDEX_KEY = 'tovrinRouteIndex';

/** The part of `window.history` the index needs. */
export interface HistoryLike {
  readonly state: unknown;
  replaceState(data: unknown, unused: string, url?: string | URL | null): void;
}

export interface TransitionFlags {
  returning: boolean;
  traversal: Traversal;
  tab: boolean;
  replacing: boolean;
}

export class Navigation {
  notesFrom: Route = { name: 'stream' };
  settingsFrom: Route = { name: 'stream' };
  entered: { hash: string; from: Route } | null = null;
  searchQuery = '';
  motion: Motion = 'tab';
  restoreScroll = false;
  historyIndex = 0;
  positions = new Map<string, number>();
  private nextIndex = 0;

  /** Reads (or writes) the current history entry's number; gives the traversal direction when it moved. */
  enterHistory(history: HistoryLike | undefined): Traversal {
    if (!history) return null;
    const state = history.state;
    const value =
      state && typeof state === 'object' ? (state as Record<string, unknown>)[INDEX_KEY] : undefined;
    if (typeof value === 'number' && Number.isFinite(value)) {
      const previous = this.historyIndex;
      this.historyIndex = value;
      this.nextIndex = Math.max(this.nextIndex, value);
      if (value === previous) return null;
      return value < previous ? 'back' : 'forward';
    }
    this.nextIndex = Math.max(this.nextIndex, this.historyIndex) + 1;
    const kept = state && typeof state === 'object' ? (state as Record<string, unknown>) : {};
    try {
      history.replaceState({ ...kept, [INDEX_KEY]: this.nextIndex }, '');
    } catch {
      // A history that refuses the state keeps working without directions.
    }
    this.historyIndex = this.nextIndex;
    return null;
  }

  /** Whether leaving a plugin's page for `to` goes back where it came from. */
  returningFrom(from: Route, to: Route): boolean {
    if (from.name !== 'plugins' || from.pluginId === null) return false;
    if (this.entered && this.entered.hash === routeHash(from)) return routeHash(this.entered.from) === routeHash(to);
    if (from.sub === null) return to.name === 'plugins' && to.pluginId === null;
    return routeHash(to) === routeHash(pluginsRoute(from.tab, from.pluginId));
  }

  /** Where a sub-page was entered from, when it was. */
  enteredFrom(route: Route): Route | null {
    return this.entered && this.entered.hash === routeHash(route) ? this.entered.from : null;
  }

  transition(from: Route, to: Route, flags: TransitionFlags): void {
    const top = isTopLevel(to);
    if (flags.tab) this.motion = 'tab';
    else if (flags.traversal) this.motion = flags.traversal;
    else if (flags.returning) this.motion = 'back';
    else this.motion = top ? 'tab' : 'forward';

    const bothSearch = from.name === 'search' && to.name === 'search';
    this.restoreScroll = flags.traversal !== null || (!bothSearch && (flags.returning || flags.tab || top));

    const recorded: Route = from.name === 'search' ? { name: 'search', q: this.searchQuery } : from;
    if (to.name === 'block' && from.name !== 'block' && from.name !== 'settings') this.notesFrom = recorded;
    if (to.name === 'settings' && from.name !== 'settings') this.settingsFrom = recorded;

    if (flags.replacing) this.entered = null;
    else if (from.name === to.name) {
      if (!isSubPage(to)) this.entered = null;
    } else {
      this.entered = isSubPage(to) ? { hash: routeHash(to), from: recorded } : null;
    }

    if (to.name === 'search') this.searchQuery = to.q;
  }

  /** Remembers a scroll top; re-saving moves the hash to the newest place, the oldest beyond 100 is dropped. */
  savePosition(hash: string, top: number): void {
    this.positions.delete(hash);
    this.positions.set(hash, top);
    while (this.positions.size > MAX_POSITIONS) {
      const oldest = this.positions.keys().next().value as string;
      this.positions.delete(oldest);
    }
  }

  position(hash: string): number {
    return this.positions.get(hash) ?? 0;
  }
}
