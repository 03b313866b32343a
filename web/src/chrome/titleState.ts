// Tracks whether the page's own title is on screen, so that the page bar can show it once it scrolls away.
import { createContext, useContext, useEffect, useState } from 'react';
import type { TitleState } from './frameLogic';

const TITLE_SELECTOR = '[data-page-title], .page-motion h1';

/**
 * Whether the page's own title is on screen ("visible"), scrolled under the bar ("under"), or missing ("none").
 * Watches the first title element of the main scroller, re-found whenever the content changes.
 */
export function useTitleState(scroller: HTMLElement | null): TitleState {
  const [state, setState] = useState<TitleState>('none');
  useEffect(() => {
    if (!scroller) return;
    let watched: Element | null = null;
    let observer: IntersectionObserver | null = null;
    const watch = () => {
      const title = scroller.querySelector(TITLE_SELECTOR);
      if (title === watched) return;
      observer?.disconnect();
      watched = title;
      if (!title) {
        setState('none');
        return;
      }
      if (typeof IntersectionObserver !== 'function') {
        setState('visible');
        return;
      }
      observer = new IntersectionObserver(
        (entries) => {
          const last = entries[entries.length - 1];
          if (last) setState(last.isIntersecting ? 'visible' : 'under');
        },
        { root: scroller },
      );
      observer.observe(title);
    };
    watch();
    const mutations = typeof MutationObserver === 'function' ? new MutationObserver(watch) : null;
    mutations?.observe(scroller, { childList: true, subtree: true });
    return () => {
      mutations?.disconnect();
      observer?.disconnect();
    };
  }, [scroller]);
  return state;
}

const TitleContext = createContext<TitleState>('none');
export const TitleStateProvider = TitleContext.Provider;

/** The title state of the page in the frame's main column. */
export function useTitleStateOfPage(): TitleState {
  return useContext(TitleContext);
}

