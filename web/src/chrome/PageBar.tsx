// The bar at the top of the main column: sidebar button, leading element, back button, title and actions.
import { ChevronLeft, ChevronRight, PanelLeft, Search } from 'lucide-react';
import type { ReactNode } from 'react';
import { IconButton, Button } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { usePublishedBar, type BarBack } from '../shared/ui/publishedBar';
import { useFrame } from './AppFrame';
import { barTitleShown, sidebarButton } from './frameLogic';
import { useTitleStateOfPage } from './titleState';

export { PublishedBarProvider, usePublishBar, usePublishedBar, type BarBack, type PublishedBar } from '../shared/ui/publishedBar';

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
