// The page's status bar: the save status, the space's sync state, the AI chip with its "AI and work" popover, what
// is being read, the derived data's last error, the Tovrin Compute jobs that wait, and the app-update chip.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { hostFlags } from '../host/host';
import { useCompute } from '../compute/computeStore';
import { refreshSpaceStatus, spaceStatusLabel, useSpaceStatus } from '../data/spaceStatus';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { cx } from '../shared/ui/classes';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function readingText(extracting: number, working: boolean, pending: number): string | null {
  if (extracting > 0) return `Reading ${plural(extracting, 'file', 'files')}`;
  if (working) return 'Reading new paragraphs';
  if (pending > 0) return `${plural(pending, 'paragraph', 'paragraphs')} to read`;
  return null;
}

export function waitingJobsText(n: number): string {
  return `${n === 1 ? '1 Tovrin Compute job waits' : `${n} Tovrin Compute jobs wait`} for this desktop`;
}

/** Where the popover stands: above the chip, kept inside the window. */
export function aiPopoverPlace(chip: { left: number; top: number }, win: { width: number; height: number }) {
  return { left: Math.max(8, Math.min(chip.left - 12, win.width - 460)), bottom: win.height - chip.top + 8 };
}

export function StatusBar({ store = appStore, save, update }: { store?: AppStore; save: ReactNode; update?: ReactNode }) {
  const status = useSpaceStatus();
  const compute = useCompute();
  const derived = useStore((s) => s.derived, store);
  const open = useStore((s) => s.popover === 'ai', store);
  const chip = useRef<HTMLButtonElement>(null);
  const current = status.current;
  const sync = spaceStatusLabel(current, status.sync);

  useEffect(() => {
    const focus = () => void refreshSpaceStatus();
    window.addEventListener('focus', focus);
    return () => window.removeEventListener('focus', focus);
  }, []);

  const view = compute.view;
  const waiting = view?.ready ? view.asking.filter((r) => r.state === 'asking').length : 0;
  const reading = readingText(derived.extracting ?? 0, derived.status?.working === true, derived.pending?.length ?? 0);
  const lastError = typeof derived.status?.lastError === 'string' && derived.status.lastError !== '' ? derived.status.lastError : null;
  const lastSync = status.sync?.lastSyncAt ? new Date(status.sync.lastSyncAt).toLocaleString() : null;
  const ai = status.ai;
  return (
    <div className="statusbar" role="status" aria-label="Status">
      {save}
      {current ? (
        <span className="statusbar-sync" title={lastSync ? `Last synced ${lastSync}` : undefined}>
          <span className={cx('sync-dot', sync.tone, status.sync?.state === 'syncing' && 'busy')} aria-hidden="true" />
          {sync.label}
        </span>
      ) : null}
      <button
        ref={chip}
        type="button"
        className={cx('ai-chip', ai && !ai.on && 'off', open && 'open')}
        title="Where this space's AI and work run"
        aria-expanded={open}
        onClick={() => store.setPopover(open ? null : 'ai')}
      >
        {ai ? (ai.on ? `${ai.name} · ${ai.chip.label}` : ai.name) : 'AI'}
      </button>
      {reading ? <span className="statusbar-reading">{reading}</span> : null}
      {lastError ? (
        <span className="statusbar-error" title={lastError}>
          {lastError.slice(0, 60)}
        </span>
      ) : null}
      {waiting > 0 ? (
        <button type="button" className="statusbar-jobs" onClick={() => store.go({ name: 'settings', path: ['jobs'] })}>
          {waitingJobsText(waiting)}
        </button>
      ) : null}
      <span className="statusbar-spacer" />
      {update}
      {open ? <AiPopover store={store} chip={chip.current} /> : null}
    </div>
  );
}

interface SpaceAiView {
  detail?: string | null;
  here?: { ok?: boolean; reason?: string | null } | null;
  peers?: { id: string; kind: string; online?: boolean; ready?: boolean; reason?: string | null; name?: string | null }[];
}

function AiPopover({ store, chip }: { store: AppStore; chip: HTMLButtonElement | null }) {
  const status = useSpaceStatus();
  const derived = useStore((s) => s.derived, store);
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<SpaceAiView | null>(null);
  const current = status.current;
  useEffect(() => {
    if (!current) return;
    let live = true;
    endpoints
      .getSpaceAi(current.id)
      .then((v) => live && setView(v as SpaceAiView))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [current?.id]);
  useEffect(() => {
    const close = () => store.setPopover(null);
    const press = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !chip?.contains(t)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('mousedown', press);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', press);
      document.removeEventListener('keydown', key);
    };
  }, [store, chip]);
  const rect = chip?.getBoundingClientRect() ?? { left: 8, top: window.innerHeight };
  const place = aiPopoverPlace(rect, { width: window.innerWidth, height: window.innerHeight });
  const ai = status.ai;
  const pending = derived.pending?.length ?? 0;
  const extracting = derived.extracting ?? 0;
  const working = derived.status?.working === true;
  const thisName = hostFlags.phone ? 'This iPhone' : 'This computer';
  return (
    <div ref={box} className="ai-pop" role="dialog" aria-label="AI and work" style={{ left: place.left, bottom: place.bottom }}>
      <h3 className="ai-pop-title">{current ? `${current.name}'s AI and work` : 'This space'}</h3>
      <section className="ai-pop-group">
        <h4>Models</h4>
        <p>
          {ai?.name ?? 'AI'}
          {ai?.on ? <span className="ai-pop-chip">{ai.chip.label}</span> : null}
        </p>
        <p className="ai-pop-detail">{ai?.on ? (view?.detail ?? '') : "Nothing reads this space's notes until you choose where its AI runs."}</p>
      </section>
      <section className="ai-pop-group">
        <h4>Where its work runs</h4>
        <p>
          {thisName}: {view?.here?.ok ? 'Running here' : (view?.here?.reason ?? 'Not here')}
        </p>
        {(view?.peers ?? []).map((p) => (
          <p key={p.id}>
            {p.kind === 'cloud' ? 'Tovrin Compute' : (p.name ?? (p.kind === 'phone' ? 'A phone' : 'A computer'))}:{' '}
            {p.online ? (p.ready ? 'Online, can run it' : (p.reason ?? 'Online')) : 'Offline'}
          </p>
        ))}
      </section>
      <section className="ai-pop-group">
        <h4>Working now</h4>
        {pending > 0 || working || extracting > 0 ? (
          <>
            {pending > 0 || working ? <p>{`Tovrin · reading ${pending > 0 ? plural(pending, 'paragraph', 'paragraphs') : 'new paragraphs'}`}</p> : null}
            {extracting > 0 ? <p>{`Reading ${plural(extracting, 'file', 'files')}`}</p> : null}
          </>
        ) : (
          <p>Nothing right now</p>
        )}
      </section>
      <footer className="ai-pop-foot">
        {current ? <a href={`#/settings/space/${encodeURIComponent(current.id)}/ai`}>{`${current.name} › AI settings`}</a> : null}
        {!hostFlags.phone ? <a href="#/settings/privacy/network">What left this device</a> : null}
      </footer>
    </div>
  );
}
