// The views: the registry filled with the system's own views and the built-in halves with views, their renderers,
// and the pages that show them. Loading this module installs them on the running store.
import { appStore, type AppStore } from '../store/appStore';
import { CARDS_HALF } from '../cards/half';
import { CALENDAR_VIEW, CONCEPTS_VIEW, TASKS_HALF } from './builtins';
import { registerSystemViews, specFor } from './registry';
import './TableView';
import './BoardView';
import './CalendarView';

registerSystemViews([CALENDAR_VIEW, CONCEPTS_VIEW], [TASKS_HALF, CARDS_HALF]);

/** Gives a store the lookups the views need: the view description of a lens and the built-in paragraph buttons. */
export function installViews(store: AppStore): void {
  store.specFor = (lens) => specFor(store, lens);
  store.builtInHalves = () => [TASKS_HALF];
}

installViews(appStore);

export { ViewPage } from './ViewPage';
export { GatherPage, GatheredPage } from './GatheredPage';
