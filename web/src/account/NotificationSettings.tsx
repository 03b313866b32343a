// The Notifications section: cloud-job alerts through the host's notification back end, a test notification and
// the system's notification settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LearnMore, SettingsGroup, SettingsPage, SettingsRow, SettingsTag } from '../shared/settings';
import type { NotificationBackend, NotificationStatus } from '../notifications/notificationService';
import { deviceSetupStore, useRefreshOnReturn, useStartedDeviceSetup } from './deviceSetupStore';
import { errorMessage } from './recoveryFlows';

export const TEST_SENT = 'Test notification sent';

export function alertsLabel(status: NotificationStatus | null, failed: boolean): { text: string; tone?: string } {
  if (!status) return { text: failed ? "Couldn't check" : 'Checking…' };
  if (status.enabled) return { text: 'On', tone: 'green' };
  if (status.permission === 'denied') return { text: 'Permission blocked', tone: 'amber' };
  if (status.permission === 'unavailable' || status.delivery === 'unavailable') return { text: 'Unavailable' };
  return { text: 'Off' };
}

let backend: Promise<NotificationBackend> | null = null;
const loadBackend = () => (backend ??= import('../notifications/notificationService').then((m) => m.notificationService()));

export function NotificationSettings({ load = loadBackend }: { load?: () => Promise<NotificationBackend> }) {
  const store = useStartedDeviceSetup();
  const [service, setService] = useState<NotificationBackend | null>(null);
  const [status, setStatus] = useState<NotificationStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const reads = useRef(0);

  const read = useCallback(async () => {
    const mine = ++reads.current;
    try {
      const s = await load();
      setService(s);
      const next = await s.status();
      if (mine !== reads.current) return;
      setStatus(next);
      setFailure(null);
    } catch (e) {
      if (mine === reads.current) setFailure(errorMessage(e));
    }
  }, [load]);

  const accountState = store.status?.state ?? null;
  useEffect(() => void read(), [read, accountState]);
  useRefreshOnReturn(read);

  const run = async (action: (s: NotificationBackend) => Promise<unknown>, success: string | null) => {
    if (!service) return;
    setBusy(true);
    setFailure(null);
    setNote(null);
    try {
      await action(service);
      window.dispatchEvent(new Event('tovrin-notifications-changed'));
      await read();
      if (success) setNote(success);
    } catch (e) {
      await read();
      setFailure(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const label = alertsLabel(status, failure !== null && status === null);
  const unavailable = status !== null && (status.permission === 'unavailable' || status.delivery === 'unavailable');
  const needsEnrolment = service?.requiresEnrollment === true && accountState !== 'enrolled';
  const foot = busy ? (
    <span role="status">Updating…</span>
  ) : failure ? (
    failure
  ) : note ? (
    <span role="status" aria-live="polite">
      {note}
    </span>
  ) : undefined;
  return (
    <SettingsPage title="Notifications">
      <SettingsGroup foot={foot} warn={!busy && failure !== null}>
        <SettingsRow label="Cloud job alerts">
          <SettingsTag tone={label.tone}>{label.text}</SettingsTag>
        </SettingsRow>
        {!status ? <SettingsRow label="Check again" onClick={() => void read()} /> : null}
        {status && !status.enabled && !unavailable ? (
          needsEnrolment ? (
            <SettingsRow
              label="Set up this device"
              meta="Needed before alerts"
              onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'approvals' } })}
            />
          ) : status.permission !== 'denied' ? (
            <SettingsRow label="Enable notifications" accent disabled={busy} onClick={() => void run((s) => s.enable('approvals'), null)} />
          ) : null
        ) : null}
        {status?.enabled ? (
          <SettingsRow label="Send test notification" disabled={busy} onClick={() => void run((s) => s.show({ kind: 'test' }), TEST_SENT)} />
        ) : null}
        {status?.canOpenSettings ? (
          <SettingsRow label={status.settingsLabel} disabled={busy} onClick={() => void run((s) => s.openSettings(), null)} />
        ) : null}
      </SettingsGroup>
      <LearnMore label="Learn about notifications">
        <p>Alerts say a cloud job needs your approval. They never include your notes, keys or space names; opening one opens the review, it never approves.</p>
        {status?.detail ? <p>{status.detail}</p> : null}
      </LearnMore>
    </SettingsPage>
  );
}
