// The Devices section: everything that holds the account key (devices, recovery codes, passkeys, removed holders),
// renaming and removing, and the recovery-code sub-page.
import { ChevronDown } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { Spinner } from '../shared/feedback/Spinner';
import { FlowChoices } from '../shared/flow';
import { SettingsGroup, SettingsPage, SettingsRow, SettingsTag } from '../shared/settings';
import { Button } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { ModalPresence } from '../shared/ui/Modal';
import { PlatformIcon } from '../shared/ui/PlatformIcon';
import { RecoveryCheckSchedule, useStartedDeviceSetup, type DeviceSetupStore } from './deviceSetupStore';
import { confirmPresence, presenceReason } from './presence';
import { ErrorRow, LoadingRows, RowButton, SignInPrompt } from './prompts';
import { errorMessage, runStep } from './recoveryFlows';
import { saveKitPdf } from './kit';
import { AlertsSection, RemoveWithCodeDialog, SecurityStack, useRekeying } from './SecurityNotices';
import { accountDate, addedLine, dayTime, deviceWord, holderName, platformName, removedLine } from './texts';
import type { KeyHolder, SyncAccount } from './types';
import { peerLabel, useOpenSpacePeers, type Peer } from './peers';

export interface DevicesPageProps {
  sub: string | null;
  /** The verification log and the compute grants of cloud jobs, filled in by that part of the app. */
  verification?: () => ReactNode;
  computeGrants?: () => ReactNode;
}

export function DevicesPage({ sub, verification, computeGrants }: DevicesPageProps) {
  const store = useStartedDeviceSetup();
  useEffect(() => void store.refresh(), [store]);
  if (sub === 'recovery') return <RecoveryCodePage store={store} />;
  if (sub === 'verification' && verification) return <>{verification()}</>;
  const hideGrants = store.problem?.status === 401 && !store.status;
  return (
    <SettingsPage title="Devices">
      <DevicesList store={store} />
      {hideGrants || !computeGrants ? null : computeGrants()}
    </SettingsPage>
  );
}

function pdfBlank(store: DeviceSetupStore) {
  return saveKitPdf({ words: null, email: store.email });
}

function DevicesList({ store }: { store: DeviceSetupStore }) {
  const status = store.status;
  const word = deviceWord();
  if (!status) {
    const problem = store.problem;
    if (problem?.status === 401) return <SignInPrompt why="To see and add your devices" />;
    if (problem?.fault) return <LeavePanel store={store} />;
    if (problem) {
      return (
        <SettingsGroup>
          <ErrorRow error={problem.message} retry={() => void store.refresh()} />
        </SettingsGroup>
      );
    }
    return <LoadingRows rows={2} />;
  }
  const stack = (
    <>
      <SecurityStack compact={false} />
      <AlertsSection />
    </>
  );
  if (status.state === 'revoked' || status.state === 'key-mismatch') {
    return (
      <>
        {stack}
        <SettingsGroup title="This device" warn foot={store.email ? `Signed in as ${store.email}` : undefined}>
          <SettingsRow label={status.state === 'revoked' ? `This ${word} was removed from your account` : `This ${word}'s keys don't match your account`}>
            <RowButton onClick={() => store.open({ kind: 'recover' })}>Use recovery code</RowButton>
            <RowButton onClick={() => void signOut(store)}>Sign out</RowButton>
          </SettingsRow>
        </SettingsGroup>
      </>
    );
  }
  if (status.state !== 'enrolled') {
    return (
      <>
        {stack}
        <SettingsGroup title="Devices">
          <SettingsRow label={`This ${word}`} meta="Not added">
            <RowButton kind="primary" onClick={() => store.open({ kind: 'device-setup', intent: { kind: 'device' } })}>
              Set up this device
            </RowButton>
          </SettingsRow>
          {status.g > 0 ? <SettingsRow label="Use recovery code" meta="When your other devices are lost" onClick={() => store.open({ kind: 'recover' })} /> : null}
        </SettingsGroup>
      </>
    );
  }
  return (
    <>
      {stack}
      <EnrolledLists store={store} status={status} />
    </>
  );
}

async function signOut(store: DeviceSetupStore) {
  const reply = (await endpoints.accountSignOut()) as { logoutUrl?: string | null };
  if (reply.logoutUrl) window.location.assign(reply.logoutUrl);
  else await store.refresh();
}

export function recoveryCodeState(code: KeyHolder, status: SyncAccount, now = Date.now()): { label: string; warn: boolean; line: string } {
  const change = status.pendingRecoveryChanges.find((c) => c.remove === code.id);
  if (change) return { label: 'Being replaced', warn: true, line: `It can be removed after ${dayTime(change.dueAt)}.` };
  if (code.rootFrom === null) {
    return { label: 'Old format', warn: true, line: 'Made before codes could act by themselves. Replace it to remove devices with it.' };
  }
  if (code.rootFrom > now) return { label: 'New', warn: false, line: `It can remove devices by itself after ${dayTime(code.rootFrom)}.` };
  if (rootCode(status)?.id === code.id) {
    return { label: 'Root', warn: false, line: 'The oldest code: it can take back the account and remove other devices.' };
  }
  return { label: 'Newer', warn: false, line: "The oldest code remains the account's root." };
}

export function rootCode(status: Pick<SyncAccount, 'holders'>): KeyHolder | null {
  const live = status.holders.filter((h) => h.kind === 'recovery' && !h.revoked);
  return live.reduce<KeyHolder | null>((best, h) => (best === null || h.seq < best.seq ? h : best), null);
}

function EnrolledLists({ store, status }: { store: DeviceSetupStore; status: SyncAccount }) {
  const holders = status.holders;
  const rekey = useRekeying(store);
  const peers = useOpenSpacePeers();
  const rekeyed = new Set(status.rekeying?.revoked ?? []);
  const devices = holders
    .filter((h) => h.kind === 'device' && (!h.revoked || rekeyed.has(h.id)))
    .sort((a, b) => Number(b.thisDevice) - Number(a.thisDevice));
  const codes = holders.filter((h) => h.kind === 'recovery' && !h.revoked);
  const passkeys = holders.filter((h) => h.kind === 'passkey' && !h.revoked);
  const removed = holders.filter((h) => h.revoked && !rekeyed.has(h.id));
  const root = rootCode(status);
  const user = store.user();
  const last = user ? RecoveryCheckSchedule.lastCheck(user) : null;
  const [removing, setRemoving] = useState(false);
  const others = holders.some((h) => !h.revoked && !h.thisDevice && h.kind !== 'recovery');
  return (
    <>
      <SettingsGroup title="Devices" id="holders">
        {devices.map((h) =>
          h.revoked ? (
            <RekeyedRow key={h.id} holder={h} rekey={rekey} />
          ) : (
            <HolderRow key={h.id} holder={h} status={status} store={store} peers={peers} />
          ),
        )}
        <SettingsRow label="Add a device" accent onClick={() => store.open({ kind: 'add-device' })} />
      </SettingsGroup>
      <SettingsGroup title="Recovery codes">
        {codes.length === 0 ? (
          <SettingsRow label="No recovery code" meta="Losing every device would mean losing your spaces">
            <RowButton kind="primary" onClick={() => store.open({ kind: 'new-code' })}>
              Make recovery code
            </RowButton>
          </SettingsRow>
        ) : (
          <>
            {codes.map((h) => (
              <CodeRow key={h.id} holder={h} status={status} isRoot={root?.id === h.id} />
            ))}
            <SettingsRow label="Your code" meta={last !== null ? `Checked ${accountDate(last)}` : undefined}>
              <RowButton onClick={() => store.open({ kind: 'check' })}>Check</RowButton>
              <RowButton onClick={() => store.open({ kind: 'new-code' })}>Replace</RowButton>
              <span title="A blank page to copy your code onto">
                <RowButton onClick={() => void pdfBlank(store)}>Save PDF</RowButton>
              </span>
            </SettingsRow>
            <SettingsRow label="Use recovery code" meta="Take back the account" onClick={() => store.open({ kind: 'recover' })} />
          </>
        )}
      </SettingsGroup>
      {passkeys.length > 0 ? (
        <SettingsGroup title="Passkeys">
          {passkeys.map((h) => (
            <HolderRow key={h.id} holder={h} status={status} store={store} />
          ))}
        </SettingsGroup>
      ) : null}
      {codes.length > 0 && others ? (
        <SettingsGroup foot="When you can't reach a device, or someone else has one: the code removes it at once, for good.">
          <SettingsRow label="Remove a device with your recovery code" accent onClick={() => setRemoving(true)} />
        </SettingsGroup>
      ) : null}
      <ModalPresence open={removing}>
        <RemoveWithCodeDialog onClose={() => setRemoving(false)} />
      </ModalPresence>
      {removed.length > 0 ? (
        <SettingsGroup title="Removed">
          {removed.map((h) => (
            <SettingsRow
              key={h.id}
              label={h.kind === 'recovery' ? 'Recovery code' : holderName(h)}
              meta={[h.kind === 'passkey' ? 'Passkey' : h.kind === 'device' ? platformName(h.platform) : '', removedLine(h)].filter(Boolean).join(' · ')}
            >
              <SettingsTag>Removed</SettingsTag>
            </SettingsRow>
          ))}
        </SettingsGroup>
      ) : null}
    </>
  );
}

function Expandable({ id, head, open, onToggle, children }: { id: string; head: ReactNode; open: boolean; onToggle: () => void; children?: ReactNode }) {
  return (
    <div className={cx('dv-holder', open && 'open')} id={id} data-ui-row="">
      <button type="button" className="dv-holder-head" aria-expanded={open} onClick={onToggle}>
        {head}
        <ChevronDown className={cx('dv-turn', open && 'on')} size={16} aria-hidden="true" />
      </button>
      {open ? <div className="dv-holder-body">{children}</div> : null}
    </div>
  );
}

function Head({ icon, name, meta, label, warn }: { icon: ReactNode; name: string; meta: string; label: string; warn?: boolean }) {
  return (
    <>
      <span className="dv-holder-icon">{icon}</span>
      <span className="dv-holder-text">
        <span className="st-lab">{name}</span>
        {meta ? <span className="st-meta">{meta}</span> : null}
      </span>
      <SettingsTag tone={warn ? 'amber' : undefined}>{label}</SettingsTag>
    </>
  );
}

function deviceLabel(h: KeyHolder, store: DeviceSetupStore, peers: readonly Peer[] | null): { label: string; warn: boolean } {
  if (h.thisDevice) return { label: `This ${deviceWord()}`, warn: false };
  if (store.alerts().some((a) => a.kind === 'holder-added' && a.holder === h.id)) return { label: 'Added elsewhere', warn: true };
  const seen = peerLabel(peers, h.id);
  if (seen) return { label: seen, warn: false };
  return { label: `Added ${accountDate(h.addedAt)}`, warn: false };
}

function RekeyedRow({ holder, rekey }: { holder: KeyHolder; rekey: ReturnType<typeof useRekeying> }) {
  const [busy, setBusy] = useState(false);
  const names = rekey?.names ?? holderName(holder);
  return (
    <Expandable
      id={`holder-${holder.id}`}
      open
      onToggle={() => undefined}
      head={<Head icon={rekey && !rekey.slow ? <Spinner /> : <PlatformIcon platform={holder.platform} />} name={holderName(holder)} meta={platformName(holder.platform)} label="Removing" warn />}
    >
      {rekey?.slow ? (
        <>
          <p>{`Taking longer than it should. Until it's done, ${names} may still read what's new.`}</p>
          <Button
            variant="secondary"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              void rekey.retry().finally(() => setBusy(false));
            }}
          >
            {busy ? 'Trying…' : 'Try again'}
          </Button>
        </>
      ) : (
        <p>{`Your synced spaces get keys ${names} doesn't have.`}</p>
      )}
    </Expandable>
  );
}

function HolderRow({ holder, status, store, peers = null }: { holder: KeyHolder; status: SyncAccount; store: DeviceSetupStore; peers?: readonly Peer[] | null }) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState(holder.name ?? '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const state = holder.kind === 'passkey' ? { label: 'Passkey', warn: false } : deviceLabel(holder, store, peers);
  const trimmed = name.trim();
  const rename = async () => {
    setSaving(true);
    setError(null);
    try {
      store.set((await endpoints.renameDevice(holder.id, { name })) as SyncAccount);
    } catch (e) {
      setError(errorMessage(e));
    }
    setSaving(false);
  };
  return (
    <Expandable
      id={`holder-${holder.id}`}
      open={open}
      onToggle={() => setOpen(!open)}
      head={
        <Head
          icon={<PlatformIcon platform={holder.platform} />}
          name={holderName(holder)}
          meta={holder.kind === 'passkey' ? addedLine(holder, status.holders) : platformName(holder.platform)}
          label={state.label}
          warn={state.warn}
        />
      }
    >
      <p className="st-meta">{addedLine(holder, status.holders)}</p>
      <form
        className="dv-rename"
        onSubmit={(e) => {
          e.preventDefault();
          if (trimmed !== '' && trimmed !== (holder.name ?? '') && !saving) void rename();
        }}
      >
        <label htmlFor={`rename-${holder.id}`}>Device name</label>
        <input id={`rename-${holder.id}`} className="ui-input" maxLength={64} value={name} onChange={(e) => setName(e.target.value)} />
        <Button type="submit" variant="secondary" disabled={saving || trimmed === '' || trimmed === (holder.name ?? '')}>
          {saving ? 'Saving…' : 'Rename'}
        </Button>
      </form>
      {error ? (
        <p className="st-error" role="alert">
          {error}
        </p>
      ) : null}
      {holder.thisDevice ? null : removing ? (
        <RemovePanel holder={holder} store={store} onCancel={() => setRemoving(false)} />
      ) : (
        <Button variant="danger" onClick={() => setRemoving(true)}>
          Remove…
        </Button>
      )}
    </Expandable>
  );
}

function CodeRow({ holder, status, isRoot }: { holder: KeyHolder; status: SyncAccount; isRoot: boolean }) {
  const store = useStartedDeviceSetup();
  const [open, setOpen] = useState(false);
  const [removing, setRemoving] = useState(false);
  const state = recoveryCodeState(holder, status);
  return (
    <Expandable
      id={`holder-${holder.id}`}
      open={open}
      onToggle={() => setOpen(!open)}
      head={<Head icon={null} name="Recovery code" meta={`Made ${accountDate(holder.addedAt)}`} label={state.label} warn={state.warn} />}
    >
      <p>{state.line}</p>
      {isRoot ? null : removing ? (
        <RemovePanel holder={holder} store={store} onCancel={() => setRemoving(false)} />
      ) : (
        <Button variant="danger" onClick={() => setRemoving(true)}>
          Remove…
        </Button>
      )}
    </Expandable>
  );
}

const WHY = [
  { value: 'lost', label: "It's lost", hint: 'Misplaced, or it stopped working' },
  { value: 'replaced', label: 'I replaced it', hint: 'Sold, given away or retired' },
  { value: 'compromised', label: 'Someone else may have it', hint: "Stolen, or used by someone you don't trust" },
];

function RemovePanel({ holder, store, onCancel }: { holder: KeyHolder; store: DeviceSetupStore; onCancel: () => void }) {
  const code = holder.kind === 'recovery';
  const name = holderName(holder);
  const [why, setWhy] = useState('lost');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [keys, setKeys] = useState<string[]>([]);
  useEffect(() => {
    if (code) return;
    void endpoints
      .getKeys()
      .then((reply) => {
        const list = (reply as { keys?: { name?: string; origin?: unknown }[] })?.keys ?? [];
        setKeys(list.filter((k) => k.origin && typeof k.name === 'string').map((k) => k.name as string));
      })
      .catch(() => setKeys([]));
  }, [code]);
  const remove = async () => {
    setBusy(true);
    setError(null);
    await runStep(async () => {
      await confirmPresence(presenceReason.revoke(code ? 'this recovery code' : name));
      store.set((await endpoints.revokeDevice(holder.id, { reason: code ? 'compromised' : why })) as SyncAccount);
    }, setError);
    setBusy(false);
  };
  return (
    <div className="dv-remove" role="group" aria-label={`Remove ${name}`}>
      {code ? (
        <p>It stops opening your account at once, and every key changes. Your devices stay.</p>
      ) : (
        <>
          <p>{`${name} can't read anything new: every key changes now. What it already synced stays on it.`}</p>
          <FlowChoices name={`why-${holder.id}`} label="Why is it going?" value={why} onChange={setWhy} options={WHY} />
          {why === 'compromised' ? <p className="dv-warn">Treat what it synced as seen: change any password or key kept in your notes.</p> : null}
          {keys.length > 0 ? (
            <p>{`It could also read synced keys: ${keys.join(', ')}. Review them in Settings › Privacy › Plugin keys and Settings › AI.`}</p>
          ) : null}
        </>
      )}
      <PanelFoot error={error} busy={busy} onCancel={onCancel} onAction={() => void remove()}>
        {busy ? 'Removing…' : code ? 'Remove code' : `Remove ${name}`}
      </PanelFoot>
    </div>
  );
}

/** The error line and the two buttons under an inline confirmation. */
function PanelFoot({ error, busy, onCancel, onAction, children }: { error: string | null; busy: boolean; onCancel: () => void; onAction: () => void; children: ReactNode }) {
  return (
    <>
      {error ? (
        <p className="st-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dv-remove-foot">
        <Button variant="secondary" disabled={busy} onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="danger" disabled={busy} onClick={onAction}>
          {children}
        </Button>
      </div>
    </>
  );
}

function LeavePanel({ store }: { store: DeviceSetupStore }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const word = deviceWord();
  const leave = async () => {
    setBusy(true);
    setError(null);
    try {
      store.set((await endpoints.syncAccountLeave({ confirm: 'leave' })) as SyncAccount);
    } catch (e) {
      setError(errorMessage(e));
    }
    setBusy(false);
  };
  return (
    <SettingsGroup>
      <ErrorRow error={store.problem?.message ?? ''} retry={() => void store.refresh()} />
      {asking ? (
        <div className="dv-remove">
          <p>{`This ${word} forgets the account it belonged to and starts as a new device of the one the cloud serves now. Your notes on it stay.`}</p>
          <PanelFoot error={error} busy={busy} onCancel={() => setAsking(false)} onAction={() => void leave()}>
            {busy ? 'Leaving…' : 'Leave old account'}
          </PanelFoot>
        </div>
      ) : (
        <SettingsRow label="Leave old account…" onClick={() => setAsking(true)} />
      )}
    </SettingsGroup>
  );
}

function RecoveryCodePage({ store }: { store: DeviceSetupStore }) {
  const has = store.status?.recovery === true;
  return (
    <SettingsPage title="Recovery code" back={{ label: 'Devices', path: ['devices'] }}>
      <SecurityStack compact={false} />
      <AlertsSection />
      <SettingsGroup title="Recovery code">
        {has ? <SettingsRow label="Check" onClick={() => store.open({ kind: 'check' })} /> : null}
        <SettingsRow label={has ? 'Replace' : 'Make recovery code'} onClick={() => store.open({ kind: 'new-code' })} />
        <SettingsRow label="Save PDF" meta="A blank page to copy your code onto" onClick={() => void pdfBlank(store)} />
        {has ? <SettingsRow label="Use recovery code" meta="Take back the account" onClick={() => store.open({ kind: 'recover' })} /> : null}
      </SettingsGroup>
    </SettingsPage>
  );
}

