// A task that follows the next painted frame: a frame callback posts it as a timer, so that it runs once the frame is
// on the screen rather than before it is drawn.

/** Runs `task` in a task posted after the next frame; returns a function that cancels it. */
export function taskAfterFrame(task: () => void, win: Pick<Window, 'requestAnimationFrame' | 'cancelAnimationFrame' | 'setTimeout' | 'clearTimeout'> = globalThis as unknown as Window): () => void {
  let timer: number | undefined;
  const frame = win.requestAnimationFrame(() => {
    timer = win.setTimeout(task, 0);
  });
  return () => {
    win.cancelAnimationFrame(frame);
    win.clearTimeout(timer);
  };
}
