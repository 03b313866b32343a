// The views: the registry filled with the system's own views and the built-in halves with views. Loading this
// module installs them on the running store; the renderers of the view types come with the view page.
import { appStore, type AppStore } from '../store/appStore';
import { UI_HALVES } from '../uiHalves';
import { CALENDAR_VIEW, CONCEPTS_VIEW } from './builtins';
import { registerSystemViews, specFor, type ViewHalf } from './registry';

// The views of every UI half, in the registry's order, after the system's own.
const withViews: ViewHalf[] = UI_HALVES.filter((r) => (r.plugin.views ?? []).length > 0).map(({ plugin }) => ({ ...plugin, views: plugin.views ?? [] }));
registerSystemViews([CALENDAR_VIEW, CONCEPTS_VIEW], withViews);
const withActions = UI_HALVES.filter((r) => (r.plugin.blockActions ?? []).length > 0).map((r) => r.plugin);

/** Gives a store the lookups the views need: the view description of a lens and the halves' paragraph buttons. */
export function installViews(store: AppStore): void {
  store.specFor = (lens) => specFor(store, lens);
  store.builtInHalves = () => withActions;
}

installViews(appStore);
