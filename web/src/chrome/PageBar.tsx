// The bar at the top of the main column: sidebar button, leading element, back button, title and actions.
import { ChevronLeft, ChevronRight, PanelLeft, Search } from 'lucide-react';
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { IconButton, Button } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { useFrame } from './AppFrame';
import { barTitleShown, sidebarButton } from './frameLogic';
import { useTitleStateOfPage } from './titleState';

export interface BarBack {
  label: string;
  onClick: () => void;
}

/** What a settings page publishes for the bar. */
export interface PublishedBar {
  title?: ReactNode;
  back?: BarBack | null;
  actions?: ReactNode;
}

interface PublishedBarStore {
  bar: PublishedBar | null;
  publish: (bar: PublishedBar | null) => void;
}

const PublishedBarContext = createContext<PublishedBarStore>({ bar: null, publish: () => {} });

/** Holds the bar a page publishes; wrap the bar and the content in it. */
export function PublishedBarProvider({ children }: { children: ReactNode }) {
  const [bar, publish] = useState<PublishedBar | null>(null);
  return <PublishedBarContext.Provider value={{ bar, publish }}>{children}</PublishedBarContext.Provider>;
}

/** Publishes the page's bar while the calling page is shown. */
export function usePublishBar(bar: PublishedBar | null): void {
  const { publish } = useContext(PublishedBarContext);
  useEffect(() => {
    publish(bar);
    return () => publish(null);
  }, [bar, publish]);
}

export function usePublishedBar(): PublishedBar | null {
  return useContext(PublishedBarContext).bar;
}

export interface PageBarProps {
  back?: BarBack | null;
  title?: ReactNode;
  leading?: ReactNode;
  actions?: ReactNode;
  compose?: boolean;
  titleAlways?: boolean;
  published?: boolean;
}

export function PageBar({ back, title, leading, actions, compose = true, titleAlways = false, published }: PageBarProps) {
  const frame = useFrame();
  const titleState = useTitleStateOfPage();
  const pub = usePublishedBar();
  const fromPage = published && pub ? pub : null;
  const backShown = back ?? fromPage?.back ?? null;
  const titleShownText = title ?? fromPage?.title ?? null;
  const actionsShown = actions ?? fromPage?.actions ?? null;
  const { layout } = frame;
  const compact = layout === 'compact';
  const hasLeading = leading !== undefined && leading !== null && leading !== false;
  const showTitle =
    titleShownText !== null && barTitleShown({ titleAlways, title: titleState, layout, hasLeading });
  const toggle = sidebarButton(layout, frame.canToggle, frame.navOpen);

  return (
    <header className="page-bar" data-layout={layout}>
      <div className="page-bar-lead">
        {toggle ? (
          <IconButton
            variant="ghost"
            className="bar-sidebar"
            label={toggle.label}
            aria-expanded={toggle.expanded}
            onClick={frame.toggleNav}
          >
            <PanelLeft size={16} aria-hidden="true" />
          </IconButton>
        ) : null}
        {hasLeading ? leading : null}
        {backShown ? (
          <Button variant="ghost" className="bar-back" aria-label={`Back to ${backShown.label}`} onClick={backShown.onClick}>
            <ChevronLeft size={compact ? 22 : 16} aria-hidden="true" />
            <span className="bar-back-label">{backShown.label}</span>
          </Button>
        ) : null}
        {showTitle && !compact && (backShown || hasLeading) ? (
          <ChevronRight className="bar-sep" size={14} aria-hidden="true" />
        ) : null}
        {showTitle ? (
          <span className="bar-title" data-shown="">
            {titleShownText}
          </span>
        ) : null}
      </div>
      <div className={cx('page-bar-actions')}>
        {actionsShown}
        {layout === 'medium' && !backShown && frame.search ? (
          <IconButton variant="ghost" className="bar-search" label="Search" onClick={frame.search}>
            <Search size={16} aria-hidden="true" />
          </IconButton>
        ) : null}
        {frame.needs}
        {compose && !compact ? frame.compose : null}
      </div>
    </header>
  );
}
