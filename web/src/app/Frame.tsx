// The running app's frame: the chrome around the page of the route (a note, the views page, history, a thing's page,
// settings, the plugins pages, the developer tools, search, the inbox, otherwise the notes page) with the details
// pane, the save status, the coach marks, the command palette and, on the desktop, the update item and prompts.
import { useEffect } from 'react';
import { useAfterFirstFrame } from './afterFirstFrame';
import { routeHash } from '../router/route';
import { useScrollRestoration } from '../router/scroll';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { NotePage } from '../notes/NotePage';
import { NotesList } from '../notes/NotesList';
import { AppChrome } from './AppChrome';
import { hostFlags } from '../host/host';
import { Palette, SearchPageFrame } from '../search';
import '../links';
import '../attachments';
import '../facts';
import { SaveStatus, TrayGroup } from '../actions';
import { paneRoute } from '../details/paneRoute';
import { CoachSlot, startCoachMarks } from '../coach';
import './views';
import { useDeviceSetup } from '../account/deviceSetupStore';
import { SpaceSwitcher } from '../spaces/SpaceSwitcher';
import { StatusBar } from '../spaces/StatusBar';
import { useJourney } from '../spaces/journey';
import {
  DetailsPane, EntityPage, FlowHost, GatherPage, HistoryPage, InboxPage, NeedsYouPanel, PageSearch, PaletteSearch,
  PluginsArea, SettingsScreen, SpaceSetupHost, SystemPage, UpdatePrompts, UpdateStatusItem, ViewPage, ViewsList,
} from '../boot/lazyParts';

// The toolbar shows a separator after the buttons only when there are any.
const editActions = (store: AppStore) => (id: string) =>
  store.offeredActions(id).length > 0 ? <TrayGroup store={store} blockId={id} place="bar" /> : null;

export function Frame({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store);
  const withPane = useStore((s) => paneRoute(s), store);
  useScrollRestoration(store, routeHash(route));
  useEffect(() => startCoachMarks(store, document), [store]);
  // The flows, prompts and the "Needs you" panel are mounted once the first load has answered (or failed), so that
  // their scripts and requests do not hold up the first screen.
  // The chrome around the page (sidebar, page bar, status row, overlays) is drawn once the page's first lines are
  // painted; until then its boxes stand empty, where the painted first screen had them.
  const chrome = useAfterFirstFrame();
  const settled = useStore((s) => s.loaded || s.offline, store) && chrome;
  const flow = useDeviceSetup().flow;
  const journey = useJourney();
  return (
    <>
      <AppChrome
        store={store}
        chrome={chrome}
        detail={withPane ? <DetailsPane store={store} /> : undefined}
        navCoach={<CoachSlot name="nav" />}
        tabsCoach={<CoachSlot name="tabs" />}
        editActions={editActions(store)}
        status={<StatusBar store={store} save={<SaveStatus store={store} />} update={hostFlags.desktop ? <UpdateStatusItem /> : null} />}
        spaceMenu={(pill) => <SpaceSwitcher store={store} pill={pill} />}
        needs={settled ? <NeedsYouPanel store={store} /> : null}
        inert={flow !== null || (journey !== null && journey.phase !== 'paused')}
      >
        {route.name === 'block' ? (
          <NotePage store={store} id={route.id} />
        ) : route.name === 'views' ? (
          <ViewsList store={store} />
        ) : route.name === 'settings' ? (
          <SettingsScreen store={store} />
        ) : route.name === 'history' ? (
          <HistoryPage store={store} />
        ) : route.name === 'inbox' ? (
          <InboxPage store={store} />
        ) : route.name === 'entity' ? (
          <EntityPage key={route.id} store={store} id={route.id} />
        ) : route.name === 'plugins' ? (
          <PluginsArea store={store} />
        ) : route.name === 'system' ? (
          <SystemPage store={store} />
        ) : route.name === 'lens' || route.name === 'view' || route.name === 'compose' ? (
          <ViewPage store={store} />
        ) : route.name === 'gather' ? (
          <GatherPage store={store} />
        ) : route.name === 'search' ? (
          <SearchPageFrame q={route.q}>{(draft) => <PageSearch store={store} q={route.q} draft={draft} />}</SearchPageFrame>
        ) : (
          <NotesList store={store} />
        )}
      </AppChrome>
      <Palette store={store}>{(draft) => <PaletteSearch store={store} draft={draft} />}</Palette>
      {settled && hostFlags.desktop ? <UpdatePrompts /> : null}
      {settled ? <FlowHost /> : null}
      {settled ? <SpaceSetupHost /> : null}
    </>
  );
}
