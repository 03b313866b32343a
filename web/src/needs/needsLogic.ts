// What the Needs-you panel lists, built without a browser: one item per thing that waits for the person, in the
// panel's order (warnings, then deadlines, earliest first, then the rest, then reminders), and the count.
import type { ApprovalRequest } from '../compute/types';
import type { JoinRequest, RecoveryChange, SecurityAlert } from '../account/types';

export type NeedKind = 'join' | 'job' | 'alert' | 'recovery-change' | 'rekey' | 'setup' | 'check' | 'update' | 'second-device' | 'sync';

export interface NeedItem {
  id: string;
  kind: NeedKind;
  line: string;
  until?: number;
  warn?: boolean;
  reminder?: boolean;
  request?: ApprovalRequest;
  /** What the action does, by name; the panel maps it to the operation. */
  action?: { label: string; op: string; arg?: unknown };
  dismiss?: { label: string; hint: string; op: string; arg?: unknown };
}

export interface NeedsInput {
  user: string | null;
  state: string | null;
  /** Join requests (only when enrolled). */
  requests: readonly JoinRequest[];
  asking: readonly ApprovalRequest[];
  /** Alerts shown by the security notices' rules, newest first, with their titles. */
  alerts: readonly { alert: SecurityAlert; key: string; title: string; holder: string | null }[];
  changes: readonly { group: readonly RecoveryChange[]; title: string; mine: boolean }[];
  rekey: { to: number; stuck: boolean } | null;
  liveDevices: number;
  setupOffered: boolean;
  codeCheck: boolean;
  recovery: boolean;
  checkDue: boolean;
  secondHidden: boolean;
  update: string | null;
  space: { id: string; name: string; kind: string } | null;
  syncHidden: boolean;
  notesWithText: number;
  firstSeen: number;
  now: number;
}

const DAY = 86_400_000;

export function needsItems(i: NeedsInput): NeedItem[] {
  const items: NeedItem[] = [];
  const enrolled = i.state === 'enrolled';
  if (enrolled) {
    for (const r of i.requests) {
      const name = r.name?.trim() || (r.platform && /ios|iphone|android|phone/i.test(r.platform) ? 'A phone' : 'A computer');
      items.push({ id: `join:${r.reqId}`, kind: 'join', line: `${name} wants to join`, until: r.approveBy, action: { label: 'Review', op: 'approve', arg: r.reqId } });
    }
  }
  for (const r of i.asking) {
    if (r.state !== 'asking') continue;
    items.push({ id: `job:${r.reqId}`, kind: 'job', line: `${r.why || 'A cloud job'} · ${r.name}`, until: r.approveBy, request: r });
  }
  for (const a of i.alerts) {
    items.push({
      id: `alert:${a.key}`,
      kind: 'alert',
      warn: true,
      line: a.title,
      action: { label: 'Review', op: 'devices', arg: a.alert.kind === 'holder-added' ? a.holder : null },
      dismiss: { label: 'Hide here', hint: 'Hidden on this device only. Your other devices keep their own.', op: 'hide-alert', arg: a.alert },
    });
  }
  for (const c of i.changes) {
    const first = c.group[0];
    items.push({
      id: `change:${first.id}`,
      kind: 'recovery-change',
      warn: !c.mine,
      line: c.title,
      until: first.dueAt,
      action: enrolled ? { label: 'Cancel', op: 'cancel-change', arg: c.group } : { label: 'Review', op: 'devices' },
    });
  }
  if (i.rekey?.stuck) {
    items.push({ id: `rekey:${i.rekey.to}`, kind: 'rekey', warn: true, line: 'Re-keying your spaces is stuck', action: { label: 'Try again', op: 'rekey' } });
  }
  if (i.user && i.state === 'not-enrolled' && i.liveDevices > 0 && !i.setupOffered) {
    items.push({
      id: `setup:${i.user}`,
      kind: 'setup',
      line: 'Set up this device',
      action: { label: 'Set up', op: 'setup' },
      dismiss: { label: 'Not now', hint: 'Set it up later from Settings or the space menu', op: 'setup-offered' },
    });
  }
  if (enrolled && i.codeCheck && i.user) {
    items.push({ id: `bind:${i.user}`, kind: 'check', line: 'Check your recovery code', action: { label: 'Check', op: 'check' } });
  }
  if (i.update) {
    items.push({ id: `update:${i.update}`, kind: 'update', line: `Tovrin ${i.update} is ready`, action: { label: 'Restart', op: 'restart' } });
  }
  if (enrolled && i.user && i.recovery && !i.codeCheck && i.checkDue) {
    items.push({
      id: `check:${i.user}`,
      kind: 'check',
      reminder: true,
      line: 'Check your recovery code',
      action: { label: 'Check', op: 'check' },
      dismiss: { label: 'Not now', hint: 'Ask again later', op: 'check-answered' },
    });
  }
  if (enrolled && i.user && i.liveDevices === 1 && !i.secondHidden) {
    items.push({
      id: `second:${i.user}`,
      kind: 'second-device',
      reminder: true,
      line: 'Add a second device',
      action: { label: 'Add', op: 'add-device' },
      dismiss: { label: 'Not now', hint: 'Hide for two weeks', op: 'hide-second' },
    });
  }
  if (i.space && i.space.kind === 'local' && !i.syncHidden && (i.notesWithText >= 5 || i.now - i.firstSeen > DAY)) {
    items.push({
      id: `sync:${i.space.id}`,
      kind: 'sync',
      reminder: true,
      line: `Sync ${i.space.name}`,
      action: { label: 'Sync', op: 'sync' },
      dismiss: { label: 'Not now', hint: 'Hide this suggestion', op: 'hide-sync', arg: i.space.id },
    });
  }
  return orderNeeds(items);
}

const rank = (it: NeedItem) => (it.reminder ? 3 : it.warn ? 0 : it.until !== undefined ? 1 : 2);

/** Warnings first, then items with a deadline (earliest first), then the others, then reminders; ties keep order. */
export function orderNeeds(items: readonly NeedItem[]): NeedItem[] {
  return items
    .map((it, n) => ({ it, n }))
    .sort((a, b) => {
      const r = rank(a.it) - rank(b.it);
      if (r !== 0) return r;
      if (rank(a.it) === 1 && a.it.until !== b.it.until) return (a.it.until ?? 0) - (b.it.until ?? 0);
      return a.n - b.n;
    })
    .map((x) => x.it);
}

export const needsCount = (items: readonly NeedItem[]) => items.filter((it) => !it.reminder).length;
