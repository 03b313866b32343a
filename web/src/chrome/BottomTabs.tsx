// The phone layout's bottom tabs: Notes, Views and Search.
import { LayoutGrid, NotebookText, Search } from 'lucide-react';
import { useReducedMotion } from 'motion/react';
import type { ReactNode } from 'react';
import type { Route } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { cx } from '../shared/ui/classes';
import { highlightRoute } from './Sidebar';

export type TabName = 'stream' | 'views' | 'search';

/** The tab a route belongs to, if any. */
export function tabOf(route: Route): TabName | null {
  switch (route.name) {
    case 'stream':
      return 'stream';
    case 'views':
    case 'view':
    case 'lens':
    case 'gather':
    case 'compose':
      return 'views';
    case 'search':
      return 'search';
    default:
      return null;
  }
}

/** The search page's field. */
export const SEARCH_FIELD = '[data-search-field], input[type="search"]';

export function BottomTabs({ store = appStore }: { store?: AppStore }) {
  const route = useStore((s) => s.route, store);
  const from = useStore((s) => s.nav.notesFrom, store);
  const reduced = useReducedMotion() ?? false;
  const active = tabOf(highlightRoute(route, from));

  const tap = (tab: TabName) => {
    if (tab !== active) {
      store.setMainView(tab);
      return;
    }
    const scroller = document.querySelector<HTMLElement>('.main > .scroll');
    scroller?.scrollTo({ top: 0, behavior: reduced ? 'auto' : 'smooth' });
    if (tab === 'search') document.querySelector<HTMLElement>(`.main ${SEARCH_FIELD}`)?.focus();
  };

  const tabButton = (tab: TabName, label: string, icon: ReactNode) => (
    <button
      type="button"
      className={cx('frame-tab', active === tab && 'active')}
      data-coach={tab === 'search' ? 'search' : undefined}
      aria-current={active === tab ? 'page' : undefined}
      onClick={() => tap(tab)}
    >
      {icon}
      <span className="frame-tab-label">{label}</span>
    </button>
  );

  return (
    <>
      {tabButton('stream', 'Notes', <NotebookText size={24} aria-hidden="true" />)}
      {tabButton('views', 'Views', <LayoutGrid size={24} aria-hidden="true" />)}
      {tabButton('search', 'Search', <Search size={24} aria-hidden="true" />)}
    </>
  );
}
