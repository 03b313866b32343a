// The seam between the space status and the account store: the account store registers itself here when it loads,
// so that the space status can start it and read the live device count without importing it.

export interface AccountSource {
  start(): void;
  liveDeviceCount(): number;
  subscribe?(listener: () => void): () => void;
}

let source: AccountSource | null = null;
const waiting = new Set<() => void>();

export function setAccountSource(next: AccountSource | null): void {
  source = next;
  for (const fn of [...waiting]) fn();
}

export function accountSource(): AccountSource | null {
  return source;
}

/** Calls the listener when an account source is registered or replaced. */
export function onAccountSource(listener: () => void): () => void {
  waiting.add(listener);
  return () => waiting.delete(listener);
}

/** The number of live devices of the sync account; 0 until the account is known. */
export function liveDeviceCount(): number {
  return source?.liveDeviceCount() ?? 0;
}
