// The page's one registry of UI halves: the built-in halves and the local halves collected from the repository's
// plugins folder when the page is built (the default export of each plugin folder's `ui` module).
import { BUILT_IN_HALVES } from '../files/viewers';
import { LIBRARY_HALF, RESEARCH_HALF, TASKS_HALF } from '../views/builtins';
import { CARDS_HALF } from '../cards/half';
import { buildUiHalfRegistry, type UiHalfRecord } from './registry';
import './uiHalves.css';

const LOCAL_HALVES: Record<string, unknown> = import.meta.glob('../../../plugins/*/ui.{ts,tsx,js,jsx}', { eager: true });

export const UI_HALVES: readonly UiHalfRecord[] = buildUiHalfRegistry(
  [...BUILT_IN_HALVES, TASKS_HALF, LIBRARY_HALF, RESEARCH_HALF, CARDS_HALF],
  LOCAL_HALVES,
);

export { buildUiHalfRegistry, folderOf, BUILT_IN_ORDER, type UiHalf, type UiHalfRecord } from './registry';
