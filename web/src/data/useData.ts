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

/**
 * The answer of `fetch`, run again whenever it or `trigger` changes (`delay` ms later when given). The last answer
 * stays through later failures; answers of runs that are no longer current are dropped.
 */
export function useFetched<T>(fetch: () => Promise<T>, trigger: unknown, delay = 0) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const runs = useRef(0);

  useEffect(() => {
    const run = ++runs.current;
    let live = true;
    const go = () =>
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
    const timer = delay > 0 ? setTimeout(go, delay) : null;
    if (timer === null) void go();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [fetch, trigger, delay]);

  return { data, error, setData, setError };
}

export function useData<T>(fetcher: () => Promise<T>, deps: DependencyList = []): DataResult<T> {
  const [tick, setTick] = useState(0);
  // The fetcher stays the same function until the dependency list changes.
  const fetch = useCallback(fetcher, deps);
  const { data, error, setData } = useFetched(fetch, tick);

  useEffect(() => subscribeChanges(() => setTick((t) => t + 1)), []);

  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, error, reload, set: setData };
}
