// Presence confirmation before a sensitive account step: the desktop shell's check, the phone app's, or nothing.
import { apiUrl } from '../api/client';
import { hostFlags, type HostFlags } from '../host/host';
import { invokeShell } from '../host/shell';

export class PresenceCancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'PresenceCancelled';
  }
}

export function isPresenceCancelled(error: unknown): boolean {
  return error instanceof Error && error.name === 'PresenceCancelled';
}

export const PRESENCE_FAILED = "Couldn't confirm it's you.";

/** The reasons callers pass, each kept in one place. */
export const presenceReason = {
  makeCode: 'Make your recovery code',
  newCode: 'Make a new recovery code',
  useCode: 'Use your recovery code',
  approve: (name: string) => `Approve ${name}`,
  remove: (name: string) => `Remove ${name}`,
  revoke: (name: string) => `Revoke ${name}`,
} as const;

/**
 * What a rejection of the shell's `confirm_presence` means: the person cancelled, the shell has no presence check
 * (an older shell answers "Command confirm_presence not found"), or a real failure whose text is shown.
 */
export function presenceRejection(text: string): 'cancelled' | 'no-check' | 'error' {
  const lower = text.toLowerCase();
  if (lower.includes('cancel')) return 'cancelled';
  // Only the bridge's own answer for a command it doesn't know counts as "no check": a failure of the check that
  // merely mentions "not found" (a device, a file) must still reach the person.
  if (/\bcommand\b.*\bnot found\b/.test(lower) || lower.includes('unknown command')) return 'no-check';
  return 'error';
}

export interface PresenceDeps {
  flags?: Pick<HostFlags, 'desktop' | 'phone'>;
  invoke?: (reason: string) => Promise<unknown>;
  fetchImpl?: typeof fetch;
}

/** Resolves when the person is confirmed present or no check is available; rejects with `PresenceCancelled`. */
export async function confirmPresence(reason: string, deps: PresenceDeps = {}): Promise<void> {
  const flags = deps.flags ?? hostFlags;
  if (flags.desktop) {
    const invoke = deps.invoke ?? ((r: string) => invokeShell('confirm_presence', { reason: r }));
    try {
      await invoke(reason);
      return;
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      const kind = presenceRejection(text);
      if (kind === 'cancelled') throw new PresenceCancelled();
      if (kind === 'no-check') return;
      throw new Error(text);
    }
  }
  if (flags.phone) {
    const doFetch = deps.fetchImpl ?? fetch;
    // The phone app answers /native/... itself; the bearer token is not sent there.
    const res = await doFetch(apiUrl('/native/confirm'), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ reason }),
    });
    let reply: { ok?: unknown; cancelled?: unknown; error?: unknown } = {};
    try {
      const parsed: unknown = JSON.parse(await res.text());
      if (parsed && typeof parsed === 'object') reply = parsed as typeof reply;
    } catch {
      // An unreadable reply counts as an empty one.
    }
    if (reply.cancelled === true) throw new PresenceCancelled();
    if (!res.ok || !reply.ok) {
      if (res.status === 404) return;
      throw new Error(typeof reply.error === 'string' && reply.error !== '' ? reply.error : PRESENCE_FAILED);
    }
  }
}
