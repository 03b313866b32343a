// The minimal frame that shows the notes: the notes list, a note page with its paragraphs, save state and toasts.
// The chrome and the outline editor replace it.
import { routeHash } from '../router/route';
import { useScrollRestoration } from '../router/scroll';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { NotePage, NotesList } from '../notes';
import { AppChrome } from '../chrome/AppChrome';

export function Frame({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store);
  const offline = useStore((s) => s.offline, store);
  const saving = useStore((s) => s.saving, store);
  useScrollRestoration(store, routeHash(route));
  return (
    <AppChrome
      store={store}
      status={
        <span className="save-state" data-offline={offline ? 'yes' : 'no'} data-saving={saving ? 'yes' : 'no'}>
          {offline ? 'Offline' : saving ? 'Saving…' : 'Saved'}
        </span>
      }
    >
      {route.name === 'block' ? <NotePage store={store} id={route.id} /> : <NotesList store={store} />}
    </AppChrome>
  );
}
