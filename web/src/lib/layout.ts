// Layout queries and small platform helpers.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { layoutFor, layoutQueries, type Layout } from './layoutQueries';

export { layoutFor, layoutQueries, type Layout } from './layoutQueries';

// Making a media-query list costs far more than reading one, and the layout is read for every drawn line: each
// query's list is made once and read from then on (its `matches` follows the window live).
// (A window whose `matchMedia` was replaced, as tests do, starts over.)
let lists: { matchMedia: Window['matchMedia']; byQuery: Map<string, MediaQueryList> } | null = null;

function listOf(query: string): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  if (!lists || lists.matchMedia !== window.matchMedia) lists = { matchMedia: window.matchMedia, byQuery: new Map() };
  let list = lists.byQuery.get(query);
  if (!list) {
    list = window.matchMedia(query);
    lists.byQuery.set(query, list);
  }
  return list;
}

function matches(query: string): boolean {
  return listOf(query)?.matches ?? false;
}

export function currentLayout(): Layout {
  return layoutFor(matches(layoutQueries.phone), matches(layoutQueries.compact));
}

// Every subscriber listens to the same two lists (a list made at each subscription forced a style update each time).
function subscribe(onChange: () => void): () => void {
  const followed = [listOf(layoutQueries.phone), listOf(layoutQueries.compact)].filter((l) => l !== null);
  for (const l of followed) l.addEventListener('change', onChange);
  return () => followed.forEach((l) => l.removeEventListener('change', onChange));
}

/** The current layout; re-renders when the phone or compact query changes. */
export function useLayout(): Layout {
  return useSyncExternalStore(subscribe, currentLayout, () => 'wide' as Layout);
}

export function isApple(platform: string = navigatorText('platform'), userAgent: string = navigatorText('userAgent')) {
  return /Mac|iPhone|iPad/.test(platform) || /Mac|iPhone|iPad/.test(userAgent);
}

function navigatorText(key: 'platform' | 'userAgent'): string {
  return typeof navigator === 'undefined' ? '' : (navigator[key] ?? '');
}

/** How a shortcut reads: "⌘K" on Apple platforms, else "Ctrl K". */
export function shortcutText(key: string, apple: boolean = isApple()): string {
  return apple ? `⌘${key}` : `Ctrl ${key}`;
}

/** The word for this device in sentences. */
export function deviceWord(phone: boolean): string {
  return phone ? 'iPhone' : 'computer';
}

/** Re-renders every `interval` ms with the current time. */
export function useNow(interval = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), interval);
    return () => clearInterval(id);
  }, [interval]);
  return now;
}

/** Time left until a deadline, in the largest units that read well. */
export function timeLeft(deadline: number, now: number): string {
  const secs = Math.max(0, Math.round((deadline - now) / 1000));
  if (secs < 60) return `${secs} s left`;
  const mins = Math.ceil(secs / 60);
  if (mins < 60) return `${mins} min left`;
  const hours = Math.floor(mins / 60);
  if (hours < 48) return `${hours} h ${mins % 60} min left`;
  return `${Math.floor(hours / 24)} d ${hours % 24} h left`;
}
