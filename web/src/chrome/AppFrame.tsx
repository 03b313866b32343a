// The frame around every page: sidebar, main column (page bar and scroller), details, status row and, on phones,
// the bottom tabs with the compose button.
import { createContext, useContext, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { cx } from '../shared/ui/classes';
import type { Motion } from '../router/navigation';
import type { Layout } from '../lib/layout';
import { sidebarState } from './frameLogic';
import { TitleStateProvider, useTitleState } from './titleState';
import './chrome.css';

/** What the frame gives to the page bar and the pages. */
export interface FrameContextValue {
  layout: Layout;
  /** The new-note button element. */
  compose: ReactNode;
  /** The "Needs you" button. */
  needs: ReactNode;
  navOpen: boolean;
  /** Whether the page bar may offer to show or hide the sidebar. */
  canToggle: boolean;
  toggleNav: () => void;
  /** Opens the palette; given only while the sidebar is an overlay. */
  search: (() => void) | null;
}

const FrameContext = createContext<FrameContextValue>({
  layout: 'wide',
  compose: null,
  needs: null,
  navOpen: false,
  canToggle: false,
  toggleNav: () => {},
  search: null,
});

export function useFrame(): FrameContextValue {
  return useContext(FrameContext);
}

export interface AppFrameProps {
  layout: Layout;
  nav?: ReactNode;
  tabs?: ReactNode;
  tabsNote?: ReactNode;
  bar?: ReactNode;
  content?: ReactNode;
  detail?: ReactNode;
  status?: ReactNode;
  compose?: ReactNode;
  needs?: ReactNode;
  extra?: ReactNode;
  navOpen?: boolean;
  navPinned?: boolean;
  detailOpen?: boolean;
  toggleNav?: () => void;
  search?: () => void;
  className?: string;
  mainClassName?: string;
  inert?: boolean;
  /** The move that brought the current page, for styles and tests. */
  motion?: Motion;
}

/** Whether the scroller is scrolled away from its top; re-renders only when that changes. */
function useScrolled(scroller: HTMLElement | null): boolean {
  const [scrolled, setScrolled] = useState(false);
  useEffect(() => {
    if (!scroller) return;
    const check = () => setScrolled(scroller.scrollTop > 0);
    check();
    scroller.addEventListener('scroll', check, { passive: true });
    return () => scroller.removeEventListener('scroll', check);
  }, [scroller]);
  return scrolled;
}

export function AppFrame({
  layout,
  nav,
  tabs,
  tabsNote,
  bar,
  content,
  detail,
  status,
  compose,
  needs,
  extra,
  navOpen = true,
  navPinned = false,
  detailOpen = false,
  toggleNav,
  search,
  className,
  mainClassName,
  inert,
  motion,
}: AppFrameProps) {
  const hasNav = nav !== undefined && nav !== null && nav !== false;
  const { overlay, shows, canToggle } = sidebarState({ layout, hasNav, navOpen, navPinned });
  const overlayOpen = overlay && shows;
  const withTabs = layout === 'compact' && tabs !== undefined && tabs !== null && tabs !== false;
  const asideRef = useRef<HTMLElement>(null);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const titleState = useTitleState(scroller);
  const scrolled = useScrolled(scroller);
  const toggle = toggleNav ?? (() => {});
  const canClose = canToggle && !!toggleNav;

  // Opening the overlay moves focus into it; closing it while focus is inside hands focus to the main column.
  const wasOpen = useRef(overlayOpen);
  useEffect(() => {
    const aside = asideRef.current;
    if (overlayOpen && !wasOpen.current && aside) {
      const first = aside.querySelector<HTMLElement>('button, a[href], input, [tabindex]:not([tabindex="-1"])');
      first?.focus({ preventScroll: true });
    }
    if (!shows && aside && aside.contains(document.activeElement)) {
      aside.ownerDocument.querySelector<HTMLElement>('.frame-main')?.focus({ preventScroll: true });
    }
    wasOpen.current = overlayOpen;
  }, [overlayOpen, shows]);

  const onNavKey = (e: KeyboardEvent<HTMLElement>) => {
    if (e.key === 'Escape' && overlayOpen && canClose) {
      e.stopPropagation();
      toggle();
    }
  };

  const value: FrameContextValue = {
    layout,
    compose: compose ?? null,
    needs: needs ?? null,
    navOpen: shows,
    canToggle: canClose,
    toggleNav: toggle,
    search: overlay && search ? search : null,
  };

  return (
    <FrameContext.Provider value={value}>
      <TitleStateProvider value={titleState}>
      <div
        className={cx('app frame', className)}
        data-layout={layout}
        data-nav={shows ? 'open' : 'closed'}
        data-nav-mode={overlay ? 'overlay' : undefined}
        data-detail={detailOpen ? 'open' : 'closed'}
        data-tabs={withTabs ? 'shown' : undefined}
        data-motion={motion}
        inert={inert || undefined}
      >
        <aside
          ref={asideRef}
          className="frame-nav sidebar"
          aria-label="Sidebar"
          inert={!shows || undefined}
          onKeyDown={onNavKey}
        >
          {hasNav ? nav : null}
        </aside>
        {overlayOpen ? <div className="frame-scrim frame-nav-scrim" onClick={() => canClose && toggle()} /> : null}
        <main
          className={cx('main frame-main', mainClassName)}
          tabIndex={-1}
          data-setup-return=""
          data-scrolled={scrolled ? '' : undefined}
        >
          {bar}
          <div ref={setScroller} className="scroll frame-scroll">
            {content}
          </div>
        </main>
        {detail ? <div className="frame-detail">{detail}</div> : null}
        {layout !== 'compact' && status ? <div className="frame-status">{status}</div> : null}
        {withTabs ? (
          <div className="frame-bottom">
            {tabsNote}
            <div className="frame-bottom-row">
              <nav className="frame-tabs" aria-label="Main navigation">
                {tabs}
              </nav>
              <div className="frame-compose">{compose}</div>
            </div>
          </div>
        ) : null}
        {extra}
      </div>
      </TitleStateProvider>
    </FrameContext.Provider>
  );
}
