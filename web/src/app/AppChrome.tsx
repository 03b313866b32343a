// The chrome of the running app: the frame filled from the store, around the current page.
import { useEffect, useMemo, type ReactNode } from 'react';
import { hostCapabilities } from '../host/host';
import { useSpaceStatus } from '../data/spaceStatus';
import { routeHash } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { afterFirstPaint } from '../lib/firstPaint';
import { cx } from '../shared/ui/classes';
import { useLayout } from '../lib/layout';
import { AppFrame } from '../chrome/AppFrame';
import { AppPageBar } from '../chrome/AppPageBar';
import { BottomTabs } from '../chrome/BottomTabs';
import { navInput } from './contributions';
import { EditBar } from './EditBar';
import { navModel } from '../chrome/navModel';
import { NewNoteButton } from '../chrome/NewNoteButton';
import { PageMotion } from '../chrome/PageMotion';
import { PublishedBarProvider } from '../chrome/PageBar';
import { SidebarNav } from '../chrome/Sidebar';
import { SettingsNav } from '../boot/lazyParts';
import { ToastArea } from '../chrome/ToastArea';

export const STORE_CHECK_EVERY = 3_600_000;

export interface AppChromeProps {
  store?: AppStore;
  /** The status row (not shown in the compact layout). */
  status?: ReactNode;
  /** The space switcher (in the sidebar, and as the bar's leading pill outside the wide layout). */
  spaceMenu?: (pill: boolean) => ReactNode;
  /** The "Needs you" button and panel. */
  needs?: ReactNode;
  /** The frame takes no input (a flow runs over it). */
  inert?: boolean;
  /** The details pane. */
  detail?: ReactNode;
  /** The coach-mark slots of the sidebar ("nav") and the bottom tabs ("tabs"). */
  navCoach?: ReactNode;
  tabsCoach?: ReactNode;
  /** The edited paragraph's buttons on the editing toolbar. */
  editActions?: (id: string) => ReactNode;
  /** False: the sidebar, page bar, status row and overlays are empty boxes for now (drawn after the page's lines). */
  chrome?: boolean;
  children?: ReactNode;
}

export function AppChrome({ store = appStore, status, spaceMenu, needs, inert, detail, navCoach, tabsCoach, editActions, chrome = true, children }: AppChromeProps) {
  const layout = useLayout();
  const route = useStore((s) => s.route, store);
  const motion = useStore((s) => s.nav.motion, store);
  const sidebarOpen = useStore((s) => s.sidebarOpen, store);
  const drawerOpen = useStore((s) => s.drawerOpen, store);
  const inspectorOpen = useStore((s) => s.inspectorOpen, store);
  const stampsAlways = useStore((s) => s.showTimestamps, store);
  const plugins = useStore((s) => s.plugins, store);
  const pins = useStore((s) => s.pins, store);
  const states = useStore((s) => s.pluginStates, store);
  const views = useStore((s) => s.views, store);
  const unpinned = useStore((s) => s.unpinnedViews, store);
  const space = useSpaceStatus().current;
  // The sidebar's model is built once the sidebar is drawn.
  const model = useMemo(() => (chrome ? navModel(navInput(store)) : null), [chrome, store, plugins, pins, states, views, unpinned]);
  // Typing a query changes the search page's hash; it is still the same page, so it does not animate.
  const identity = route.name === 'search' ? 'search' : routeHash(route);
  const withTabs = !['settings', 'system', 'block', 'entity'].includes(route.name);
  const withCompose = !['settings', 'system', 'plugins'].includes(route.name);

  // The store's listing is asked for once the first screen is painted, then every hour.
  useEffect(() => {
    if (hostCapabilities.plugins !== 'run') return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const cancel = afterFirstPaint(() => {
      void store.checkStoreUpdates();
      timer = setInterval(() => void store.checkStoreUpdates(), STORE_CHECK_EVERY);
    });
    return () => {
      cancel();
      clearInterval(timer);
    };
  }, [store]);

  const navOpen = layout === 'medium' ? drawerOpen : sidebarOpen;
  /** A slot held back until the chrome is drawn: its empty stand-in until then. */
  const held = <T,>(slot: () => T, empty: T): T => (chrome ? slot() : empty);
  return (
    <PublishedBarProvider>
      <AppFrame
        layout={layout}
        className={cx(stampsAlways && 'stamps-always', route.name === 'settings' && layout === 'compact' && 'settings-compact')}
        motion={motion}
        nav={held(
          () =>
            route.name === 'settings' ? (
              <SettingsNav store={store} />
            ) : (
              <SidebarNav
                store={store}
                model={model!}
                showSpaceMenu={layout === 'wide' || drawerOpen}
                spaceMenu={spaceMenu?.(false)}
                spaceId={space?.id ?? null}
                coach={navCoach}
              />
            ),
          <></>,
        )}
        tabs={
          withTabs ? (
            <>
              <BottomTabs store={store} />
              {tabsCoach}
            </>
          ) : undefined
        }
        bar={held(() => <AppPageBar store={store} spaceMenu={spaceMenu?.(true)} />, <header className="page-bar" data-layout={layout} />)}
        content={
          <PageMotion identity={identity} motion={motion} layout={layout}>
            {children}
          </PageMotion>
        }
        detail={detail}
        status={held(() => status, status && <></>)}
        needs={held(() => needs, null)}
        inert={inert}
        compose={withCompose ? held(() => <NewNoteButton layout={layout} store={store} />, undefined) : undefined}
        extra={held(
          () => (
            <>
              <ToastArea store={store} />
              <EditBar store={store} actions={editActions} />
            </>
          ),
          null,
        )}
        navOpen={navOpen}
        navPinned={route.name === 'settings'}
        detailOpen={layout === 'wide' && inspectorOpen && !!detail}
        toggleNav={() => store.toggleSidebar()}
        search={() => store.openPalette()}
      />
    </PublishedBarProvider>
  );
}
