// A narrow subscription to the store: the component re-renders only when what it reads changes, so that one edit in
// a long note re-renders the lines it touched rather than every line.
import { useMemo, useRef, useSyncExternalStore } from 'react';
import type { AppStore } from '../store/appStore';
import { useStore, type Equal } from '../store/useStore';

export type { Equal } from '../store/useStore';

/** Equal when both are the same value, or arrays / plain objects whose members are the same values. */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!Object.is(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  for (const key of ka) {
    if (!Object.is((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

/** `useStore` with an equality that looks one level into arrays and plain objects by default. */
export function useSelect<T>(store: AppStore, select: (s: AppStore) => T, equal: Equal<T> = shallowEqual): T {
  return useStore(select, store, equal);
}

/**
 * A value derived from the whole store, computed at most once per render rather than at every notice of a change:
 * for reads that cost time in proportion to the note (a page's rows), of which one key press may cause several
 * changes. The result stays the same object while `equal` holds, so that what depends on it is left alone.
 */
export function useDerived<T>(store: AppStore, derive: (s: AppStore) => T, deps: readonly unknown[], equal: Equal<T> = shallowEqual): T {
  const version = useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  const last = useRef<T | null>(null);
  const value = useMemo(() => {
    const next = derive(store);
    return last.current !== null && equal(last.current, next) ? last.current : next;
  }, [store, version, ...deps]);
  last.current = value;
  return value;
}
