// Scroll restoration after each change of the page's identity: the main scroller goes to the top, or, when the move
// restores scroll and a place was saved, back to that place once the content is tall enough.
import { useLayoutEffect } from 'react';
import type { Navigation } from './navigation';
import { routeHash, type Route } from './route';

const WATCH_LIMIT = 1500;
const STOP_EVENTS = ['wheel', 'touchstart', 'keydown', 'pointerdown', 'focusin'] as const;

/**
 * Sets the scroller to `top` as soon as its content is tall enough, watching its size and its first child's size.
 * Watching stops at the first wheel, touch, key, pointer-down or focus inside it, or after 1.5 s. Returns the stop.
 */
export function restoreScrollTop(scroller: HTMLElement, top: number, limit = WATCH_LIMIT): () => void {
  let stopped = false;
  let observer: ResizeObserver | null = null;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    clearTimeout(timer);
    observer?.disconnect();
    for (const name of STOP_EVENTS) scroller.removeEventListener(name, stop);
  };
  const check = () => {
    if (stopped) return;
    if (scroller.scrollHeight - scroller.clientHeight + 1 >= top) {
      scroller.scrollTop = top;
      stop();
    }
  };
  const timer = setTimeout(stop, limit);
  for (const name of STOP_EVENTS) scroller.addEventListener(name, stop, { passive: true });
  if (typeof ResizeObserver === 'function') {
    observer = new ResizeObserver(check);
    observer.observe(scroller);
    if (scroller.firstElementChild) observer.observe(scroller.firstElementChild);
  }
  check();
  return stop;
}

/** What the restoration reads of the store: the route, the line about to be shown, and where pages were left. */
export interface ScrollSource {
  route: Route;
  flashId: string | null;
  focusRequest: unknown;
  nav: Pick<Navigation, 'restoreScroll' | 'positions' | 'position'>;
}

/** Runs the restoration whenever `identity` (the page's identity) changes, before paint. */
export function useScrollRestoration(store: ScrollSource, identity: string): void {
  useLayoutEffect(() => {
    const scroller = document.querySelector('.main > .scroll');
    if (!(scroller instanceof HTMLElement)) return;
    if (store.route.name === 'block' && (store.flashId !== null || store.focusRequest !== null)) return;
    scroller.scrollTop = 0;
    const hash = routeHash(store.route);
    if (!store.nav.restoreScroll || !store.nav.positions.has(hash)) return;
    return restoreScrollTop(scroller, store.nav.position(hash));
  }, [store, identity]);
}
