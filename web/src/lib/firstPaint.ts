// Work the first screen does not show (polling, the chrome's own requests, their formatters) waits until that screen
// is painted. The page's start holds it (`holdUntilFirstPaint`) and says when the first screen is painted
// (`firstPaintDone`); without a hold, and from then on, the work runs at once.

let held = false;
const waiting = new Set<{ run: () => void }>();

export function holdUntilFirstPaint(): void {
  held = true;
}

/** The first screen is painted: the held work runs, in the order it was asked for. */
export function firstPaintDone(): void {
  held = false;
  const due = [...waiting];
  waiting.clear();
  for (const job of due) job.run();
}

/** Runs `run` once the first screen is painted (at once when it is, or when nothing holds it); returns its cancel. */
export function afterFirstPaint(run: () => void): () => void {
  if (!held) {
    run();
    return () => {};
  }
  const job = { run };
  waiting.add(job);
  return () => void waiting.delete(job);
}
