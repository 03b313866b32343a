// Security notices: alerts, pending recovery-code changes, re-keying after a removal and account notices, as a
// compact stack on every settings page but Devices and in full on the Devices pages; and the dialog that removes a
// device with the recovery code.
import { AlertTriangle } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { appStore } from '../store/appStore';
import { Spinner } from '../shared/feedback/Spinner';
import { FlowChoices, FlowError } from '../shared/flow';
import { SettingsGroup, SettingsRow, goSettings } from '../shared/settings';
import { Button } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { Modal, ModalPresence } from '../shared/ui/Modal';
import { useNow } from '../lib/layout';
import {
  cancelGroup,
  deviceSetupStore,
  groupChanges,
  rekeyingStart,
  REKEY_SLOW,
  useDeviceSetup,
  type DeviceSetupStore,
} from './deviceSetupStore';
import { CodeEntry } from './kit';
import { confirmPresence, presenceReason } from './presence';
import { errorMessage, runStep } from './recoveryFlows';
import { accountDate, addedLine, dayTime, deviceWord, holderName, holderReference, platformName, recoveryChangeText } from './texts';
import { alertExplanation, alertTitle, moreAlertsText, shownAlerts } from './notices';
import type { KeyHolder, RecoveryChange, SecurityAlert, SyncAccount } from './types';

/** Goes to the Devices page and brings a holder (or the list) into view for a moment. */
export function reviewDevices(holderId?: string | null): void {
  goSettings(['devices']);
  setTimeout(() => {
    const el = document.getElementById(holderId ? `holder-${holderId}` : 'holders');
    if (!el) return;
    el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    el.classList.add('sec-flash');
    setTimeout(() => el.classList.remove('sec-flash'), 1800);
  }, 60);
}

// ---- Re-keying ----

export function useRekeying(store: DeviceSetupStore) {
  const rekeying = store.status?.rekeying ?? null;
  const now = useNow(5000);
  const [retryFailed, setRetryFailed] = useState(false);
  if (!rekeying) return null;
  const holders = store.holders();
  const names = rekeying.revoked.map((id) => holderReference(id, holders)).join(', ');
  const slow = retryFailed || now - rekeyingStart(rekeying) > REKEY_SLOW;
  const retry = async () => {
    setRetryFailed(false);
    try {
      store.set((await endpoints.revokeDevice(rekeying.revoked[0], { reason: 'lost' })) as SyncAccount);
    } catch {
      setRetryFailed(true);
    }
  };
  return { rekeying, names, slow, retry };
}

function RekeyingCard() {
  const store = useDeviceSetup();
  const r = useRekeying(store);
  const [busy, setBusy] = useState(false);
  if (!r) return null;
  return (
    <div className={cx('sec-card', r.slow && 'warn')} role={r.slow ? 'alert' : 'status'}>
      <p className="sec-title">
        {r.slow ? <AlertTriangle size={16} aria-hidden="true" /> : <Spinner />}
        {`Re-keying your spaces after removing ${r.names}…`}
      </p>
      {r.slow ? (
        <>
          <p>{`This is taking longer than it should. Until it's done, ${r.names} may still read what's written in your synced spaces.`}</p>
          <Button
            variant="secondary"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              void r.retry().finally(() => setBusy(false));
            }}
          >
            {busy ? 'Trying…' : 'Try again'}
          </Button>
        </>
      ) : (
        <p>{`Your synced spaces get new keys that ${r.names} doesn't have. It takes a moment.`}</p>
      )}
    </div>
  );
}

// ---- Recovery-code changes ----

function ChangeCard({ group, account }: { group: RecoveryChange[]; account: SyncAccount }) {
  const first = group[0];
  const text = recoveryChangeText(first, account);
  const enrolled = account.state === 'enrolled';
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const cancel = async (code: string | null) => {
    const result = await cancelGroup(group, code);
    deviceSetupStore.noteCancelled(first);
    deviceSetupStore.set(result);
    appStore.toast('Cancelled. Your current recovery code stays.', 'success');
  };
  return (
    <div className={cx('sec-card', !text.mine && 'warn')} role={text.mine ? undefined : 'alert'}>
      <p className="sec-title">
        {text.mine ? null : <AlertTriangle size={16} aria-hidden="true" />}
        {text.title}
      </p>
      <p>{text.line}</p>
      <p className="sec-who">{text.who}</p>
      {error ? (
        <p className="st-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="sec-actions">
        <Button
          variant="secondary"
          disabled={busy}
          onClick={() => {
            if (!enrolled) {
              setAsking(true);
              return;
            }
            setBusy(true);
            setError(null);
            void cancel(null)
              .catch((e) => setError(errorMessage(e)))
              .finally(() => setBusy(false));
          }}
        >
          {busy ? 'Cancelling…' : enrolled ? 'Cancel the request' : 'Cancel with recovery code'}
        </Button>
        {enrolled && !text.mine ? (
          <Button variant="ghost" onClick={() => reviewDevices(first.by)}>
            Review devices
          </Button>
        ) : null}
      </div>
      <ModalPresence open={asking}>
        <CancelWithCodeDialog onCancel={(code) => cancel(code)} onClose={() => setAsking(false)} />
      </ModalPresence>
    </div>
  );
}

function CancelWithCodeDialog({ onCancel, onClose }: { onCancel: (code: string) => Promise<void>; onClose: () => void }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <Modal label="Cancel the request" onClose={busy ? undefined : onClose} className="modal sec-dialog">
      <h3>Cancel the request</h3>
      <p>{`This ${deviceWord()} isn't in your account: the code the request would remove calls it off.`}</p>
      <CodeEntry value={text} error={error} onChange={setText}
              clearError={() => setError(null)} />
      <div className="st-confirm-foot">
        <Button variant="secondary" disabled={busy} onClick={onClose}>
          Back
        </Button>
        <Button
          variant="primary"
          disabled={busy || text.trim() === ''}
          onClick={() => {
            setBusy(true);
            void onCancel(text)
              .then(onClose, (e) => setError(errorMessage(e)))
              .finally(() => setBusy(false));
          }}
        >
          {busy ? 'Cancelling…' : 'Cancel the request'}
        </Button>
      </div>
    </Modal>
  );
}

function CancelledCard({ change, account }: { change: RecoveryChange; account: SyncAccount }) {
  const holders = account.holders;
  const other = !holders.some((h) => h.id === change.by && h.thisDevice);
  const now = Date.now();
  const added = change.add ? holders.find((h) => h.id === change.add && !h.revoked) : undefined;
  const addedStillNew = added && added.rootFrom !== null && added.rootFrom > now;
  const anotherCanAct = holders.some((h) => h.kind === 'recovery' && !h.revoked && h.id !== change.add && h.rootFrom !== null && h.rootFrom <= now);
  let line = 'Your current recovery code stays.';
  if (other) {
    line += ` If you didn't ask for this, ${holderReference(change.by, holders)} may not be in your hands: review your devices and remove any you don't recognize.`;
  }
  if (addedStillNew && anotherCanAct) line += " The new code it added still works: remove it under Recovery codes if it isn't yours.";
  const done = () => deviceSetupStore.noteCancelled(null);
  return (
    <div className="sec-card" role="status">
      <p className="sec-title">Request cancelled</p>
      <p>{line}</p>
      <div className="sec-actions">
        <Button
          variant="secondary"
          onClick={() => {
            done();
            reviewDevices(other ? change.by : null);
          }}
        >
          Review devices
        </Button>
        <Button variant="ghost" onClick={done}>
          Done
        </Button>
      </div>
    </div>
  );
}

// ---- Alerts ----

export function AlertRow({ alert, holders, full }: { alert: SecurityAlert; holders: readonly KeyHolder[]; full: boolean }) {
  const known = alert.kind === 'holder-added' && holders.some((h) => h.id === alert.holder);
  const explanation = full ? alertExplanation(alert) : null;
  return (
    <div className="sec-item" data-ui-row="">
      <AlertTriangle className="sec-icon" size={16} aria-hidden="true" />
      <div className="sec-item-text">
        <p className="sec-title">
          {alertTitle(alert, holders)} <span className="sec-when">{accountDate(alert.at)}</span>
        </p>
        {alert.detail ? <p>{alert.detail}</p> : null}
        {explanation ? <p className="sec-explain">{explanation}</p> : null}
        <div className="sec-actions">
          <Button variant="secondary" onClick={() => reviewDevices(known ? alert.holder : null)}>
            Review devices
          </Button>
          {alert.kind === 'account-key' ? (
            <Button variant="secondary" onClick={() => deviceSetupStore.open({ kind: 'recover' })}>
              Use recovery code
            </Button>
          ) : null}
          <Button variant="ghost" title={`Hide it on this ${deviceWord()}. Your other devices keep their own.`} onClick={() => deviceSetupStore.dismissAlert(alert)}>
            Dismiss
          </Button>
        </div>
      </div>
    </div>
  );
}

export function AlertsSection() {
  const store = useDeviceSetup();
  const alerts = shownAlerts(store.alerts(), store.status);
  const dismissed = store.dismissedAlerts();
  if (alerts.length === 0 && dismissed === 0) return null;
  const word = deviceWord();
  return (
    <SettingsGroup title="Security alerts" foot={`Dismissing an alert hides it on this ${word} only.`}>
      {alerts.map((a) => (
        <AlertRow key={`${a.kind}|${a.seq ?? ''}|${a.at}`} alert={a} holders={store.holders()} full />
      ))}
      {dismissed > 0 ? (
        <SettingsRow label={alerts.length > 0 ? `And ${dismissed} dismissed` : `${dismissed} dismissed`} meta={`Hidden on this ${word} only`}>
          <Button variant="secondary" onClick={() => store.restoreAlerts()}>
            Show again
          </Button>
        </SettingsRow>
      ) : null}
    </SettingsGroup>
  );
}

// ---- The stack ----

export function SecurityStack({ compact }: { compact: boolean }) {
  const store = useDeviceSetup();
  const status = store.status;
  if (!status) return null;
  const cards: ReactNode[] = [];
  for (const notice of status.notices ?? []) {
    const unverified = notice.code === 'account-unverified';
    cards.push(
      <div key={`notice-${notice.code}`} className="sec-card warn" role="alert">
        <p className="sec-title">
          <AlertTriangle size={16} aria-hidden="true" />
          {unverified ? 'Account not checked' : 'Recovery code upgrade needed'}
        </p>
        <p>{notice.text}</p>
        {unverified ? null : <a href="#/settings/devices/recovery">Review your recovery code</a>}
      </div>,
    );
  }
  for (const group of groupChanges(status.pendingRecoveryChanges ?? [])) {
    cards.push(<ChangeCard key={`change-${group[0].id}`} group={group} account={status} />);
  }
  const cancelled = store.cancelledChange;
  if (cancelled && !(status.pendingRecoveryChanges ?? []).some((c) => c.id === cancelled.id)) {
    cards.push(<CancelledCard key="cancelled" change={cancelled} account={status} />);
  }
  if (compact && status.rekeying) cards.push(<RekeyingCard key="rekeying" />);
  if (compact) {
    const alerts = shownAlerts(store.alerts(), status);
    if (alerts.length > 0) {
      cards.push(
        <div key="alerts" className="sec-compact">
          <AlertRow alert={alerts[0]} holders={status.holders} full={false} />
          {alerts.length > 1 ? (
            <Button variant="link" onClick={() => reviewDevices()}>
              {moreAlertsText(alerts.length - 1)}
            </Button>
          ) : null}
        </div>,
      );
    }
  }
  if (cards.length === 0) return null;
  return <div className="sec-stack">{cards}</div>;
}

/** The banner on every settings page but Devices. */
export function SecurityBanner() {
  return <SecurityStack compact />;
}

/** Whether Devices needs a look: alerts shown or recovery-code changes pending. */
export function useDevicesNeedLook(): boolean {
  const store = useDeviceSetup();
  useEffect(() => store.start(), [store]);
  return shownAlerts(store.alerts(), store.status).length > 0 || (store.status?.pendingRecoveryChanges ?? []).length > 0;
}

// ---- Remove a device with the recovery code ----

const WHY = [
  { value: 'compromised', label: 'Someone else may have it' },
  { value: 'lost', label: "It's lost" },
  { value: 'replaced', label: 'I replaced it' },
];

export function RemoveWithCodeDialog({ requested, onClose }: { requested?: string | null; onClose: () => void }) {
  const store = useDeviceSetup();
  const holders = store.holders();
  const word = deviceWord();
  const now = Date.now();
  const candidates = holders.filter((h) => !h.revoked && !h.thisDevice && h.kind !== 'recovery');
  const [pick, setPick] = useState<string | null>(candidates.find((h) => h.id === requested)?.id ?? candidates[0]?.id ?? null);
  const [why, setWhy] = useState('compromised');
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const codes = holders.filter((h) => h.kind === 'recovery' && !h.revoked);
  const canAct = codes.some((h) => h.rootFrom !== null && h.rootFrom <= now);
  const waiting = codes.map((h) => h.rootFrom).filter((t): t is number => t !== null && t > now);
  const target = candidates.find((h) => h.id === pick) ?? null;
  const name = target ? holderName(target) : '';
  const remove = async () => {
    if (!target) return;
    setBusy(true);
    setError(null);
    await runStep(async () => {
      await confirmPresence(presenceReason.remove(name));
      deviceSetupStore.set((await endpoints.revokeDevice(target.id, { reason: why, code: text })) as SyncAccount);
      setText('');
      appStore.toast(`${name} is removed, by your recovery code. It can't read anything new, and can't undo this.`, 'success');
      onClose();
    }, setError);
    setBusy(false);
  };
  return (
    <Modal label="Remove a device with recovery code" onClose={busy ? undefined : onClose} className="modal sec-dialog">
      <h3>Remove a device with recovery code</h3>
      <p>The code removes a device at once, for good, even one that still holds your account key.</p>
      {candidates.length === 0 ? (
        <>
          <p>No other device holds your account key.</p>
          <div className="st-confirm-foot">
            <Button variant="secondary" onClick={onClose}>
              Cancel
            </Button>
          </div>
        </>
      ) : (
        <>
          {!canAct ? (
            <FlowError>
              {waiting.length > 0
                ? `Your recovery code was added recently: it can remove a device by itself from ${dayTime(Math.min(...waiting))}, 72 hours after it was added. Until then, remove a device from this ${word} instead.`
                : 'Your recovery code was made before codes could act by themselves. Make a new code here; 72 hours later it can remove a device.'}
            </FlowError>
          ) : null}
          <FlowChoices
            name="remove-which"
            label="Which one?"
            value={pick}
            onChange={setPick}
            options={candidates.map((h) => ({
              value: h.id,
              label: holderName(h),
              hint: [h.kind === 'passkey' ? 'Passkey' : platformName(h.platform), addedLine(h, holders)].filter(Boolean).join(' · '),
            }))}
          />
          <FlowChoices name="remove-why" label="Why is it going?" value={why} onChange={setWhy} options={WHY} />
          <p>{`Your recovery code: used on this ${word}, and not kept.`}</p>
          <CodeEntry value={text} onChange={setText} autoFocus={false} />
          <p>{`Every key changes now. What ${name} already synced stays on it: treat that as seen.`}</p>
          {error ? <FlowError>{error}</FlowError> : null}
          <div className="st-confirm-foot">
            <Button variant="secondary" disabled={busy} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="danger" disabled={busy || !target || !canAct || text.trim() === ''} onClick={() => void remove()}>
              {busy ? 'Removing…' : `Remove ${name}`}
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}
