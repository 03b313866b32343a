// The space switcher: the button with the current space in the frame's bar, its menu (this space's actions, the
// other spaces, the account's spaces not on this device, new space, device set-up, settings, the account) and the
// picker of all spaces.
import { ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { reloadApp } from '../api/hostActions';
import { hostCapabilities, hostFlags } from '../host/host';
import { bringErrorText, bringGate, syncSpace } from '../account/setupGates';
import { deviceSetupStore, useDeviceSetup } from '../account/deviceSetupStore';
import { saveState } from '../actions/SaveStatus';
import { spaceMarkTone, spaceStatusLabel, useSpaceStatus, type Space } from '../data/spaceStatus';
import { errorMessage } from '../store/model/api';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { cx } from '../shared/ui/classes';
import { useLayout } from '../lib/layout';
import { Sheet } from '../shared/ui/Modal';
import { Menu, MenuItem, MenuSeparator } from '../shared/ui/Popup';
import { lazyPart } from '../shared/ui/lazyPart';
import { startNewSpace } from './journey';

// The picker of all spaces opens from the menu, never with the page: loaded then (or ahead, once the first screen is in).
const SpacePicker = lazyPart(() => import('../shared/feedback/SpacePicker').then((m) => m.SpacePicker));

const SWITCH_PAUSE = 200;
const OTHER_SPACES = 5;
const ACCOUNT_SPACES = 3;

export function SpaceMark({ id, large }: { id: string; large?: boolean }) {
  return <span className={cx('space-mark', spaceMarkTone(id), large && 'large')} aria-hidden="true" />;
}

/** The current space first, then by last opened (else made), newest first. */
export function orderSpaces(spaces: readonly Space[], currentId: string | null): Space[] {
  const when = (s: Space) => s.lastOpenedAt ?? s.createdAt ?? 0;
  return [...spaces].sort((a, b) => {
    if (a.id === currentId) return -1;
    if (b.id === currentId) return 1;
    return when(b) - when(a);
  });
}

/** Whether the menu offers "All spaces…": more spaces or account spaces exist than it shows. */
export function hasMoreSpaces(others: number, away: number): boolean {
  return others > OTHER_SPACES || away > ACCOUNT_SPACES;
}

/** What the menu's rows do; each closes the menu first. */
export function spaceActions(close: () => void, setBusy: (text: string | null) => void, store: AppStore = appStore) {
  const move = async (text: string, call: () => Promise<unknown>) => {
    setBusy(text);
    store.toast(text);
    store.saveOnExit();
    const frame = document.querySelector('.frame');
    frame?.setAttribute('data-switching', '');
    try {
      await Promise.all([call(), new Promise((r) => setTimeout(r, SWITCH_PAUSE))]);
      reloadApp();
    } catch (e) {
      frame?.removeAttribute('data-switching');
      store.toast(errorMessage(e), 'error');
      setBusy(null);
    }
  };
  return {
    switchTo(space: Space, currentId: string | null) {
      close();
      if (space.id === currentId) return;
      void move(`Opening ${space.name}…`, () => endpoints.openSpace(space.id));
    },
    async sync(space: Space) {
      close();
      const answer = await syncSpace(space).catch(() => 'refused' as const);
      if (answer === 'syncing') await move(`Syncing ${space.name}…`, () => endpoints.syncSpace(space.id));
    },
    async bring(space: { space: string; name: string }): Promise<boolean> {
      if (!(await bringGate())) {
        close();
        return false;
      }
      await endpoints.joinCloudSpace(space.space);
      store.saveOnExit();
      document.querySelector('.frame')?.setAttribute('data-switching', '');
      await new Promise((r) => setTimeout(r, SWITCH_PAUSE));
      reloadApp();
      return true;
    },
    newSpace() {
      close();
      startNewSpace();
    },
  };
}

export function SpaceSwitcher({ store = appStore, pill }: { store?: AppStore; pill?: boolean }) {
  const status = useSpaceStatus();
  const account = useDeviceSetup();
  const popover = useStore((s) => s.popover, store);
  const offline = useStore((s) => s.offline, store);
  const saving = useStore((s) => s.saving, store);
  const unsent = useStore((s) => s.queue.length > 0 || s.inflight.length > 0 || s.textTimers.size > 0, store);
  const updates = useStore((s) => s.storeUpdates, store);
  const compact = useLayout() === 'compact';
  const open = popover === 'space';
  const picking = popover === 'spaces';
  const button = useRef<HTMLButtonElement>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [accountSpaces, setAccountSpaces] = useState<{ space: string; name: string }[]>([]);
  const current = status.current;
  const sync = spaceStatusLabel(current, status.sync);
  const close = () => store.setPopover(null);
  const actions = spaceActions(close, setBusy, store);

  useEffect(() => {
    if (!open && !picking) return;
    let live = true;
    endpoints
      .getCloudSpaces()
      .then((answer) => {
        // Each names its space as `space`, or as `id` in the notes server's account answer.
        const list = (answer as { spaces?: { space?: unknown; id?: unknown; name?: unknown }[] })?.spaces ?? [];
        const found = list.map((s) => ({ space: s.space ?? s.id, name: String(s.name ?? '') }));
        if (live) setAccountSpaces(found.filter((s): s is { space: string; name: string } => typeof s.space === 'string'));
      })
      .catch(() => live && setAccountSpaces([]));
    return () => {
      live = false;
    };
  }, [open, picking]);

  const ordered = orderSpaces(status.spaces, current?.id ?? null);
  const others = ordered.filter((s) => s.id !== current?.id);
  const away = accountSpaces.filter((a) => !status.spaces.some((s) => s.id === a.space));
  const enrolled = account.status?.state === 'enrolled';
  const name = current?.name ?? 'Tovrin';
  const save = saveState({ offline, unsent, saving, space: current, sync: status.sync });
  const headLine =
    save.kind !== 'saved' ? save.text : [sync.label, status.ai ? (status.ai.on ? status.ai.name : 'AI off') : null].filter(Boolean).join(' · ');
  const goTo = (then: () => void) => () => {
    close();
    then();
  };

  const panel = (
    <div className="switcher-panel">
      {current ? (
        <div className="switcher-head">
          <SpaceMark id={current.id} large />
          <div>
            <div className="switcher-title">{busy ?? current.name}</div>
            <div className="switcher-line">
              <span className={cx('sync-dot', sync.tone)} aria-hidden="true" />
              {headLine}
            </div>
          </div>
        </div>
      ) : null}
      {current && current.kind !== 'synced' ? (
        <MenuItem hint="End-to-end encrypted before it leaves this device" onClick={() => void actions.sync(current)}>
          Sync this space
        </MenuItem>
      ) : null}
      {current ? <MenuItem onClick={goTo(() => store.go({ name: 'settings', path: ['space', current.id] }))}>Space settings</MenuItem> : null}
      {others.length > 0 ? <MenuSeparator /> : null}
      {others.slice(0, OTHER_SPACES).map((s) => (
        <MenuItem key={s.id} icon={<SpaceMark id={s.id} />} hint={spaceStatusLabel(s, null, false).label} onClick={() => actions.switchTo(s, current?.id ?? null)}>
          {s.name}
        </MenuItem>
      ))}
      {away.length > 0 ? <div className="switcher-section">On your account</div> : null}
      {away.slice(0, ACCOUNT_SPACES).map((a) => (
        <BringRow key={a.space} space={a} bring={actions.bring} />
      ))}
      {hasMoreSpaces(others.length, away.length) ? <MenuItem onClick={() => store.setPopover('spaces')}>All spaces…</MenuItem> : null}
      <MenuSeparator />
      <MenuItem onClick={actions.newSpace}>New space</MenuItem>
      {enrolled ? (
        <MenuItem onClick={goTo(() => deviceSetupStore.open({ kind: 'add-device' }))}>Add a device</MenuItem>
      ) : (
        <MenuItem onClick={goTo(() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'device' } }))}>Set up this device</MenuItem>
      )}
      {compact ? (
        <>
          <MenuItem onClick={goTo(() => store.setMainView('inbox'))}>Replies & mentions</MenuItem>
          <MenuItem
            onClick={goTo(() => store.setMainView('plugins'))}
            hint={updates > 0 && hostCapabilities.plugins === 'run' ? <span className="switcher-updates">Updates</span> : undefined}
          >
            Plugins
          </MenuItem>
        </>
      ) : null}
      <MenuItem onClick={goTo(() => store.go({ name: 'settings', path: [] }))}>Settings</MenuItem>
      <MenuSeparator />
      {account.email ? (
        <MenuItem className="switcher-account" hint="Signed in" onClick={goTo(() => store.go({ name: 'settings', path: ['account'] }))}>
          {account.email}
        </MenuItem>
      ) : (
        <MenuItem
          className="switcher-account"
          onClick={goTo(() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'account' } }))}
        >
          Sign in
        </MenuItem>
      )}
    </div>
  );

  let popup: ReactNode = null;
  if (open && compact && pill) {
    popup = (
      <Sheet title="Spaces" onClose={close} className="switcher-sheet">
        {panel}
      </Sheet>
    );
  } else if (open) {
    popup = (
      <Menu label="Spaces" anchor={button.current} onClose={close} className="switcher-menu" width={300}>
        {panel}
      </Menu>
    );
  } else if (picking) {
    popup = (
      <SpacePicker
        title="Spaces"
        anchor={button.current}
        sheet={compact}
        onClose={close}
        spaces={ordered.map((s) => ({
          id: s.id,
          name: s.name,
          mark: <SpaceMark id={s.id} />,
          line: spaceStatusLabel(s, s.id === current?.id ? status.sync : null, false).label,
          current: s.id === current?.id,
          disabled: busy !== null,
        }))}
        away={away.map((a) => ({ id: a.space, name: a.name, row: <BringRow space={a} bring={actions.bring} /> }))}
        awayTitle="On your account"
        onPick={(id) => {
          const space = ordered.find((s) => s.id === id);
          if (space) actions.switchTo(space, current?.id ?? null);
        }}
      />
    );
  }

  return (
    <>
      <button
        ref={button}
        type="button"
        className={cx('switcher', pill && 'pill')}
        aria-label="Switch space"
        title={current ? `${name} · ${sync.label}` : 'Switch space'}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => store.setPopover(open ? null : 'space')}
      >
        {current ? <SpaceMark id={current.id} /> : null}
        <span className="switcher-name">{busy ?? name}</span>
        {current ? <span className={cx('sync-dot', sync.tone)} aria-hidden="true" /> : null}
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {popup}
    </>
  );
}

function BringRow({ space, bring }: { space: { space: string; name: string }; bring: (s: { space: string; name: string }) => Promise<boolean> }) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="switcher-bring account-space">
      <span>{space.name}</span>
      {error ? <span className="switcher-error">{error}</span> : null}
      <button
        type="button"
        className="switcher-bring-button"
        disabled={pending}
        onClick={() => {
          setPending(true);
          setError(null);
          bring(space)
            .catch((e) => setError(bringErrorText(errorMessage(e))))
            .finally(() => setPending(false));
        }}
      >
        {hostFlags.phone ? 'Bring to this iPhone' : 'Bring to this device'}
      </button>
    </div>
  );
}
