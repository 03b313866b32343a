// The parts of the app that the first screen (a note or the notes list in the chrome) does not draw: every other page,
// the overlays that open on request, and the flows. Each is its own script, loaded the first time it is drawn; once
// the first screen has its notes, all of them are fetched in the background, so that opening one later does not wait.
import { Component, Suspense, use, type ComponentType, type ReactNode } from 'react';
import { Button } from '../shared/ui/controls';
import { PageSearchShell, PaletteSearchShell, type SearchDraft } from '../search';
import type { AppStore } from '../store/appStore';

type Loader<P> = () => Promise<ComponentType<P>>;

const loaders: (() => Promise<void>)[] = [];

/** A part whose script did not arrive says so where it would be, and can be asked for again. */
class PartBoundary extends Component<{ children: ReactNode; onRetry: () => void }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="lazy-part-failed" role="alert">
        This part of Tovrin couldn't load.{' '}
        <Button
          variant="ghost"
          onClick={() => {
            this.props.onRetry();
            this.setState({ failed: false });
          }}
        >
          Try again
        </Button>
      </div>
    );
  }
}

/**
 * A component loaded on first use, drawn as nothing (or as `Waiting`, given the same props) until its script has
 * arrived. Once the script is in, the part draws at once, in the same render that asks for it (a key that opens a page
 * can focus what it drew).
 */
export function lazyPart<P extends object>(
  load: Loader<P>,
  Waiting?: ComponentType<P>,
): ComponentType<P> & { preload: () => Promise<void> } {
  let loaded: ComponentType<P> | null = null;
  // The load in progress or done; a failed one stays until the person asks again, so that a render does not ask anew.
  let started: Promise<ComponentType<P>> | null = null;
  let failed = false;
  const fetchOnce = () => {
    if (!started) {
      failed = false;
      started = load().then((component) => (loaded = component));
      started.catch(() => {
        failed = true;
      });
    }
    return started;
  };
  const retry = () => {
    if (failed) started = null;
  };
  const preload = () => fetchOnce().then(
    () => undefined,
    () => undefined,
  );
  loaders.push(preload);
  function Loaded(props: P) {
    const Part = loaded ?? use(fetchOnce());
    return <Part {...props} />;
  }
  function LazyPart(props: P) {
    return (
      <PartBoundary onRetry={retry}>
        <Suspense fallback={Waiting ? <Waiting {...props} /> : null}>
          <Loaded {...props} />
        </Suspense>
      </PartBoundary>
    );
  }
  return Object.assign(LazyPart, { preload });
}

const part = lazyPart;

export const SettingsScreen = part(() => import('../settings/SettingsScreen').then((m) => m.SettingsScreen));
export const HistoryPage = part(() => import('../history/HistoryPage').then((m) => m.HistoryPage));
export const InboxPage = part(() => import('../inbox/InboxPage').then((m) => m.InboxPage));
export const EntityPage = part(() => import('../details/EntityPage').then((m) => m.EntityPage));
export const PluginsArea = part(() => import('../plugins/PluginsPage').then((m) => m.PluginsArea));
export const SystemPage = part(() => import('../system/SystemPage').then((m) => m.SystemPage));
export const ViewPage = part(() => import('../views/ViewPage').then((m) => m.ViewPage));
export const GatherPage = part(() => import('../views/GatheredPage').then((m) => m.GatherPage));
export const ViewsList = part(() => import('../notes/ViewsList').then((m) => m.ViewsList));
export const DetailsPane = part(() => import('../details/DetailsPane').then((m) => m.DetailsPane));
export const FlowHost = part(() => import('../account/DeviceSetupFlow').then((m) => m.FlowHost));
export const SpaceSetupHost = part(() => import('../spaces/SpaceSetupFlow').then((m) => m.SpaceSetupHost));
export const SettingsNav = part(() => import('../settings/SettingsNav').then((m) => m.SettingsNav));
export const PaletteSearch = part<{ store: AppStore; draft: SearchDraft }>(
  () => import('../search/Search').then((m) => m.PaletteSearch),
  PaletteSearchShell,
);
export const PageSearch = part<{ store: AppStore; q: string; draft: SearchDraft }>(
  () => import('../search/Search').then((m) => m.PageSearch),
  PageSearchShell,
);
export const UpdatePrompts = part(() => import('../updates/UpdateViews').then((m) => m.UpdatePrompts));
export const UpdateStatusItem = part(() => import('../updates/UpdateViews').then((m) => m.UpdateStatusItem));
export const NeedsYouPanel = part(() => import('../needs/NeedsYou').then((m) => m.NeedsYouPanel));

/** Fetches every part's script, one after the other, without drawing any (a failure shows when the part is drawn). */
export async function prefetchLazyParts(): Promise<void> {
  for (const load of loaders) await load();
}
