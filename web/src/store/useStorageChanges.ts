// Following local storage that another window of the app changes: the browser tells of it with a "storage" event.
import { useEffect, useState } from 'react';

/**
 * A number that moves on whenever another window changes local storage under `key` (under any key when none is
 * given, or when storage is cleared), so that what is read from storage is read again only then.
 */
export function useStorageChanges(key: string | null = null): number {
  const [changes, setChanges] = useState(0);
  useEffect(() => {
    const changed = (e: StorageEvent) => {
      if (key === null || e.key === null || e.key === key) setChanges((n) => n + 1);
    };
    window.addEventListener('storage', changed);
    return () => window.removeEventListener('storage', changed);
  }, [key]);
  return changes;
}
