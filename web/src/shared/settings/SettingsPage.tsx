// A settings page: publishes its title, back and actions to the page bar, shows the banner slot, its header, tabs
// and content. Surrounding pages may override a nested page's title, tabs and back.
import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { usePublishBar, type PublishedBar } from '../ui/publishedBar';
import { appStore } from '../../store/appStore';
import { useStore } from '../../store/useStore';
import { cx } from '../ui/classes';
import { SegmentedControl } from '../ui/controls';
import { useLayout } from '../../lib/layout';
import { backHash, backRoute, resolveBack, type BackTarget, type SettingsPath } from './places';

export interface SettingsTab {
  id: string;
  label: string;
  path: SettingsPath;
}

export interface SettingsTabsProps {
  label: string;
  value: string;
  tabs: readonly SettingsTab[];
}

export interface PageOverride {
  title?: ReactNode;
  tabs?: SettingsTabsProps | null;
  back?: BackTarget | null;
}

const PageOverrideContext = createContext<PageOverride | null>(null);
const BannerContext = createContext<ReactNode>(null);
const PageTitleContext = createContext<string | null>(null);

/** The title of the settings page around the caller, when it is text. */
export function useSettingsPageTitle(): string | null {
  return useContext(PageTitleContext);
}

/** Overrides the title, tabs and back of the settings pages inside it. */
export function PageOverrideProvider({ value, children }: { value: PageOverride; children?: ReactNode }) {
  return <PageOverrideContext.Provider value={value}>{children}</PageOverrideContext.Provider>;
}

/** Content shown at the top of every settings page inside it. */
export function BannerSlot({ banner, children }: { banner: ReactNode; children?: ReactNode }) {
  return <BannerContext.Provider value={banner}>{children}</BannerContext.Provider>;
}

/** A segmented control whose change goes to the tab's settings place with the tab transition. */
export function SettingsTabs({ label, value, tabs }: SettingsTabsProps) {
  return (
    <SegmentedControl
      className="st-tabs"
      label={label}
      value={value}
      options={tabs.map((t) => ({ id: t.id, label: t.label }))}
      onChange={(id) => {
        const tab = tabs.find((t) => t.id === id);
        if (tab) goSettings(tab.path, 'tab');
      }}
    />
  );
}

/** Goes to a settings place. */
export function goSettings(path: SettingsPath, kind: 'tab' | null = null): void {
  appStore.go({ name: 'settings', path: [...path] }, false, kind);
}

export interface SettingsPageProps {
  title: ReactNode;
  chip?: ReactNode;
  icon?: ReactNode;
  action?: ReactNode;
  back?: BackTarget | null;
  tabs?: SettingsTabsProps | null;
  actions?: ReactNode;
  largeOnCompact?: boolean;
  header?: ReactNode;
  wide?: boolean;
  className?: string;
  children?: ReactNode;
}

export function SettingsPage(props: SettingsPageProps) {
  const override = useContext(PageOverrideContext);
  const banner = useContext(BannerContext);
  const layout = useLayout();
  const route = useStore((s) => s.route, appStore);
  const title = override?.title !== undefined ? override.title : props.title;
  const tabs = override?.tabs !== undefined ? override.tabs : props.tabs;
  const given = override?.back !== undefined ? override.back : props.back;
  const path = route.name === 'settings' ? route.path : [];
  const back = resolveBack(given, layout, path);
  const compact = layout === 'compact';
  const { chip, icon, action, actions, largeOnCompact, header, wide, className, children } = props;

  const backKey = back ? `${back.label}\n${backHash(back)}` : '';
  const bar = useMemo<PublishedBar>(
    () => ({
      title,
      back: back ? { label: back.label, onClick: () => appStore.go(backRoute(back)) } : null,
      actions,
    }),
    // The back target is compared by its label and place, so that an equal target does not publish again.
    [title, backKey, actions],
  );
  usePublishBar(bar);

  let head: ReactNode = null;
  if (header !== undefined) head = header;
  else if (!compact || largeOnCompact) {
    head = (
      <header className="st-head">
        {icon}
        <h1 className="st-title" data-page-title="">
          {title}
        </h1>
        {chip}
        {action != null ? <div className="st-head-action">{action}</div> : null}
      </header>
    );
  } else if (chip != null || action != null) {
    head = (
      <header className="st-head compact">
        {chip}
        {action != null ? <div className="st-head-action">{action}</div> : null}
      </header>
    );
  }

  return (
    <PageTitleContext.Provider value={typeof title === 'string' ? title : null}>
      <div className={cx('page page-reading st-page', wide && 'st-page-wide', className)}>
        {banner}
        {head}
        {tabs ? <SettingsTabs {...tabs} /> : null}
        {children}
      </div>
    </PageTitleContext.Provider>
  );
}
