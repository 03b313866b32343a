// The running app's frame: the chrome around the page of the route (a note, the views page, settings, otherwise the
// notes page) with the save state and, on the desktop, the update item and prompts.
import { routeHash } from '../router/route';
import { useScrollRestoration } from '../router/scroll';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { NotePage, NotesList, ViewsList } from '../notes';
import { AppChrome } from '../chrome/AppChrome';
import { hostFlags } from '../boot/host';
import { SettingsScreen } from '../settings/SettingsScreen';
import { UpdatePrompts, UpdateStatusItem } from '../updates/UpdateViews';

export function Frame({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store);
  const offline = useStore((s) => s.offline, store);
  const saving = useStore((s) => s.saving, store);
  useScrollRestoration(store, routeHash(route));
  return (
    <>
      <AppChrome
        store={store}
        status={
          <>
            <span className="save-state" data-offline={offline ? 'yes' : 'no'} data-saving={saving ? 'yes' : 'no'}>
              {offline ? 'Offline' : saving ? 'Saving…' : 'Saved'}
            </span>
            {hostFlags.desktop ? <UpdateStatusItem /> : null}
          </>
        }
      >
        {route.name === 'block' ? (
          <NotePage store={store} id={route.id} />
        ) : route.name === 'views' ? (
          <ViewsList store={store} />
        ) : route.name === 'settings' ? (
          <SettingsScreen store={store} />
        ) : (
          <NotesList store={store} />
        )}
      </AppChrome>
      {hostFlags.desktop ? <UpdatePrompts /> : null}
    </>
  );
}
