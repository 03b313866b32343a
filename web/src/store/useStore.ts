import { useSyncExternalStore } from 'react';
import { appStore, type AppStore } from './appStore';

/** Re-renders the component whenever the store changes and returns what the selector reads from it. */
export function useStore<T>(selector: (store: AppStore) => T, store: AppStore = appStore): T {
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  return selector(store);
}
