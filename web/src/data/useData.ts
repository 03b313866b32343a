// useData: shows one server answer. It fetches on mount, when its dependencies change and on every server change
// event; it keeps the last answer through later failures and drops answers of runs that are no longer current.
import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { subscribeChanges } from './changeFeed';

export interface DataResult<T> {
  data: T | null;
  error: string | null;
  reload: () => void;
  set: (data: T | null) => void;
}

export function useData<T>(fetcher: () => Promise<T>, deps: DependencyList = []): DataResult<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  // The fetcher stays the same function until the dependency list changes.
  const fetch = useCallback(fetcher, deps);
  const runs = useRef(0);

  useEffect(() => {
    const run = ++runs.current;
    let live = true;
    fetch().then(
      (value) => {
        if (!live || run !== runs.current) return;
        setData(value);
        setError(null);
      },
      (e: unknown) => {
        if (!live || run !== runs.current) return;
        setError(e instanceof Error ? e.message : String(e));
      },
    );
    return () => {
      live = false;
    };
  }, [fetch, tick]);

  useEffect(() => subscribeChanges(() => setTick((t) => t + 1)), []);

  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, error, reload, set: setData };
}
