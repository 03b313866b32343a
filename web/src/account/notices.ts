// The texts of security alerts and the stack of notices, without a browser.
import type { KeyHolder, SecurityAlert, SyncAccount } from './types';
import { holderName } from './texts';

export function alertTitle(alert: SecurityAlert, holders: readonly KeyHolder[]): string {
  // The code names the precise event; the kind only its family, so a known code wins.
  if (alert.code === 'mark-unreadable') return "This device couldn't read what it kept of your account";
  if (alert.code === 'code-unbound') return "Your recovery code doesn't vouch for this account";
  switch (alert.kind) {
    case 'holder-added': {
      const h = holders.find((x) => x.id === alert.holder);
      if (!h) return 'Something new was added to your account';
      if (h.kind === 'recovery') return 'A recovery code was added to your account';
      if (h.kind === 'passkey') return 'A passkey was added to your account';
      return `“${holderName(h)}” was added to your account`;
    }
    case 'recovery-change':
      return 'A request to change your recovery code';
    case 'account-key':
      return "A copy of your account key didn't check out";
    case 'sign-in':
      return 'Many devices are asking to join';
    default:
      return "Your account's list of devices didn't check out";
  }
}

export function alertExplanation(alert: SecurityAlert): string | null {
  if (alert.code === 'mark-unreadable') {
    return "It may be a passing fault of this device's key store. Nothing from the cloud was read, and your notes here are untouched.";
  }
  if (alert.code === 'code-unbound') {
    return 'A recovery code vouches for the one account it was made for. Nothing was sent, and your notes here are untouched.';
  }
  switch (alert.kind) {
    case 'holder-added':
      return 'Anything holding your account key can add a device, a recovery code or a passkey, a stolen device too. If you added it yourself from another device, all is well.';
    case 'recovery-change':
      return "One of your devices asked for this. If that was you, there's nothing to do. If not, cancel it and remove the device that asked.";
    case 'account-key':
      return "Only something holding your account key could have sealed that copy: one of your devices, perhaps one that's no longer in your hands. This device keeps the key it last trusted, and your notes here are untouched.";
    case 'account-log':
      return "Your devices check every record of your account's devices themselves. Only tampering explains this one, so this device stops reading that list until it reads true. Your notes here are untouched.";
    case 'sign-in':
      return 'Anyone who can sign in as you can ask to join. None of them gets in unless one of your devices approves it with the five words the new device shows.';
    default:
      return null;
  }
}

/** The alerts shown: not dismissed, and not a recovery-change alert whose change is still pending, newest first. */
export function shownAlerts(alerts: readonly SecurityAlert[], status: Pick<SyncAccount, 'pendingRecoveryChanges'> | null): SecurityAlert[] {
  const pending = new Set((status?.pendingRecoveryChanges ?? []).map((c) => c.id));
  return alerts.filter((a) => !(a.kind === 'recovery-change' && a.rid && pending.has(a.rid))).sort((a, b) => b.at - a.at);
}

export function moreAlertsText(n: number): string {
  return `${n} more ${n === 1 ? 'alert' : 'alerts'} in Devices`;
}
