// The notes' first state, asked for by the page's inline script before the app's script has loaded (the request
// then runs while the script loads). The first load takes that answer once; any other read asks the server.
import { currentApiHost } from '../api/client';
import type { StateSnapshot } from '../store/types';

interface EarlyState {
  base: string;
  token: string;
  answer: Promise<Response>;
}

declare global {
  interface Window {
    __TOVRIN_FIRST_STATE__?: EarlyState;
  }
}

/**
 * The early answer, taken once: null when there is none, or when it was asked of another server than the one the
 * page talks to now. It fails when the answer did; the caller then asks again.
 */
export function takeFirstState(win: Window | undefined = typeof window === 'undefined' ? undefined : window): Promise<StateSnapshot> | null {
  const early = win?.__TOVRIN_FIRST_STATE__;
  if (!win || !early) return null;
  delete win.__TOVRIN_FIRST_STATE__;
  const host = currentApiHost();
  if (!host || host.base !== early.base || host.token !== early.token) return null;
  return early.answer.then((res) => {
    if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
    return res.json() as Promise<StateSnapshot>;
  });
}
