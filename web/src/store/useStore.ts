import { useCallback, useRef, useSyncExternalStore } from 'react';
import { appStore, type AppStore } from './appStore';

export type Equal<T> = (a: T, b: T) => boolean;

/**
 * Returns what the selector reads from the store, and re-renders the component when that changes (by `equal`,
 * `Object.is` unless told), not at every change of the store: a save and its answers change the store several times,
 * and most of the page draws none of what they change. The selector must return what the component draws from: the
 * blocks map is changed in place, so a component that follows the blocks reads `blocks.writes` or the tree's stamp.
 */
export function useStore<T>(selector: (store: AppStore) => T, store: AppStore = appStore, equal: Equal<T> = Object.is): T {
  const cache = useRef<{ version: number; value: T } | null>(null);
  const selectRef = useRef(selector);
  selectRef.current = selector;
  const snapshot = useCallback(() => {
    const last = cache.current;
    const version = store.getVersion();
    if (last && last.version === version) return last.value;
    const value = selectRef.current(store);
    if (last && equal(last.value, value)) {
      last.version = version;
      return last.value;
    }
    cache.current = { version, value };
    return value;
  }, [store, equal]);
  const value = useSyncExternalStore(store.subscribe, snapshot, snapshot);
  // A new selector (other props) must be read now, not at the next change of the store.
  const fresh = selector(store);
  if (!equal(fresh, value)) {
    cache.current = { version: store.getVersion(), value: fresh };
    return fresh;
  }
  return value;
}
