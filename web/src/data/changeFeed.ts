// One shared subscription to the server's change events: the first subscriber opens the event stream, every event
// calls all subscribers, and the stream closes when the last one leaves.
import { openEventStream } from '../api/events';

const subscribers = new Set<() => void>();
let close: (() => void) | null = null;

export function subscribeChanges(onChange: () => void): () => void {
  subscribers.add(onChange);
  if (!close) {
    close = openEventStream(() => {
      for (const fn of [...subscribers]) fn();
    });
  }
  return () => {
    if (!subscribers.delete(onChange)) return;
    if (subscribers.size === 0 && close) {
      const stop = close;
      close = null;
      stop();
    }
  };
}

/** Whether the shared stream is open (for tests and diagnostics). */
export function changeFeedOpen(): boolean {
  return close !== null;
}
