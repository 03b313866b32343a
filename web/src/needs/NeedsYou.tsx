// The Needs-you button and panel: everything that waits for the person, in one list.
import { AlertTriangle, Bell, Cloud, KeyRound, Laptop, RefreshCw, ShieldAlert, Smartphone, X } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { reloadApp } from '../api/hostActions';
import { hostFlags } from '../boot/host';
import { syncSpace } from '../account/DeviceSetupFlow';
import {
  RecoveryCheckSchedule,
  REKEY_SLOW,
  alertKey,
  cancelGroup,
  deviceSetupStore,
  groupChanges,
  rekeyingStart,
  useAccountWatch,
  useDeviceSetup,
} from '../account/deviceSetupStore';
import { alertTitle, shownAlerts } from '../account/notices';
import { reviewDevices } from '../account/SecurityNotices';
import { recoveryChangeText } from '../account/texts';
import type { SecurityAlert, SyncAccount } from '../account/types';
import { ApprovalRequestCard } from '../compute/ApprovalRequestCard';
import { useCompute } from '../compute/computeStore';
import { useSpaceStatus } from '../data/spaceStatus';
import { errorMessage } from '../store/api';
import { appStore, type AppStore } from '../store/appStore';
import { readKey, readTextList, writeKey } from '../store/storage';
import { useStorageChanges } from '../store/useStorageChanges';
import { useSelect } from '../editor/useSelect';
import { restartAndInstall, useUpdateStatus } from '../updates/updateService';
import { cx } from '../shared/ui/classes';
import { IconButton } from '../shared/ui/controls';
import { timeLeft, useLayout, useNow } from '../shared/ui/layout';
import { Menu } from '../shared/ui/Popup';
import { Sheet } from '../shared/ui/Modal';
import { needsCount, needsItems, type NeedItem } from './needsLogic';

const FIRST_SEEN = 'tovrin.first-seen';
const SYNC_HIDDEN = 'tovrin.sync-suggestion-hidden';
const SYNC_HIDDEN_KEPT = 20;

/** When the page first ran; written when missing or not above 0 (a storage failure counts as now). */
export function firstSeen(now = Date.now()): number {
  const stored = Number(readKey(FIRST_SEEN));
  if (Number.isFinite(stored) && stored > 0) return stored;
  writeKey(FIRST_SEEN, String(now));
  return now;
}

function hideSync(id: string): void {
  const list = readTextList(SYNC_HIDDEN).filter((x) => x !== id);
  writeKey(SYNC_HIDDEN, JSON.stringify([...list, id].slice(-SYNC_HIDDEN_KEPT)));
}

function topNotesWithText(store: AppStore): number {
  let n = 0;
  for (const b of store.children(null)) if (b.text.trim() !== '') n++;
  return n;
}

/**
 * The items, built again when what they are built from changes: the account store (local dismissals announce
 * themselves through it), the compute store, the space status, the update status, the count of notes with text,
 * the minute, and local storage changed by another window. Other changes of the application store leave them be.
 */
export function useNeeds(store: AppStore = appStore): NeedItem[] {
  const account = useDeviceSetup();
  const compute = useCompute();
  const status = useSpaceStatus();
  const update = useUpdateStatus();
  const notesWithText = useSelect(store, topNotesWithText, Object.is);
  const now = useNow(60_000);
  const stored = useStorageChanges();
  const asking = compute.view?.asking;
  const current = status.current;
  const space = current ? { id: current.id, name: current.name, kind: current.kind } : null;
  const ready = hostFlags.desktop && update?.state === 'ready' && update.version ? update.version : null;
  return useMemo(() => {
    const s: SyncAccount | null = account.status;
    const user = account.user();
    const holders = s?.holders ?? [];
    const alerts = s
      ? shownAlerts(account.alerts(), s).map((alert) => ({
          alert,
          key: alertKey(alert),
          title: alertTitle(alert, holders),
          // Review goes to the holder only while the account still lists it.
          holder: alert.holder && holders.some((h) => h.id === alert.holder) ? alert.holder : null,
        }))
      : [];
    const changes = groupChanges(s?.pendingRecoveryChanges ?? []).map((group) => {
      const text = recoveryChangeText(group[0], { holders });
      return { group, title: text.title, mine: text.mine };
    });
    const rekeying = s?.rekeying ?? null;
    return needsItems({
      user,
      state: s?.state ?? null,
      requests: s?.requests ?? [],
      asking: asking ?? [],
      alerts,
      changes,
      rekey: rekeying ? { to: rekeying.to, stuck: now - rekeyingStart(rekeying, now) > REKEY_SLOW } : null,
      liveDevices: account.liveDevices().length,
      setupOffered: user ? RecoveryCheckSchedule.joinOffered(user) : true,
      codeCheck: s?.codeCheck === true,
      recovery: s?.recovery === true,
      checkDue: user ? RecoveryCheckSchedule.checkDue(user, now) : false,
      secondHidden: user ? RecoveryCheckSchedule.secondDeviceHidden(user, now) : true,
      update: ready,
      space,
      syncHidden: space ? readTextList(SYNC_HIDDEN).includes(space.id) : true,
      notesWithText,
      firstSeen: firstSeen(now),
      now,
    });
    // `space` is new at every render: it counts through its parts.
  }, [account, account.getVersion(), asking, space?.id, space?.name, space?.kind, ready, notesWithText, now, stored]);
}

const ICONS: Readonly<Record<string, ReactNode>> = {
  join: <Smartphone size={16} aria-hidden="true" />,
  job: <Cloud size={16} aria-hidden="true" />,
  alert: <ShieldAlert size={16} aria-hidden="true" />,
  'recovery-change': <KeyRound size={16} aria-hidden="true" />,
  rekey: <RefreshCw size={16} aria-hidden="true" />,
  setup: <Laptop size={16} aria-hidden="true" />,
  check: <KeyRound size={16} aria-hidden="true" />,
  update: <RefreshCw size={16} aria-hidden="true" />,
  'second-device': <Smartphone size={16} aria-hidden="true" />,
  sync: <Cloud size={16} aria-hidden="true" />,
};

/** Runs an item's action; recovery-change and re-keying actions keep the panel open to show their result. */
async function runNeed(op: string, arg: unknown, store: AppStore): Promise<void> {
  const user = deviceSetupStore.user();
  switch (op) {
    case 'approve':
      deviceSetupStore.open({ kind: 'approve', reqId: String(arg) });
      return;
    case 'devices':
      // To the added holder, scrolled to and marked, or to the list.
      reviewDevices(typeof arg === 'string' ? arg : null);
      return;
    case 'hide-alert':
      deviceSetupStore.dismissAlert(arg as SecurityAlert);
      return;
    case 'cancel-change': {
      const group = arg as Parameters<typeof cancelGroup>[0];
      const reply = await cancelGroup(group, null);
      deviceSetupStore.noteCancelled(group[0]);
      deviceSetupStore.set(reply);
      return;
    }
    case 'rekey': {
      const first = deviceSetupStore.status?.rekeying?.revoked[0];
      if (!first) return;
      deviceSetupStore.set((await endpoints.revokeDevice(first, { reason: 'lost' })) as SyncAccount);
      return;
    }
    case 'setup':
      if (user) RecoveryCheckSchedule.markJoinOffered(user);
      deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'device' } });
      return;
    case 'setup-offered':
      if (user) RecoveryCheckSchedule.markJoinOffered(user);
      deviceSetupStore.changed();
      return;
    case 'check':
      deviceSetupStore.open({ kind: 'check' });
      return;
    case 'check-answered':
      if (user) RecoveryCheckSchedule.checkAnswered(user);
      deviceSetupStore.changed();
      return;
    case 'restart':
      await restartAndInstall();
      return;
    case 'add-device':
      deviceSetupStore.open({ kind: 'add-device' });
      return;
    case 'hide-second':
      if (user) RecoveryCheckSchedule.hideSecondDevice(user);
      deviceSetupStore.changed();
      return;
    case 'sync': {
      const space = (await endpoints.getSpaces().then((l) => l as { spaces: { id: string; name: string }[]; current: string })) ?? null;
      const current = space?.spaces.find((x) => x.id === space.current);
      if (!current) return;
      if ((await syncSpace(current)) !== 'syncing') return;
      store.saveOnExit();
      await endpoints.syncSpace(current.id);
      reloadApp();
      return;
    }
    case 'hide-sync':
      hideSync(String(arg));
      deviceSetupStore.changed();
      return;
  }
}

function NeedRow({ item, store, close }: { item: NeedItem; store: AppStore; close: () => void }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const now = useNow(item.until !== undefined ? 1000 : 60_000);
  const act = async (op: string, arg: unknown, closes: boolean) => {
    if (closes) close();
    setRunning(true);
    setError(null);
    try {
      await runNeed(op, arg, store);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setRunning(false);
    }
  };
  const stays = item.kind === 'recovery-change' || item.kind === 'rekey';
  return (
    <div className="ny-row" data-kind={item.kind}>
      <span className={cx('ny-icon', item.warn && 'warn')}>{item.warn ? <AlertTriangle size={16} aria-hidden="true" /> : ICONS[item.kind]}</span>
      {!item.reminder ? <span className="ny-dot" aria-hidden="true" /> : null}
      <span className="ny-line">
        <span>{item.line}</span>
        {error ? <span className="ny-error">{error}</span> : item.until !== undefined ? <span className="ny-until">{timeLeft(item.until, now)}</span> : null}
      </span>
      {item.action ? (
        <button type="button" className="ny-act" disabled={running} onClick={() => void act(item.action!.op, item.action!.arg, !stays)}>
          {item.action.label}
        </button>
      ) : null}
      {item.dismiss ? (
        <IconButton className="ny-dismiss" label={item.dismiss.label} title={item.dismiss.hint} onClick={() => void act(item.dismiss!.op, item.dismiss!.arg, false)}>
          <X size={14} aria-hidden="true" />
        </IconButton>
      ) : null}
    </div>
  );
}

function NeedsList({ items, store, close }: { items: NeedItem[]; store: AppStore; close: () => void }) {
  const reduced = useReducedMotion() ?? false;
  const account = useDeviceSetup();
  useAccountWatch(account);
  return (
    <div className="needs-you" role="list" aria-label="Needs you">
      <AnimatePresence initial={false}>
        {items.map((item) => (
          <m.div
            key={item.id}
            role="listitem"
            initial={reduced ? false : { height: 0, opacity: 0 }}
            animate={{ height: 'auto', opacity: 1 }}
            exit={reduced ? { opacity: 0, transition: { duration: 0 } } : { height: 0, opacity: 0 }}
            transition={{ duration: reduced ? 0 : 0.18 }}
          >
            {item.request ? (
              <ApprovalRequestCard request={item.request} anchor={`approval-${item.request.job}`} />
            ) : (
              <NeedRow item={item} store={store} close={close} />
            )}
          </m.div>
        ))}
      </AnimatePresence>
    </div>
  );
}

export function NeedsYouPanel({ store = appStore }: { store?: AppStore }) {
  const items = useNeeds(store);
  const compute = useCompute();
  const open = useSelect(store, (s) => s.popover === 'needs', Object.is);
  const focus = useSelect(store, (s) => s.needsFocus, Object.is);
  const layout = useLayout();
  const button = useRef<HTMLButtonElement>(null);
  const count = needsCount(items);
  const close = () => store.setPopover(null);
  const hadItems = useRef(items.length > 0);

  // An open panel closes by itself when its last item goes away.
  useEffect(() => {
    if (open && hadItems.current && items.length === 0) store.setPopover(null);
    hadItems.current = items.length > 0;
  }, [open, items.length, store]);

  // Opened on a job: its card is scrolled into view and its primary button takes the focus.
  useEffect(() => {
    if (!open || !focus) return;
    const t = setTimeout(() => {
      const card = document.getElementById(`approval-${focus}`);
      card?.scrollIntoView({ block: 'nearest' });
      card?.querySelector<HTMLButtonElement>('.ui-request-primary')?.focus();
    }, 50);
    return () => clearTimeout(t);
  }, [open, focus, items.length]);

  if (items.length === 0 && !open) return null;
  const panel = (
    <>
      {items.length > 0 ? (
        <NeedsList items={items} store={store} close={close} />
      ) : (
        <p className="needs-empty">Nothing needs you</p>
      )}
      {compute.view?.available ? (
        <button
          type="button"
          className="needs-foot"
          onClick={() => {
            close();
            store.go({ name: 'settings', path: ['jobs'] });
          }}
        >
          Cloud jobs
        </button>
      ) : null}
    </>
  );
  return (
    <>
      <button
        ref={button}
        type="button"
        className={cx('needs-button', count > 0 && 'waiting')}
        aria-label={count > 0 ? `Needs you, ${count}` : 'Needs you'}
        title="Needs you"
        aria-expanded={open}
        onClick={() => (open ? close() : store.openNeeds())}
      >
        <Bell size={16} aria-hidden="true" />
        {layout !== 'compact' ? <span className="needs-label">Needs you</span> : null}
        {count > 0 ? <span className="needs-count">{count}</span> : null}
      </button>
      {open ? (
        layout === 'compact' ? (
          <Sheet title="Needs you" onClose={close} className="needs-sheet">
            {panel}
          </Sheet>
        ) : (
          <Menu label="Needs you" anchor={button.current} onClose={close} align="end" role="dialog" className="needs-menu" width={380}>
            <h2 className="needs-title">Needs you</h2>
            {panel}
          </Menu>
        )
      ) : null}
    </>
  );
}
