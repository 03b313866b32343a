// The notes' first state, asked for by the page's inline script before the app's script has loaded: the request runs,
// and its answer is read, while the script loads (left unread until the script had run, the answer of a space of
// 50,000 blocks took about 100 ms longer to arrive). The first load takes that state once; any other read asks the
// server.
import { currentApiHost } from './client';
import type { StateSnapshot } from './types';
import type { DatePattern } from '../lib/datePatterns';

interface EarlyState {
  base: string;
  token: string;
  /** The answer read as JSON; it fails when the request did or the answer was not a success. */
  state: Promise<unknown>;
  /** Set when the note's first screen has been painted from that answer: resolves once that screen has been drawn. */
  painted?: Promise<void>;
  /**
   * Set on a note's page whose first screen may be painted from that answer: resolves true once it has been painted
   * (`painted` is set then), false when nothing was painted (the answer failed, or there was nothing to draw).
   */
  painting?: Promise<boolean>;
  /**
   * Set where the first screen's script has read the stored record of the locale's dates (see lib/datePatterns.ts):
   * what it read, null for no record to use. The app takes it rather than reading it again.
   */
  datePatterns?: Record<string, DatePattern> | null;
  /**
   * Set where the first screen's script has a worker set up the locale's data for the date formats: resolves when it
   * is done, after which a formatter is quick to build.
   */
  dates?: Promise<void>;
}

declare global {
  interface Window {
    __TOVRIN_FIRST_STATE__?: EarlyState;
    /** Set by the page's head where no first screen is painted: the app's script runs with the page and starts at once. */
    __TOVRIN_APP_AT_ONCE__?: boolean;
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
  return early.state as Promise<StateSnapshot>;
}
