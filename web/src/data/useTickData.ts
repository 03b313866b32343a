// useTickData: shows one server answer that the history and facts views read. It fetches on mount (after `delay`),
// when its dependencies change and whenever AppStore's `historyTick` moves; it keeps the last answer through later
// failures and drops answers of runs that are no longer current.
import { useCallback, useEffect, useState, type DependencyList } from 'react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { useFetched } from './useData';

export interface TickData<T> {
  data: T | null;
  error: string | null;
  /** Fetches again now. */
  reload: () => void;
}

export function useTickData<T>(
  store: AppStore,
  fetcher: () => Promise<T>,
  deps: DependencyList,
  { delay = 0 }: { delay?: number } = {},
): TickData<T> {
  const tick = useStore((s) => s.historyTick, store);
  const [again, setAgain] = useState(0);
  const fetch = useCallback(fetcher, deps);
  const { data, error, setData, setError } = useFetched(fetch, `${tick}:${again}`, delay);

  // Another thing shown starts empty rather than showing the last thing's answer.
  useEffect(() => {
    setData(null);
    setError(null);
  }, [fetch, setData, setError]);

  const reload = useCallback(() => setAgain((n) => n + 1), []);
  return { data, error, reload };
}
