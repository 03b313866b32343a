// The sidebar's navigation: space menu, search, notes, replies, pinned views, plugin sections, views and plugins.
import { Bell, ChevronRight, LayoutGrid, NotebookText, Puzzle, Search } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { useCallback, useMemo, useState, type ReactNode } from 'react';
import { routeHash, type Route } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { readTextList, writeKey } from '../lib/storage';
import { useStorageChanges } from '../store/useStorageChanges';
import { useStore } from '../store/useStore';
import { cx } from '../shared/ui/classes';
import { shortcutText } from '../lib/layout';
import { collapse } from '../shared/ui/motion';
import type { NavModel, NavModelEntry } from './navModel';

/** One navigation entry as the sidebar draws it. */
export interface NavEntry {
  id: string;
  label: string;
  icon?: ReactNode;
  /** A short count. */
  meta?: string;
  /** The label of a small dot. */
  dot?: string;
  sub?: boolean;
  active: (route: Route) => boolean;
  open: () => void;
}

/** The route the highlight follows: on a note or item page, the page the note was opened from. */
export function highlightRoute(route: Route, notesFrom: Route): Route {
  return route.name === 'block' || route.name === 'entity' ? notesFrom : route;
}

export function foldKey(spaceId: string | null): string {
  return `tovrin.navFolded.${spaceId ?? 'none'}`;
}

/**
 * The folded plugin sections of a space, kept in local storage: read when the space changes or another window
 * changes them, not at every drawing.
 */
export function useFolds(spaceId: string | null): [Set<string>, (section: string) => void] {
  const key = foldKey(spaceId);
  const changes = useStorageChanges(key);
  const stored = useMemo(() => new Set(readTextList(key)), [key, changes]);
  // What this window toggled last, while neither the space nor the stored list changed since.
  const [toggled, setToggled] = useState<{ key: string; changes: number; folded: Set<string> } | null>(null);
  const folded = toggled && toggled.key === key && toggled.changes === changes ? toggled.folded : stored;
  const toggle = useCallback(
    (section: string) => {
      const next = new Set(folded);
      if (next.has(section)) next.delete(section);
      else next.add(section);
      writeKey(key, JSON.stringify([...next]));
      setToggled({ key, changes, folded: next });
    },
    [folded, key, changes],
  );
  return [folded, toggle];
}

/** The count of unread notices of plugins that are not muted. */
export function unreadCount(store: Pick<AppStore, 'conversations'>): number {
  const muted = new Set(store.conversations.muted);
  return store.conversations.notices.filter((n) => !n.read && !muted.has(n.plugin)).length;
}

export function updatesDot(n: number): string | undefined {
  return n > 0 ? `${n} ${n === 1 ? 'update' : 'updates'}` : undefined;
}

function NavItem({ entry, route }: { entry: NavEntry; route: Route }) {
  const active = entry.active(route);
  return (
    <button
      type="button"
      className={cx('nav-item', entry.sub && 'nav-sub', active && 'active')}
      aria-current={active ? 'page' : undefined}
      data-nav-id={entry.id}
      onClick={entry.open}
    >
      {entry.sub ? null : <span className="nav-icon">{entry.icon}</span>}
      <span className="nav-label">{entry.label}</span>
      {entry.dot ? (
        <span className="nav-dot" title={entry.dot}>
          <span className="nav-dot-text">{entry.dot}</span>
        </span>
      ) : null}
      {entry.meta ? <span className="nav-meta">{entry.meta}</span> : null}
    </button>
  );
}

export interface SidebarNavProps {
  store?: AppStore;
  model: NavModel;
  /** The space menu; shown in the wide layout or while the drawer is open. */
  spaceMenu?: ReactNode;
  showSpaceMenu?: boolean;
  /** The coach-mark slot of the navigation. */
  coach?: ReactNode;
  spaceId?: string | null;
}

export function SidebarNav({ store = appStore, model, spaceMenu, showSpaceMenu = true, coach, spaceId = null }: SidebarNavProps) {
  const route = useStore((s) => s.route, store);
  const notesFrom = useStore((s) => s.nav.notesFrom, store);
  const unread = useStore(unreadCount, store);
  const updates = useStore((s) => s.storeUpdates, store);
  const paletteOpen = useStore((s) => s.paletteOpen, store);
  const [folded, toggleFold] = useFolds(spaceId);
  const reduced = useReducedMotion() ?? false;
  const shown = highlightRoute(route, notesFrom);

  const lensEntry = (e: NavModelEntry): NavEntry => ({
    id: e.id,
    label: e.label,
    sub: e.sub,
    icon: <LayoutGrid size={16} aria-hidden="true" />,
    active: e.active ?? ((r) => routeHash(r) === routeHash(e.route)),
    open: () => store.go(e.route, false, 'tab'),
  });
  const modelEntries = [...model.pinned, ...model.sections.flatMap((s) => s.items)];
  // A route that a pinned view or a plugin's entry is current on is that entry's alone.
  const claimed = (r: Route) => modelEntries.some((e) => (e.active ? e.active(r) : routeHash(e.route) === routeHash(r)));

  const top: NavEntry[] = [
    {
      id: 'notes',
      label: 'Notes',
      icon: <NotebookText size={16} aria-hidden="true" />,
      active: (r) => r.name === 'stream',
      open: () => store.setMainView('stream'),
    },
    {
      id: 'inbox',
      label: 'Replies & mentions',
      icon: <Bell size={16} aria-hidden="true" />,
      meta: unread > 0 ? String(unread) : undefined,
      active: (r) => r.name === 'inbox',
      open: () => store.setMainView('inbox'),
    },
    ...model.pinned.map(lensEntry),
  ];
  const views: NavEntry = {
    id: 'views',
    label: 'Views',
    icon: <LayoutGrid size={16} aria-hidden="true" />,
    active: (r) =>
      r.name === 'views' ||
      ((r.name === 'view' || r.name === 'gather' || r.name === 'compose' || r.name === 'lens') && !claimed(r)),
    open: () => store.setMainView('views'),
  };
  const plugins: NavEntry = {
    id: 'plugins',
    label: 'Plugins',
    icon: <Puzzle size={16} aria-hidden="true" />,
    dot: updatesDot(updates),
    active: (r) => r.name === 'plugins',
    open: () => store.setMainView('plugins'),
  };

  const plain = model.sections.filter((s) => s.title === null).flatMap((s) => s.items.map(lensEntry));
  const titled = model.sections.filter((s) => s.title !== null);
  const preset = collapse(reduced);

  return (
    <nav className="nav-sidebar" aria-label="Navigation">
      {showSpaceMenu && spaceMenu ? <div className="nav-space">{spaceMenu}</div> : null}
      <button
        type="button"
        className="nav-search"
        data-coach="search"
        title="Search notes, views and settings"
        aria-haspopup="dialog"
        aria-expanded={paletteOpen}
        onClick={() => store.openPalette()}
      >
        <Search size={16} aria-hidden="true" />
        <span className="nav-label">Search</span>
        <kbd className="nav-kbd">{shortcutText('K')}</kbd>
      </button>
      {coach ?? null}
      <div className="nav-list">
        {top.map((e) => (
          <NavItem key={e.id} entry={e} route={shown} />
        ))}
        {plain.map((e) => (
          <NavItem key={e.id} entry={e} route={shown} />
        ))}
      </div>
      {titled.map((section) => {
        const key = section.pluginId ?? 'tovrin';
        const open = !folded.has(key);
        return (
          <div className="nav-section" key={key}>
            <button
              type="button"
              className="nav-heading"
              aria-expanded={open}
              onClick={() => toggleFold(key)}
            >
              <ChevronRight className={cx('nav-chevron', open && 'on')} size={14} aria-hidden="true" />
              <span className="nav-label">{section.title}</span>
            </button>
            <AnimatePresence initial={false}>
              {open ? (
                <m.div
                  className="nav-list nav-fold"
                  initial={preset.initial}
                  animate={preset.animate}
                  exit={preset.exit}
                  transition={preset.transition}
                >
                  {section.items.map((e) => (
                    <NavItem key={e.id} entry={lensEntry(e)} route={shown} />
                  ))}
                </m.div>
              ) : null}
            </AnimatePresence>
          </div>
        );
      })}
      <div className="nav-list">
        <NavItem entry={views} route={shown} />
      </div>
      <div className="nav-foot">
        <NavItem entry={plugins} route={shown} />
      </div>
    </nav>
  );
}
