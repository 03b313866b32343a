// Whether the app's start (src/main.tsx) waits: only while the note's first screen, painted from the early answer, has
// not been drawn yet. It never waits for the answer itself: on a page that is not a note's, with nothing painted, or
// when the answer fails or is slow, the app starts as soon as its script has loaded.

/** The longest the app waits for the painted screen's frame: a page that is not shown draws no frames. */
export const FIRST_SCREEN_WAIT_MS = 250;

/** Resolves once the painted first screen has been drawn (or after FIRST_SCREEN_WAIT_MS); null when nothing waits. */
export function firstScreenDrawn(win: Window): Promise<void> | null {
  const drawn = win.__TOVRIN_FIRST_STATE__?.painted;
  if (!drawn) return null;
  return Promise.race([drawn, new Promise<void>((resolve) => win.setTimeout(resolve, FIRST_SCREEN_WAIT_MS))]);
}
