// One plugin's page: what it is, whether it is on here, where it runs, what it did, what it may do and what the
// person approved, its data, and for plugin authors what it contributes. Turning it on goes through the install sheet.
import { useRef, useState, type ReactNode } from 'react';
import { UI_HALVES } from '../uiHalves';
import { AlertTriangle, ChevronDown, Clock, Cloud, Monitor } from 'lucide-react';
import { ApiError } from '../api/client';
import {
  getPluginActivity,
  getPluginErrors,
  getPluginInstall,
  getPlugins,
  getStorePlugin,
  getMigrations,
  getTypes,
  putPluginCloud,
  deleteStorePlugin,
  installStorePlugin,
  rerunPlugin,
  revokePluginGrant,
} from '../api/endpoints';
import { hostCapabilities } from '../host/host';
import { useData } from '../data/useData';
import { useSpaceStatus } from '../data/spaceStatus';
import { pluginsRoute } from '../router/route';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { relativeTime } from '../lib/format';
import { Badge, Button, SegmentedControl, Switch } from '../shared/ui/controls';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { useStore } from '../store/useStore';
import type { PluginBlocksMode } from '../store/appStore';
import { SpaceMark, orderSpaces, spaceActions } from '../spaces/SpaceSwitcher';
import {
  ConfirmDialog,
  Disclosure,
  LearnMore,
  SettingsGlyph,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
} from '../shared/settings';
import { InstallSheet } from './InstallSheet';
import { KindGlyph } from './glyphs';
import { SkeletonRows } from './parts';
import { OpenSpacePlacement } from '../spaces/PluginAiPlacement';
import { CloudRunStatus, cloudApplies } from '../compute/CloudRunStatus';
import { computeStore } from '../compute/computeStore';
import { PluginRunLogs } from '../compute/runLog';
import { GlyphIcon } from '../facts/GlyphIcon';
import { inAppPlugin, inSpace, type InAppPlugin } from './inApp';
import {
  addsGlyph,
  addsRows,
  addsSentences,
  needsApproval,
  pageState,
  readsFact,
  rerunToast,
  runsFact,
  sendsFact,
  storeAdds,
  storeSize,
  type CanItem,
  type PluginListing,
  type StorePage,
} from './pluginLogic';
import { MigrationCard, TypeCard } from '../system/SystemPage';
import type { MigrationInfo, TypeInfo } from '../system/systemWords';

const runsHere = hostCapabilities.plugins === 'run';

interface Props {
  store: AppStore;
  id: string;
  from: 'browse' | 'space' | 'build';
  sub: 'sent' | 'errors' | null;
}

async function storePage(id: string): Promise<StorePage | null> {
  try {
    return (await getStorePlugin(id)) as StorePage;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

export function PluginPage({ store, id, from, sub }: Props) {
  const status = useSpaceStatus();
  const space = status.current;
  const W = inAppPlugin(id);
  const inAppOn = useStore((s) => (W ? s.isPluginEnabled(id) : false), store);
  const listing = useData(async () => (await getPlugins()) as { plugins?: PluginListing[] }, [id]);
  const storeAnswer = useData(() => storePage(id), [id]);
  // Without a store page, what it may do is what it asks for, as the server words it for its install sheet.
  const asks = useData(async () => (W ? [] : (((await getPluginInstall(id)) as { items?: CanItem[] }).items ?? [])), [id]);
  const home = useStore((s) => {
    for (const b of s.children(null)) if (s.isHome(b) && b.made_by === id) return b.id;
    return null;
  }, store);
  const [sheet, setSheet] = useState<{ fromStore: boolean } | null>(null);
  const [confirm, setConfirm] = useState<'clear' | 'remove' | null>(null);
  const [installing, setInstalling] = useState(false);
  // A failed install from the store stays on the page, with what "Try again" repeats.
  const [installFailed, setInstallFailed] = useState<{ message: string; update: boolean } | null>(null);
  // The start of a rerun that went to Tovrin Compute, whose job status the page follows.
  const [followed, setFollowed] = useState<number | null>(null);
  const back = { label: 'Plugins', route: pluginsRoute(from === 'build' ? 'space' : from) };

  const reload = () => {
    listing.reload();
    storeAnswer.reload();
    asks.reload();
    void store.loadPlugins();
  };
  const L = listing.data?.plugins?.find((p) => p.id === id) ?? null;
  // A plugin of the person's plugins folder is theirs, not the store's, even where the store has one of its id.
  const S = L?.source === 'local' ? null : storeAnswer.data;
  const storeSettled = storeAnswer.data !== null || storeAnswer.error !== null || listing.data !== null;
  if (!listing.data || !storeSettled) {
    return (
      <SettingsPage title="Plugin" back={back}>
        {listing.error !== null ? (
          <SettingsGroup foot={listing.error} warn>
            <SettingsRow label="Retry" accent onClick={listing.reload} />
          </SettingsGroup>
        ) : (
          <SkeletonRows n={3} />
        )}
      </SettingsPage>
    );
  }
  if (!L && !S && !W) {
    return (
      <SettingsPage title="No such plugin" back={back}>
        <SettingsGroup>
          <SettingsRow label="No such plugin" meta={storeAnswer.error ?? (space ? `It isn't on in ${space.name}` : "It isn't on this device")} />
        </SettingsGroup>
      </SettingsPage>
    );
  }

  const name = S?.name ?? L?.name ?? W?.name ?? id;
  const state = pageState(S, L, runsHere, W ? { enabled: inAppOn } : null);
  const builtIn = L?.source === 'builtin' || W !== null;
  const sections = new Set(state.sections);
  const pluginsBack = { label: name, route: pluginsRoute(from, id) };

  if (sub !== null && L) return <SubPage plugin={L} sub={sub} back={pluginsBack} />;

  const install = async (update: boolean) => {
    setInstalling(true);
    setInstallFailed(null);
    let answer: { waiting?: unknown } | null;
    try {
      answer = (await installStorePlugin(id)) as { waiting?: unknown } | null;
    } catch (e) {
      setInstallFailed({ message: errorMessage(e), update });
      setInstalling(false);
      return;
    }
    await store.checkStoreUpdates(true);
    reload();
    setInstalling(false);
    // A new version that asks for more waits for the person: its sheet shows what it asks.
    if (answer?.waiting === true) setSheet({ fromStore: true });
    else if (update) store.toast(`${name} is up to date`, 'success');
    else setSheet({ fromStore: false });
  };
  const toggle = async (on: boolean) => {
    if (W) {
      await store.setPluginEnabled(id, name, on);
    } else if (on) {
      if (state.install) {
        await install(false);
        return;
      }
      if (!L || needsApproval(L) || !L.loaded) {
        setSheet({ fromStore: !L?.loaded });
        return;
      }
      await store.setPluginEnabled(id, name, true);
    } else if (!builtIn && (space?.kind === 'synced' || !L?.loaded)) {
      // In a synced space a plugin is off by having no grant there, whether or not this device loaded it.
      try {
        await revokePluginGrant(id);
        store.toast(space ? `${name} is off in ${space.name}` : `${name} is off`, 'success');
      } catch (e) {
        store.toast(errorMessage(e), 'error');
      }
    } else {
      await store.setPluginEnabled(id, name, false);
    }
    reload();
  };
  const update = () => {
    if (state.local && S?.installed) void install(true);
    else setSheet({ fromStore: true });
  };
  const takeBack = async () => {
    try {
      await revokePluginGrant(id);
    } catch (e) {
      store.toast(errorMessage(e), 'error');
      return;
    }
    store.toast(`${name} is off, and will ask again before it runs`, 'success');
    reload();
  };
  const remove = async () => {
    await deleteStorePlugin(id);
    store.toast(`${name} is removed`, 'success');
    reload();
    void store.checkStoreUpdates(true);
  };

  const switchLabel = space ? `${name} in ${space.name}` : name;
  const runs = runsFact(state.runsLine, state.runner);
  const items: CanItem[] = S?.can?.items ?? asks.data ?? [];
  const reads = builtIn ? 'Your notes' : readsFact(items);
  const elsewhere = L?.runner?.here === false;
  const activity = L?.activity;
  const sent = activity?.sent ?? [];
  const errors = activity?.errors ?? [];
  const hosts = [...new Set(sent.map((s) => s.host))];
  const storeStatus = S?.status?.status && !S.installed ? (S.status.reason ?? `This version was ${S.status.status}`) : null;

  return (
    <SettingsPage
      title={name}
      back={back}
      icon={<SettingsGlyph name={name} icon={S?.icon ?? L?.icon ?? undefined} about={S?.summary ?? L?.description ?? W?.description} large />}
      chip={
        state.on ? (
          <Badge tone="success">On</Badge>
        ) : S?.revoked ? (
          <Badge tone="danger">Off</Badge>
        ) : null
      }
      action={
        state.control === 'switch' ? (
          <span className="pl-head-actions">
            {space && !W ? <SpacePicker store={store} on={state.on} /> : null}
            <Switch on={state.on} label={switchLabel} disabled={installing} onChange={(on) => void toggle(on)} />
          </span>
        ) : null
      }
      className="pl-page"
    >
      <p className="st-meta pl-publisher">{S?.author ?? L?.author ?? (W ? 'Tovrin' : '')}</p>
      {installFailed ? (
        <SettingsGroup foot={installFailed.message} warn>
          <SettingsRow label="Try again" accent disabled={installing} onClick={() => (installFailed.update ? update() : void toggle(true))} />
        </SettingsGroup>
      ) : null}
      {S?.summary ?? L?.description ?? W?.description ? <p className="pl-summary">{S?.summary ?? L?.description ?? W?.description}</p> : null}

      <SettingsGroup title={`About ${name}`}>
        <SettingsRow label="Version" value={S?.installed ?? L?.version ?? S?.version ?? '—'} />
        {reads ? <SettingsRow label="Reads" value={reads} /> : null}
        {items.length > 0 ? <SettingsRow label="Sends" value={sendsFact(items)} /> : null}
        {runs ? <SettingsRow label="Runs" value={runs} /> : null}
        <SettingsRow label="Trust" value={builtIn ? 'Built in' : L?.runs === 'full' ? 'Unsandboxed' : 'Sandboxed'} />
      </SettingsGroup>

      {sections.has('status') ? (
        <SettingsGroup>
          {state.runsLine ? (
            <SettingsRow
              label={state.runsLine}
              className={state.runsLine.startsWith('Runs ') ? undefined : 'pl-warn'}
              leading={<RunsGlyph line={state.runsLine} />}
            />
          ) : null}
          {state.needsSync ? <SettingsRow label="Needs a synced space" className="pl-warn" /> : null}
          {S?.revoked ? <SettingsRow label="Turned off by the Tovrin store" meta={S.revoked} className="pl-warn" /> : null}
          {storeStatus ? <SettingsRow label="Not available" meta={storeStatus} className="pl-warn" /> : null}
          {S?.problem ? <SettingsRow label={S.problem} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} /> : null}
          {L?.problem && L.problem !== S?.problem ? (
            <SettingsRow label="Couldn't turn it on" meta={L.problem} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} />
          ) : null}
          {state.update ? (
            <SettingsRow label={`Update to ${state.update}`}>
              <Button disabled={installing} onClick={update}>
                Update
              </Button>
            </SettingsRow>
          ) : null}
        </SettingsGroup>
      ) : null}

      {sections.has('did') && L ? (
        <SettingsGroup title="What it did">
          {activity?.runs ? (
            <SettingsRow
              label="Last ran"
              meta={`${elsewhere && activity.name ? `On ${activity.name} · ` : ''}${activity.runs === 1 ? '1 run' : `${activity.runs} runs`}`}
              value={activity.at ? relativeTime(activity.at) : undefined}
            />
          ) : (
            <SettingsRow label="Hasn't run yet" />
          )}
          {activity?.error ? (
            <SettingsRow label="Last error" meta={activity.error} value={activity.errorAt ? relativeTime(activity.errorAt) : undefined} />
          ) : null}
          {hosts.length > 0 ? (
            <SettingsRow
              label="Sent"
              meta={hosts.length > 2 ? `${hosts.slice(0, 2).join(', ')} and ${hosts.length - 2} more` : hosts.join(', ')}
              to={`#/plugins/${from}/${encodeURIComponent(id)}/sent`}
            />
          ) : null}
          {errors.length > 0 ? <SettingsRow label="Errors" value={String(errors.length)} to={`#/plugins/${from}/${encodeURIComponent(id)}/errors`} /> : null}
          {state.rerun ? (
            <SettingsRow
              label={state.rerun}
              accent
              onClick={() =>
                void rerun(store, L, name, Boolean(activity?.runs), elsewhere).then((at) => {
                  if (at !== null) setFollowed(at);
                  reload();
                })
              }
            />
          ) : null}
          {followed !== null && L ? <CloudRunStatus plugin={L} since={followed} /> : null}
        </SettingsGroup>
      ) : null}
      {sections.has('did') ? <PluginRunLogs plugin={id} elsewhere={elsewhere} /> : null}

      {sections.has('adds') ? <WhatItAdds store={store} plugin={L} inApp={W} storePage={S} /> : null}

      <SettingsGroup title="What it can do">
        {W ? (
          W.can.map((c) => (
            <SettingsRow key={c.title} label={c.title} meta={inSpace(c.detail, space?.name ?? null)} leading={<KindGlyph kind={c.kind} />}>
              {c.kind === 'ai' && status.ai?.on ? <SettingsTag>{status.ai.chip.label}</SettingsTag> : null}
            </SettingsRow>
          ))
        ) : S ? (
          S.can ? (
            <>
              {S.can.sentence ? <SettingsRow label={S.can.sentence} className="pl-lead" /> : null}
              {(S.can.items ?? [])
                .filter((i) => i.kind !== 'secret')
                .map((i) => (
                  <SettingsRow key={`${i.kind}:${i.title}`} label={i.title} meta={i.detail || undefined} className={i.warn ? 'pl-warn' : undefined} leading={<KindGlyph kind={i.kind} />} />
                ))}
              <SettingsRow label="Runs" meta="From the Tovrin store" leading={<KindGlyph kind="trust" />}>
                <SettingsTag tone="green">Sandboxed</SettingsTag>
              </SettingsRow>
            </>
          ) : (
            <SettingsRow label={S.canError ?? "Can't read it right now"} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} />
          )
        ) : L ? (
          <>
            <SettingsRow
              label="Reads"
              meta={builtIn ? (space ? `Every note in ${space.name}` : 'Every note') : L.approval === 'needed' ? 'Nothing until you approve it' : 'Only the notes you approved'}
              leading={<KindGlyph kind="read" />}
            />
            <SettingsRow
              label="Writes"
              meta={builtIn ? 'Facts and paragraphs of its own, never your words' : 'Only what you approved'}
              leading={<KindGlyph kind="write" />}
            />
            {L.work?.callsPerDay ? (
              <SettingsRow label="AI" meta={`${space ? `${space.name}'s AI` : "The space's AI"}, ${L.work.callsPerDay} calls a day`} leading={<KindGlyph kind="ai" />}>
                {status.ai?.on ? <SettingsTag>{status.ai.chip.label}</SettingsTag> : null}
              </SettingsRow>
            ) : null}
            <SettingsRow
              label="Runs"
              meta={`${L.runs === 'full' ? 'Unsandboxed' : 'Sandboxed'}${L.version ? ` · v${L.version}` : ''}${L.source === 'store' ? ' · from the store' : ' · your plugins folder'}`}
              leading={<KindGlyph kind="trust" />}
            >
              {builtIn ? (
                <SettingsTag>Built in</SettingsTag>
              ) : L.runs === 'full' ? (
                <SettingsTag tone="red">Full access to this device</SettingsTag>
              ) : (
                <SettingsTag tone="green">Sandboxed</SettingsTag>
              )}
            </SettingsRow>
          </>
        ) : null}
      </SettingsGroup>

      {L && !builtIn && (sections.has('approved') || needsApproval(L)) ? (
        <SettingsGroup>
          <SettingsRow
            label={L.approval === 'needed' ? 'Not approved yet' : L.approval === 'more' ? 'This version asks for more' : 'What you approved'}
            meta={L.approval === 'more' ? 'Until you approve, it runs as before' : undefined}
          >
            {L.approval !== 'needed' ? <Button onClick={() => void takeBack()}>Take back</Button> : null}
            <Button variant={needsApproval(L) ? 'primary' : 'secondary'} onClick={() => setSheet({ fromStore: L.source === 'store' })}>
              Review
            </Button>
          </SettingsRow>
          <LearnMore label="Learn about what plugins can do">
            <p>
              A plugin gets only what you approve, in the space it works in. It never rewrites your words: it records facts beside
              them, and may keep paragraphs of its own, marked as its.
            </p>
            <p>Asking for more shows you the change, in these words, before it applies.</p>
          </LearnMore>
        </SettingsGroup>
      ) : null}
      {W && sections.has('can') ? (
        <LearnMore label="Learn about what plugins can do">
          <p>
            A plugin gets only what you approve, in the space it works in. It never rewrites your words: it records facts beside them,
            and may keep paragraphs of its own, marked as its.
          </p>
        </LearnMore>
      ) : null}

      {sections.has('runs') && L ? (
        <OpenSpacePlacement plugin={L}>
          {L.cloud != null ? (
            <SettingsSwitchRow
              label="Run in Tovrin Compute"
              meta="Its hosts and secrets go with it"
              on={L.cloud}
              onChange={async (on) => {
                try {
                  await putPluginCloud(id, { on });
                } catch (e) {
                  store.toast(errorMessage(e), 'error');
                }
                reload();
              }}
            />
          ) : null}
        </OpenSpacePlacement>
      ) : null}

      {sections.has('data') && L ? (
        <SettingsGroup title={space ? `Data in ${space.name}` : 'Its data'}>
          <SettingsRow
            label="Its paragraphs"
            meta={`${L.data?.edited ?? 0} edited by you`}
            value={String(L.data?.blocks ?? 0)}
            onClick={() => store.go({ name: 'search', q: `by:${id}` })}
          />
          {home ? <SettingsRow label="Its home" onClick={() => store.zoom(home)} /> : null}
          <SettingsRow label="Its store" meta="Settings, cursors and caches" value={storeSize(L.data?.storeBytes ?? 0)} />
          <SettingsRow label="Clear its store" danger onClick={() => setConfirm('clear')} />
        </SettingsGroup>
      ) : null}

      {sections.has('remove') ? (
        <SettingsGroup>
          <SettingsRow label="Remove from this device" danger onClick={() => setConfirm('remove')} />
        </SettingsGroup>
      ) : null}

      {sections.has('developers') && L ? <Developers store={store} plugin={L} /> : null}

      {confirm === 'clear' ? (
        <ConfirmDialog
          title={`Clear ${name}'s store?`}
          line="Its settings and caches go, on every device. Your notes stay."
          confirm="Clear"
          onConfirm={async () => {
            await store.clearPluginStore(id, name);
            reload();
          }}
          onClose={() => setConfirm(null)}
        />
      ) : confirm === 'remove' ? (
        <ConfirmDialog
          title={`Remove ${name}?`}
          line="It's removed from this device and turned off in every space here. Its facts stay in your notes."
          confirm="Remove"
          onConfirm={remove}
          onClose={() => setConfirm(null)}
        />
      ) : null}
      {sheet ? (
        <InstallSheet
          store={store}
          id={id}
          fromStore={sheet.fromStore}
          spaceName={space?.name ?? null}
          spaceId={space?.id ?? null}
          onClose={() => {
            setSheet(null);
            reload();
          }}
        />
      ) : null}
    </SettingsPage>
  );
}

/** "What it adds": the in-app plugin's own list, else one feature per sentence (the store's, or built from its contribution points) with the items it would show, then what the listing counts. */
function WhatItAdds({ store, plugin, inApp, storePage }: { store: AppStore; plugin: PluginListing | null; inApp: InAppPlugin | null; storePage: StorePage | null }) {
  if (inApp) {
    return (
      <SettingsGroup title="What it adds">
        {inApp.adds.map((a) => (
          <SettingsRow key={a.title} label={a.title} meta={a.detail} leading={<KindGlyph kind={addsGlyph(a.title)} />} />
        ))}
        {inApp.id === 'core.gather' ? (
          <SettingsRow label="Open Gather">
            <Button onClick={() => store.go({ name: 'gather' })}>Open Gather</Button>
          </SettingsRow>
        ) : null}
      </SettingsGroup>
    );
  }
  const sentences = storePage ? storeAdds(storePage.can) : addsSentences(plugin?.ui);
  const rows = plugin ? addsRows(plugin) : [];
  return (
    <SettingsGroup title="What it adds">
      {sentences.length === 0 && rows.length === 0 ? <SettingsRow label="Nothing you'll see yet" /> : null}
      {sentences.map((a) => (
        <SettingsRow key={a.sentence} label={a.sentence} leading={<KindGlyph kind={addsGlyph(a.sentence)} />}>
          {a.previews.length > 0 ? (
            <span className="pl-previews" inert>
              {a.previews.map((p, i) => (
                <span key={i} className={p.tag ? 'fact-tag pl-preview' : 'ui-btn pl-preview'}>
                  {p.icon ? <GlyphIcon name={p.icon} size={14} /> : null}
                  {p.label}
                </span>
              ))}
            </span>
          ) : null}
        </SettingsRow>
      ))}
      {rows.map((row) =>
        row.label === 'Its paragraphs' && plugin ? (
          <ParagraphsMode key={row.label} store={store} plugin={plugin.id} />
        ) : (
          <SettingsRow
            key={row.label}
            label={row.label}
            meta={row.meta || undefined}
            value={String(row.count)}
            leading={<KindGlyph kind={row.label === 'Facts' ? 'tag' : row.label === 'Views' ? 'view' : 'files'} />}
          />
        ),
      )}
    </SettingsGroup>
  );
}

/**
 * Asks for a run; answers the start of a run requested in Tovrin Compute (`requestedAt`) that this device follows,
 * else toasts and answers null.
 */
async function rerun(store: AppStore, plugin: PluginListing, name: string, again: boolean, elsewhere: boolean): Promise<number | null> {
  let answer: { requestedAt?: unknown } | null;
  try {
    answer = (await rerunPlugin(plugin.id)) as { requestedAt?: unknown } | null;
  } catch (e) {
    store.toast(errorMessage(e), 'error');
    return null;
  }
  if (typeof answer?.requestedAt === 'number') {
    // Nothing on this page may have asked for the compute state yet.
    if (computeStore.view === null) await computeStore.fetch();
    if (cloudApplies(plugin, computeStore.view)) return answer.requestedAt;
  }
  store.toast(rerunToast(name, again, elsewhere), 'success');
  return null;
}

function RunsGlyph({ line }: { line: string }) {
  if (line.includes('Tovrin Compute')) return <Cloud size={18} aria-hidden="true" />;
  if (!line.startsWith('Runs ')) return <Clock size={18} aria-hidden="true" />;
  return line.endsWith('this computer') ? <Monitor size={18} aria-hidden="true" /> : null;
}

const MODES = [
  { id: 'show', label: 'Show' },
  { id: 'fold', label: 'Fold' },
  { id: 'hide', label: 'Hide' },
] as const;

/** "Its paragraphs" of what it adds, with how its paragraphs show in the person's notes. */
function ParagraphsMode({ store, plugin }: { store: AppStore; plugin: string }) {
  const mode = useStore((s) => s.pluginBlocksMode(plugin), store);
  return (
    <SettingsRow label="Its paragraphs" meta="Its paragraphs in your notes" leading={<KindGlyph kind="blocks" />}>
      <SegmentedControl<PluginBlocksMode>
        label="Its paragraphs in your notes"
        role="group"
        value={mode}
        options={MODES}
        onChange={(m) => store.setPluginBlocksMode(plugin, m)}
      />
    </SettingsRow>
  );
}

/** The space the page shows the plugin in, "On" or "Off" there; picking another space opens it. */
function SpacePicker({ store, on }: { store: AppStore; on: boolean }) {
  const status = useSpaceStatus();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const current = status.current;
  if (!current) return null;
  const actions = spaceActions(() => setOpen(false), setBusy, store);
  const state = on ? 'On' : 'Off';
  return (
    <>
      <button
        ref={button}
        type="button"
        className="pl-space"
        aria-label={`Space: ${current.name}, ${state}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <SpaceMark id={current.id} />
        <span>{busy ?? current.name}</span>
        <span className="st-meta">{state}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <Menu label="Spaces" anchor={button.current} onClose={() => setOpen(false)} width={260}>
          {orderSpaces(status.spaces, current.id).map((s) => (
            <MenuItem
              key={s.id}
              icon={<SpaceMark id={s.id} />}
              hint={s.id === current.id ? state : undefined}
              onClick={() => actions.switchTo(s, current.id)}
            >
              {s.name}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
    </>
  );
}

function SubPage({ plugin, sub, back }: { plugin: PluginListing; sub: 'sent' | 'errors'; back: { label: string; route: ReturnType<typeof pluginsRoute> } }) {
  const sent = plugin.activity?.sent ?? [];
  const errors = plugin.activity?.errors ?? [];
  return (
    <SettingsPage title={sub === 'sent' ? 'Sent' : 'Errors'} back={back}>
      <SettingsGroup>
        {sub === 'sent' ? (
          sent.length === 0 ? (
            <SettingsRow label="Nothing sent" />
          ) : (
            sent.map((s, i) => <SettingsRow key={i} label={s.host} meta={`${relativeTime(s.at)} · ${storeSize(s.bytes)}`} />)
          )
        ) : errors.length === 0 ? (
          <SettingsRow label="No errors" />
        ) : (
          errors.map((e, i) => (
            <SettingsRow key={i} label={e.message} meta={`${relativeTime(e.at)}${e.count > 1 ? ` · ${e.count} times` : ''}`} />
          ))
        )}
      </SettingsGroup>
    </SettingsPage>
  );
}

function Developers({ store, plugin }: { store: AppStore; plugin: PluginListing }) {
  return (
    <Disclosure label="For developers">
      <DeveloperInfo store={store} plugin={plugin} />
    </Disclosure>
  );
}

/** The rows of "Contributes": its extractors, its contributions, and the viewers and views of its UI half. */
function contributesRows(store: AppStore, plugin: PluginListing): { key: string; kind: string; name: ReactNode; details: ReactNode }[] {
  const half = UI_HALVES.find((h) => h.plugin.id === plugin.id)?.plugin;
  const rows: { key: string; kind: string; name: ReactNode; details: ReactNode }[] = [];
  for (const e of plugin.extractors ?? []) {
    const produces = (e.produces ?? []).map((k) => `“${k}”`).join(', ');
    rows.push({ key: `x:${e.id}`, kind: 'Extractor', name: e.title, details: `Produces ${produces}${e.version != null ? ` · v${e.version}` : ''}` });
  }
  for (const c of plugin.contributes ?? []) {
    const kind = c.kind[0]!.toUpperCase() + c.kind.slice(1);
    rows.push({ key: `c:${c.kind}:${c.name}`, kind, name: c.kind === 'attribute' ? <code>{c.name}</code> : c.name, details: c.details });
  }
  for (const v of half?.viewers ?? []) {
    const lens = v.role === 'lens';
    const details = `${lens ? 'Opt-in reading of a file' : 'Shows the file itself'}${v.editable ? ' · can edit' : ''}`;
    rows.push({ key: `v:${v.id}`, kind: lens ? 'Lens' : 'Viewer', name: v.title, details });
  }
  for (const view of half?.views ?? []) {
    const pinned = store.isViewPinned(view.id);
    rows.push({
      key: `w:${view.id}`,
      kind: 'View',
      name: (
        <button type="button" className="ui-link" onClick={() => store.go({ name: 'view', id: view.id })}>
          {view.label}
        </button>
      ),
      details: (
        <>
          {view.type ? `${view.type} · ` : ''}
          <button type="button" className="ui-link" onClick={() => store.toggleViewPin(view.id)}>
            {pinned ? 'Unpin' : 'Pin'}
          </button>
        </>
      ),
    });
  }
  return rows;
}

function DeveloperInfo({ store, plugin }: { store: AppStore; plugin: PluginListing }) {
  const tick = useStore((s) => s.historyTick, store);
  // The server answers every declared type as a list.
  const types = useData(async () => (await getTypes()) as TypeInfo[], [tick]);
  const migrations = useData(async () => (await getMigrations(plugin.id)) as MigrationInfo[], [plugin.id, tick]);
  const activity = useData(
    async () =>
      (await getPluginActivity(plugin.id)) as {
        ledger?: { method: string; to: string; error: string | null; status: number | null; bytesOut: number; bytesIn: number; at: number }[];
        suggestions?: { id: string; title: string; kind: string; place: string; state: string; createdAt: number }[];
      },
    [plugin.id, tick],
  );
  const errors = useData(async () => (await getPluginErrors(plugin.id)) as { errors?: { file: string | null; error: string; at: number }[] }, [plugin.id, tick]);
  useStore((s) => s.unpinnedViews, store);
  const own = (Array.isArray(types.data) ? types.data : []).filter((t) => t.owner === plugin.id);
  const history = Array.isArray(migrations.data) ? migrations.data : [];
  const here = plugin.runner?.here !== false;
  const suggestions = activity.data?.suggestions ?? [];
  return (
    <div className="pl-dev">
      <h3 className="st-gh">Contributes</h3>
      <table className="pl-table">
        <thead>
          <tr>
            <th>Kind</th>
            <th>Name</th>
            <th>Details</th>
          </tr>
        </thead>
        <tbody>
          {contributesRows(store, plugin).map((r) => (
            <tr key={r.key}>
              <td>{r.kind}</td>
              <td>{r.name}</td>
              <td>{r.details}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {(plugin.extractors ?? []).length > 0 ? (
        <Button disabled={!plugin.enabled} onClick={() => void store.rerunPlugin(plugin.id, plugin.name)}>
          Read all files again
        </Button>
      ) : null}
      <h3 className="st-gh">Declared types</h3>
      {own.length === 0 ? <p className="st-meta">None</p> : own.map((t) => <TypeCard key={t.id} store={store} type={t} />)}
      <h3 className="st-gh">Schema history</h3>
      {history.length === 0 ? (
        <p className="st-meta">None</p>
      ) : (
        history.map((m) => <MigrationCard key={m.id} migration={m} withOwner={false} />)
      )}
      {here ? (
        <>
          <h3 className="st-gh">Outbound log</h3>
          {(activity.data?.ledger ?? []).length === 0 ? (
            <p className="st-meta">Nothing sent</p>
          ) : (
            <ul>
              {(activity.data?.ledger ?? []).map((r, i) => (
                <li key={i}>
                  {`${r.method} ${r.to}`} · {r.error ?? `${r.status} · ${r.bytesOut} B sent, ${r.bytesIn} back`} · {relativeTime(r.at)}
                </li>
              ))}
            </ul>
          )}
          <h3 className="st-gh">Suggestions it posted</h3>
          {suggestions.length === 0 ? (
            <p className="st-meta">None</p>
          ) : (
            <ul>
              {suggestions.map((x) => (
                <li key={x.id}>
                  {x.title} · {`${x.kind} · ${x.place} · ${x.state}`} · {relativeTime(x.createdAt)}
                </li>
              ))}
            </ul>
          )}
          <h3 className="st-gh">Recent errors</h3>
          {(errors.data?.errors ?? []).length === 0 ? (
            <p className="st-meta">None</p>
          ) : (
            <ul>
              {(errors.data?.errors ?? []).map((e, i) => (
                <li key={i}>
                  {e.file ?? '(unknown file)'}: {e.error} · {relativeTime(e.at)}
                </li>
              ))}
            </ul>
          )}
        </>
      ) : null}
      <h3 className="st-gh">Source</h3>
      <p>
        <code>{plugin.path}</code>
      </p>
    </div>
  );
}
