// Whether the person's edits have reached the notes server.
import { CircleCheck, CloudOff, LoaderCircle } from 'lucide-react';
import { hostFlags, type HostFlags } from '../host/host';
import { spaceStatusLabel, useSpaceStatus, type Space, type SyncStatus } from '../data/spaceStatus';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';

const RECONNECTING = 'Keep Tovrin open while it reconnects.';

export interface SaveState {
  text: string;
  title: string;
  kind: 'offline' | 'saving' | 'saved';
}

/** The status's text and title. */
export function saveState(
  o: { offline: boolean; unsent: boolean; saving: boolean; space: Space | null; sync: SyncStatus | null },
  flags: Pick<HostFlags, 'desktop' | 'phone' | 'browserBuild'> = hostFlags,
): SaveState {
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
  const { current, sync } = useSpaceStatus();
  const state = saveState({ offline, unsent, saving, space: current, sync });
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
