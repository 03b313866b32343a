// The actions tray in its four places: on a paragraph's line, in the details pane, on a row of a plugin view and on
// the editing toolbar; plus the line's overflow, which the paragraph menu shows.
import { Fragment, useState, type MouseEvent, type ReactNode } from 'react';
import { Button, IconButton } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { Spinner } from '../shared/feedback/Spinner';
import type { AppStore, OfferedAction, TrayRequest } from '../store/appStore';
import type { Block } from '../api/types';
import { useSelect } from '../editor/useSelect';
import { useStore } from '../store/useStore';
import type { TrayAction } from '../editor/slots';
import { GlyphIcon } from '../facts/GlyphIcon';
import { useBoost, useCompute } from '../compute/computeStore';
import { useSpaceStatus } from '../data/spaceStatus';
import { cloudApplies, trayStanding, type StandingContext, type TrayStanding } from './standing';
import './actions.css';

export type TrayPlace = 'line' | 'detail' | 'row' | 'bar';

const LINE_BUILT_INS = 2;
const LINE_PLUGIN_ACTIONS = 3;

/** The buttons a place shows, re-read whenever what they show changes. */
function useOffered(store: AppStore, blockId: string, request: TrayRequest | null): OfferedAction[] {
  useSelect(store, (s) => s.actionSignature(blockId, request));
  return store.offeredActions(blockId, request);
}

/** On a line: the first two built-ins and the first three plugin buttons; the rest go to the paragraph menu. */
export function lineShare(actions: readonly OfferedAction[]): { line: OfferedAction[]; overflow: OfferedAction[] } {
  const builtins = actions.filter((a) => a.builtin);
  const plugin = actions.filter((a) => !a.builtin);
  return {
    line: [...builtins.slice(0, LINE_BUILT_INS), ...plugin.slice(0, LINE_PLUGIN_ACTIONS)],
    overflow: [...builtins.slice(LINE_BUILT_INS), ...plugin],
  };
}

/** The standing of a pending button's request, from the compute state (read only while such a button shows). */
function useStanding(store: AppStore, action: OfferedAction): TrayStanding {
  const compute = useCompute();
  const space = useSpaceStatus().current?.id ?? null;
  useStore((s) => s.plugins, store);
  const plugin = (store.plugins?.plugins ?? []).find((p) => (p as { id?: unknown }).id === action.pluginId) as StandingContext['plugin'];
  // The compute state is polled more often while a request that runs there is waited on.
  useBoost(cloudApplies({ plugin, compute: compute.view }));
  return trayStanding(action, { plugin, compute: compute.view, space });
}

function WithStanding({ store, action, children }: { store: AppStore; action: OfferedAction; children: (s: TrayStanding) => ReactNode }) {
  return <>{children(useStanding(store, action))}</>;
}

/** Draws a button with the standing of its request when it waits on one, else with none. */
function withStanding(store: AppStore, action: OfferedAction, draw: (s: TrayStanding | null) => ReactNode): ReactNode {
  return action.pending && action.since !== null ? (
    <WithStanding key={action.key} store={store} action={action}>
      {draw}
    </WithStanding>
  ) : (
    <Fragment key={action.key}>{draw(null)}</Fragment>
  );
}

/** A click on a button that waits: the job that needs the person opens in the Needs-you panel, an ended one its page. */
function followStanding(store: AppStore, state: TrayStanding): void {
  if (state.kind === 'needs') store.openNeeds(state.job);
  else if (state.kind === 'earlier') store.go({ name: 'settings', path: ['jobs', state.job] });
}

function run(store: AppStore, action: OfferedAction) {
  action.run().catch((e: unknown) => store.toast(e instanceof Error ? e.message : String(e), 'error'));
}

/** A button of the line, row and bar places: an icon button when it has an icon (or is pending), else a text button. */
function TrayButton({ store, action, place, state }: { store: AppStore; action: OfferedAction; place: TrayPlace; state: TrayStanding | null }) {
  const size = place === 'bar' ? 20 : 16;
  const onClick = (e: MouseEvent) => {
    e.stopPropagation();
    if (state === null) run(store, action);
    else followStanding(store, state);
  };
  const common = {
    className: cx('tray-button', action.active && 'on', action.pending && 'pending'),
    title: action.label,
    'aria-pressed': action.active === true ? true : undefined,
    disabled: state?.kind === 'waiting',
    // The bar never takes the focus from the text being edited; a line's built-ins are skipped by Tab.
    tabIndex: place === 'bar' || (place === 'line' && action.builtin) ? -1 : undefined,
    onMouseDown: (e: MouseEvent) => {
      e.stopPropagation();
      if (place === 'bar') e.preventDefault();
    },
    onClick,
  };
  if (action.icon !== null || action.pending) {
    const label = action.pending ? `${action.label}, ${state?.text ?? 'waiting'}` : action.label;
    return (
      <IconButton variant="ghost" label={label} {...common}>
        {action.pending ? <Spinner size={size} /> : <GlyphIcon name={action.icon} size={size} filled={action.active === true} />}
      </IconButton>
    );
  }
  return (
    <Button variant="ghost" {...common}>
      {action.label}
    </Button>
  );
}

export function LineTray({ store, block }: { store: AppStore; block: Block }) {
  const { line } = lineShare(useOffered(store, block.id, null));
  if (line.length === 0) return null;
  return (
    <span className="tray-line" onClick={(e) => e.stopPropagation()}>
      {line.map((a) => withStanding(store, a, (state) => <TrayButton store={store} action={a} place="line" state={state} />))}
    </span>
  );
}

/** The paragraph menu's share of the tray. */
export function trayOverflow(store: AppStore, block: Block): TrayAction[] {
  return lineShare(store.offeredActions(block.id)).overflow.map((a) => ({
    key: a.key,
    label: a.label,
    plugin: a.pluginName,
    icon: a.icon ? <GlyphIcon name={a.icon} size={15} filled={a.active === true} /> : undefined,
    pending: a.pending,
    active: a.active === true,
    run: a.run,
  }));
}

/** The details pane's row: every button as text with its icon. */
export function DetailTray({ store, blockId }: { store: AppStore; blockId: string }) {
  const actions = useOffered(store, blockId, null);
  const [running, setRunning] = useState<string | null>(null);
  if (actions.length === 0) return null;
  return (
    <div className="tray-detail" role="group" aria-label="Actions for this paragraph">
      {actions.map((a) =>
        withStanding(store, a, (state) => (
          <Button
            variant="ghost"
            className={cx('quiet', 'tray-action', a.active && 'on', a.pending && 'pending')}
            aria-pressed={a.active === true ? true : undefined}
            // A button that waits on a request still leads to the job that holds it up.
            disabled={a.pending && (state === null || state.kind === 'waiting')}
            onClick={() => {
              if (state !== null) {
                followStanding(store, state);
                return;
              }
              setRunning(a.key);
              a.run()
                .catch((e: unknown) => store.toast(e instanceof Error ? e.message : String(e), 'error'))
                .finally(() => setRunning((k) => (k === a.key ? null : k)));
            }}
          >
            {a.icon ? <GlyphIcon name={a.icon} size={15} filled={a.active === true} /> : null}
            <span>{running === a.key ? 'Saving…' : state !== null ? `${a.label}: ${state.text}` : a.label}</span>
          </Button>
        )),
      )}
    </div>
  );
}

/** Every button, for a row of a plugin view ("Actions") or the editing toolbar. */
export function TrayGroup({
  store,
  blockId,
  place,
  request = null,
}: {
  store: AppStore;
  blockId: string;
  place: 'row' | 'bar';
  request?: TrayRequest | null;
}) {
  const actions = useOffered(store, blockId, request);
  if (actions.length === 0) return null;
  return (
    <span className={cx('tray-group', `tray-${place}`)} role="group" aria-label="Actions">
      {actions.map((a) => withStanding(store, a, (state) => <TrayButton store={store} action={a} place={place} state={state} />))}
    </span>
  );
}
