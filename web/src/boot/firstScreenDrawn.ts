// Whether the app's start (src/main.tsx) waits, and for how long: only on a note's page whose first screen is painted
// from the early answer. When the answer has been painted, the start waits until that screen has been drawn. When the
// app's script runs before the answer is in, it waits a little for the answer to be painted: the app's start (the
// routing, the store's set-up, the first render) would otherwise run first, and the answer, coming in meanwhile, would
// wait behind it. The wait is short (about what the painter's own set-up took before it was done ahead of the answer),
// so that the app's own first line does not come later when the answer is slow. On any other page, with nothing to
// paint, or in the compact layout, the app starts as soon as its script has loaded.

/** The longest the app waits for the painted screen's frame: a page that is not shown draws no frames. */
export const FIRST_SCREEN_WAIT_MS = 250;

/** The longest the app waits for the answer to be painted when its script runs before the answer is in. */
export const ANSWER_WAIT_MS = 20;

/**
 * The longest the app's start, its script loaded, waits for the worker that sets up the locale's date data (see
 * firstScreen.ts): its first render spells dates, and a formatter built before that data is in sets it up again on
 * the page's thread.
 */
export const DATES_WAIT_MS = 150;

const bounded = <T>(win: Window, p: Promise<T>, ms: number) =>
  Promise.race([p, new Promise<void>((resolve) => win.setTimeout(resolve, ms))]);

/** Resolves when the app may start (see above); null when it starts at once. */
export function firstScreenDrawn(win: Window): Promise<void> | null {
  const early = win.__TOVRIN_FIRST_STATE__;
  if (!early) return null;
  const drawn = async () => {
    if (early.painted) await bounded(win, early.painted, FIRST_SCREEN_WAIT_MS);
  };
  if (early.painted) return drawn();
  if (!early.painting) return null;
  return bounded(win, early.painting, ANSWER_WAIT_MS).then(drawn);
}

/** Resolves when the locale's date data is set up, or after `DATES_WAIT_MS`; at once where nothing sets it up. */
export function datesSetUp(win: Window): Promise<void> {
  const dates = win.__TOVRIN_FIRST_STATE__?.dates;
  return dates ? bounded(win, dates, DATES_WAIT_MS) : Promise.resolve();
}
