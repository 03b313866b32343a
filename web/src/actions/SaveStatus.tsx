// Whether the person's edits have reached the notes server.
import { CircleCheck, CloudOff, LoaderCircle } from 'lucide-react';
import { hostFlags, type HostFlags } from '../host/host';
import { spaceStatusLabel, useSpaceStatus, type Space, type SyncStatus } from '../data/spaceStatus';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';

const RECONNECTING = 'Keep Tovrin open while it reconnects.';
/**
 * How long the server may be away before the desktop has stopped starting it again: it tries five times, after
 * 1, 2, 4, 8 and 16 s, and each start takes a few seconds.
 */
export const SERVER_GIVEN_UP_MS = 60_000;

export interface SaveState {
  text: string;
  title: string;
  kind: 'offline' | 'saving' | 'saved';
}

/**
 * The status's text and title. `offlineFor` is how long the server has not answered (ms): on the desktop, once it
 * has been away longer than the desktop goes on starting it again, the status says what the person can do rather
 * than promise a reconnection; elsewhere it says that the edits wait on this device.
 */
export function saveState(
  o: { offline: boolean; unsent: boolean; saving: boolean; space: Space | null; sync: SyncStatus | null; offlineFor?: number },
  flags: Pick<HostFlags, 'desktop' | 'phone' | 'browserBuild'> = hostFlags,
): SaveState {
  if (o.offline && (o.offlineFor ?? 0) >= SERVER_GIVEN_UP_MS) {
    if (flags.desktop) {
      return {
        kind: 'offline',
        text: o.unsent ? 'Restart Tovrin to save your edits' : 'Restart Tovrin to reconnect',
        title: "Tovrin's notes server has stopped and starts again when Tovrin restarts. Your edits are kept on this device.",
      };
    }
    return {
      kind: 'offline',
      text: o.unsent ? 'Edits waiting to save' : 'Connection unavailable',
      title: 'Your edits are kept on this device and are saved once the connection is back.',
    };
  }
  if (o.offline) return { kind: 'offline', text: o.unsent ? 'Edits waiting to save' : 'Connection unavailable', title: RECONNECTING };
  if (o.saving) return { kind: 'saving', text: 'Saving…', title: 'Saving your edits' };
  let title = flags.desktop || flags.phone || flags.browserBuild ? 'Saved on this device' : 'Saved on the connected computer';
  if (o.space?.kind === 'synced') {
    const label = spaceStatusLabel(o.space, o.sync, true, undefined, flags).label;
    if (label !== '') title += ` · ${label}`;
  }
  return { kind: 'saved', text: 'Saved', title };
}

export function SaveStatus({ store }: { store: AppStore }) {
  const offline = useStore((s) => s.offline, store);
  const saving = useStore((s) => s.saving, store);
  const unsent = useStore((s) => s.queue.length > 0 || s.inflight.length > 0 || s.textTimers.size > 0, store);
  // Read at each render: the store notifies at every try to reach the server while it is away.
  const offlineSince = useStore((s) => s.offlineSince, store);
  const offlineFor = offlineSince === null ? 0 : Date.now() - offlineSince;
  const { current, sync } = useSpaceStatus();
  const state = saveState({ offline, unsent, saving, space: current, sync, offlineFor });
  const Icon = state.kind === 'offline' ? CloudOff : state.kind === 'saving' ? LoaderCircle : CircleCheck;
  return (
    <span
      className={cx('save-status', offline && 'error')}
      role="status"
      aria-live="polite"
      title={state.title}
      data-offline={offline ? 'yes' : 'no'}
      data-saving={saving ? 'yes' : 'no'}
    >
      <Icon size={12} aria-hidden="true" className={state.kind === 'saving' ? 'ui-spinner' : undefined} />
      <span>{state.text}</span>
    </span>
  );
}
