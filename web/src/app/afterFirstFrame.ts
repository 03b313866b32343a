import { startTransition, useEffect, useState } from 'react';
import { taskAfterFrame } from '../lib/afterFrame';

/** The longest the wait is for the page's first frame: a page that is not shown draws no frames. */
export const FIRST_FRAME_WAIT_MS = 100;

/**
 * False until the frame that first shows what the component mounted with has been painted (or `FIRST_FRAME_WAIT_MS`
 * has passed without one), then true, rendered as a transition: in slices that give way to the person's keys. What a
 * component holds back with it is drawn after the rest of its first render is on the screen.
 */
export function useAfterFirstFrame(): boolean {
  const [after, setAfter] = useState(false);
  useEffect(() => {
    let done = false;
    const show = () => {
      if (done) return;
      done = true;
      startTransition(() => setAfter(true));
    };
    const timer = setTimeout(show, FIRST_FRAME_WAIT_MS);
    const cancel = taskAfterFrame(show);
    return () => {
      done = true;
      clearTimeout(timer);
      cancel();
    };
  }, []);
  return after;
}
