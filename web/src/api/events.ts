// Subscriptions to the notes server's server-sent events. Reconnection is the event source's own; what the
// server announced before the stream was open, or while it was down, is caught up by the caller when it opens.
import { apiUrl } from './client';

export type StreamEvent = 'derived' | 'status' | 'blocks';

export interface ServerNotice {
  text?: unknown;
  tone?: unknown;
}

type SourceFactory = (url: string) => EventSource;
let makeSource: SourceFactory = (url) => new EventSource(url);

/** Replaces how event sources are made; the page never calls it, tests do. */
export function setEventSourceFactory(factory: SourceFactory): void {
  makeSource = factory;
}

export function openEventStream(
  onEvent: (name: StreamEvent) => void,
  onNotice?: (notice: ServerNotice) => void,
  onOpen?: (again: boolean) => void,
  onDrop?: () => void,
): () => void {
  const source = makeSource(apiUrl('/api/events', true));
  // The connection failed or ended (the server went away): the event source tries again by itself.
  if (onDrop) source.addEventListener('error', () => onDrop());
  for (const name of ['derived', 'status', 'blocks'] as const) {
    source.addEventListener(name, () => onEvent(name));
  }
  if (onOpen) {
    let opened = false;
    source.addEventListener('open', () => {
      onOpen(opened);
      opened = true;
    });
  }
  if (onNotice) {
    source.addEventListener('notice', (e) => {
      let notice: unknown;
      try {
        notice = JSON.parse((e as MessageEvent).data);
      } catch {
        return;
      }
      if (notice && typeof notice === 'object') onNotice(notice as ServerNotice);
    });
  }
  return () => source.close();
}

export function openLocalModelsStream(onStatus: (status: unknown) => void): () => void {
  const source = makeSource(apiUrl('/api/events', true));
  source.addEventListener('localModels', (e) => {
    try {
      const data = JSON.parse((e as MessageEvent).data) as { status?: unknown } | null;
      onStatus(data?.status);
    } catch {
      // Unparsable data is dropped.
    }
  });
  return () => source.close();
}
