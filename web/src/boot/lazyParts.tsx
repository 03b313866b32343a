// The parts of the app that the first screen (a note or the notes list in the chrome) does not draw: every other page,
// the overlays that open on request, and the flows. Each is its own script, loaded the first time it is drawn; once
// the first screen has its notes, all of them are fetched in the background, so that opening one later does not wait.
import { lazyPart } from '../shared/ui/lazyPart';
import { PageSearchShell, PaletteSearchShell, type SearchDraft } from '../search';
import type { AppStore } from '../store/appStore';

export const SettingsScreen = lazyPart(() => import('../settings/SettingsScreen').then((m) => m.SettingsScreen));
export const HistoryPage = lazyPart(() => import('../history/HistoryPage').then((m) => m.HistoryPage));
export const InboxPage = lazyPart(() => import('../inbox/InboxPage').then((m) => m.InboxPage));
export const EntityPage = lazyPart(() => import('../details/EntityPage').then((m) => m.EntityPage));
export const PluginsArea = lazyPart(() => import('../plugins/PluginsPage').then((m) => m.PluginsArea));
export const SystemPage = lazyPart(() => import('../system/SystemPage').then((m) => m.SystemPage));
export const ViewPage = lazyPart(() => import('../views/ViewPage').then((m) => m.ViewPage));
export const GatherPage = lazyPart(() => import('../views/GatheredPage').then((m) => m.GatherPage));
export const ViewsList = lazyPart(() => import('../notes/ViewsList').then((m) => m.ViewsList));
export const DetailsPane = lazyPart(() => import('../details/DetailsPane').then((m) => m.DetailsPane));
export const FlowHost = lazyPart(() => import('../account/DeviceSetupFlow').then((m) => m.FlowHost));
export const SpaceSetupHost = lazyPart(() => import('../spaces/SpaceSetupFlow').then((m) => m.SpaceSetupHost));
export const SettingsNav = lazyPart(() => import('../settings/SettingsNav').then((m) => m.SettingsNav));
export const PaletteSearch = lazyPart<{ store: AppStore; draft: SearchDraft }>(
  () => import('../search/Search').then((m) => m.PaletteSearch),
  PaletteSearchShell,
);
export const PageSearch = lazyPart<{ store: AppStore; q: string; draft: SearchDraft }>(
  () => import('../search/Search').then((m) => m.PageSearch),
  PageSearchShell,
);
export const UpdatePrompts = lazyPart(() => import('../updates/UpdateViews').then((m) => m.UpdatePrompts));
export const UpdateStatusItem = lazyPart(() => import('../updates/UpdateViews').then((m) => m.UpdateStatusItem));
export const NeedsYouPanel = lazyPart(() => import('../needs/NeedsYou').then((m) => m.NeedsYouPanel));
