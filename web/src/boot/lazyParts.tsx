// The parts of the app that the first screen (a note or the notes list in the chrome) does not draw: every other page,
// the overlays that open on request, and the flows. Each is its own script, loaded the first time it is drawn; once
// the first screen has its notes, all of them are fetched in the background, so that opening one later does not wait.
import { Suspense, use, type ComponentType } from 'react';

type Loader<P> = () => Promise<ComponentType<P>>;

const loaders: (() => Promise<unknown>)[] = [];

/**
 * A component loaded on first use, drawn as nothing until its script has arrived. Once the script is in, the part
 * draws at once, in the same render that asks for it (a key that opens a page can focus what it drew).
 */
function part<P extends object>(load: Loader<P>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let started: Promise<ComponentType<P>> | null = null;
  const fetchOnce = () =>
    (started ??= load().then(
      (component) => (loaded = component),
      (e: unknown) => {
        started = null;
        throw e;
      },
    ));
  loaders.push(fetchOnce);
  function Loaded(props: P) {
    const Component = loaded ?? use(fetchOnce());
    return <Component {...props} />;
  }
  return function LazyPart(props: P) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}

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
export const NeedsYouPanel = part(() => import('../needs/NeedsYou').then((m) => m.NeedsYouPanel));

/** Fetches every part's script, one after the other, without drawing any. */
export async function prefetchLazyParts(): Promise<void> {
  for (const load of loaders) {
    try {
      await load();
    } catch {
      // A part whose script failed to arrive is asked for again when it is drawn.
    }
  }
}
