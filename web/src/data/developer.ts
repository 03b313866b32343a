// The developer flag of this browser profile.
import { useSyncExternalStore } from 'react';
import { readKey, writeKey } from '../lib/storage';

export const DEVELOPER_KEY = 'tovrin.developer';

const listeners = new Set<() => void>();

/** On only when stored "on"; off when storage fails. */
export function developerMode(): boolean {
  return readKey(DEVELOPER_KEY) === 'on';
}

/** Stores the flag and tells every reader at once. */
export function setDeveloperMode(on: boolean): void {
  writeKey(DEVELOPER_KEY, on ? 'on' : 'off');
  for (const fn of [...listeners]) fn();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  const onStorage = (e: StorageEvent) => {
    if (e.key === DEVELOPER_KEY) listener();
  };
  if (typeof window !== 'undefined') window.addEventListener('storage', onStorage);
  return () => {
    listeners.delete(listener);
    if (typeof window !== 'undefined') window.removeEventListener('storage', onStorage);
  };
}

/** The flag; re-renders when it changes here or in another window of the app. */
export function useDeveloperMode(): boolean {
  return useSyncExternalStore(subscribe, developerMode, () => false);
}
