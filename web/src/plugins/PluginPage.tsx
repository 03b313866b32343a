// One plugin's page: what it is, whether it is on here, where it runs, what it did, what it may do and what the
// person approved, its data, and for plugin authors what it contributes. Turning it on goes through the install sheet.
import { useRef, useState } from 'react';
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
  rerunPlugin,
  revokePluginGrant,
} from '../api/endpoints';
import { hostCapabilities } from '../boot/host';
import { useData } from '../data/useData';
import { useSpaceStatus } from '../data/spaceStatus';
import { pluginsRoute } from '../router/route';
import { errorMessage } from '../store/api';
import type { AppStore } from '../store/appStore';
import { relativeTime } from '../shared/feedback/format';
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
import {
  addsRows,
  needsApproval,
  pageState,
  readsFact,
  rerunToast,
  runsFact,
  sendsFact,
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
  const space = useSpaceStatus().current;
  const listing = useData(async () => (await getPlugins()) as { plugins?: PluginListing[] }, [id]);
  const storeAnswer = useData(() => storePage(id), [id]);
  // Without a store page, what it may do is what it asks for, as the server words it for its install sheet.
  const asks = useData(async () => ((await getPluginInstall(id)) as { items?: CanItem[] }).items ?? [], [id]);
  const home = useStore((s) => {
    for (const b of s.children(null)) if (s.isHome(b) && b.made_by === id) return b.id;
    return null;
  }, store);
  const [sheet, setSheet] = useState<{ fromStore: boolean } | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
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
  const S = storeAnswer.data;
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
  if (!L && !S) {
    return (
      <SettingsPage title="No such plugin" back={back}>
        <SettingsGroup>
          <SettingsRow label="No such plugin" meta={storeAnswer.error ?? (space ? `It isn't on in ${space.name}` : "It isn't on this device")} />
        </SettingsGroup>
      </SettingsPage>
    );
  }

  const name = S?.name ?? L?.name ?? id;
  const state = pageState(S, L, runsHere);
  const builtIn = L?.source === 'builtin';
  const sections = new Set(state.sections);
  const pluginsBack = { label: name, route: pluginsRoute(from, id) };

  if (sub !== null && L) return <SubPage plugin={L} sub={sub} back={pluginsBack} />;

  const toggle = async (on: boolean) => {
    if (on) {
      if (!L || needsApproval(L) || !L.loaded) {
        setSheet({ fromStore: !L?.loaded });
        return;
      }
      await store.setPluginEnabled(id, name, true);
    } else if (!L?.loaded) {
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

  const switchLabel = space ? `${name} in ${space.name}` : name;
  const runs = runsFact(state.runsLine, state.runner);
  const items: CanItem[] = S?.can?.items ?? asks.data ?? [];
  const reads = builtIn ? 'Your notes' : readsFact(items);
  const adds = L ? addsRows(L) : [];
  const elsewhere = L?.runner?.here === false;
  const activity = L?.activity;
  const sent = activity?.sent ?? [];
  const errors = activity?.errors ?? [];
  const hosts = [...new Set(sent.map((s) => s.host))];

  return (
    <SettingsPage
      title={name}
      back={back}
      icon={<SettingsGlyph name={name} icon={S?.icon ?? L?.icon ?? undefined} about={L?.description ?? undefined} large />}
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
            {space ? <SpacePicker store={store} on={state.on} /> : null}
            <Switch on={state.on} label={switchLabel} onChange={(on) => void toggle(on)} />
          </span>
        ) : null
      }
      className="pl-page"
    >
      <p className="st-meta pl-publisher">{S?.author ?? L?.author ?? ''}</p>
      {S?.summary ?? L?.description ? <p className="pl-summary">{S?.summary ?? L?.description}</p> : null}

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
          {L?.problem ? (
            <SettingsRow label="Couldn't turn it on" meta={L.problem} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} />
          ) : null}
          {state.update ? <SettingsRow label={`Update to ${state.update}`} /> : null}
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

      {sections.has('adds') ? (
        <SettingsGroup title="What it adds">
          {adds.length === 0 ? <SettingsRow label="Nothing you'll see yet" /> : null}
          {adds.map((row) =>
            row.label === 'Its paragraphs' ? (
              <ParagraphsMode key={row.label} store={store} plugin={id} />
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
      ) : null}

      <SettingsGroup title="What it can do">
        {L ? (
          <>
            <SettingsRow
              label="Reads"
              meta={builtIn ? 'Every note' : L.approval === 'needed' ? 'Nothing until you approve it' : 'Only the notes you approved'}
              leading={<KindGlyph kind="read" />}
            />
            <SettingsRow
              label="Writes"
              meta={builtIn ? 'Facts and paragraphs of its own, never your words' : 'Only what you approved'}
              leading={<KindGlyph kind="write" />}
            />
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
        ) : (
          <SettingsRow label={S?.canError ?? "Can't read it right now"} className="pl-warn" />
        )}
      </SettingsGroup>

      {L && !builtIn && (sections.has('approved') || needsApproval(L)) ? (
        <SettingsGroup>
          <SettingsRow
            label={L.approval === 'needed' ? 'Not approved yet' : L.approval === 'more' ? 'This version asks for more' : 'What you approved'}
            meta={L.approval === 'more' ? 'Until you approve, it runs as before' : undefined}
          >
            {L.approval !== 'needed' ? <Button onClick={() => void takeBack()}>Take back</Button> : null}
            <Button variant={needsApproval(L) ? 'primary' : 'secondary'} onClick={() => setSheet({ fromStore: false })}>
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
          <SettingsRow label="Clear its store" danger onClick={() => setConfirmClear(true)} />
        </SettingsGroup>
      ) : null}

      {sections.has('developers') && L ? <Developers store={store} plugin={L} /> : null}

      {confirmClear ? (
        <ConfirmDialog
          title={`Clear ${name}'s store?`}
          line="Its settings and caches go, on every device. Your notes stay."
          confirm="Clear"
          onConfirm={async () => {
            await store.clearPluginStore(id, name);
            reload();
          }}
          onClose={() => setConfirmClear(false)}
        />
      ) : null}
      {sheet ? (
        <InstallSheet
          store={store}
          id={id}
          fromStore={sheet.fromStore}
          spaceName={space?.name ?? null}
          onClose={() => {
            setSheet(null);
            reload();
          }}
        />
      ) : null}
    </SettingsPage>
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

function DeveloperInfo({ store, plugin }: { store: AppStore; plugin: PluginListing }) {
  // The server answers every declared type as a list.
  const types = useData(async () => (await getTypes()) as TypeInfo[], []);
  const migrations = useData(async () => (await getMigrations(plugin.id)) as MigrationInfo[], [plugin.id]);
  const activity = useData(
    async () => (await getPluginActivity(plugin.id)) as { ledger?: { method: string; to: string; error: string | null; status: number | null; bytesOut: number; bytesIn: number; at: number }[] },
    [plugin.id],
  );
  const errors = useData(async () => (await getPluginErrors(plugin.id)) as { errors?: { file: string | null; error: string; at: number }[] }, [plugin.id]);
  const own = (Array.isArray(types.data) ? types.data : []).filter((t) => t.owner === plugin.id);
  const history = Array.isArray(migrations.data) ? migrations.data : [];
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
          {(plugin.contributes ?? []).map((c) => (
            <tr key={`${c.kind}:${c.name}`}>
              <td>{c.kind[0]!.toUpperCase() + c.kind.slice(1)}</td>
              <td>
                <code>{c.name}</code>
              </td>
              <td>{c.details}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3 className="st-gh">Declared types</h3>
      {own.length === 0 ? <p className="st-meta">None</p> : own.map((t) => <TypeCard key={t.id} store={store} type={t} />)}
      <h3 className="st-gh">Schema history</h3>
      {history.length === 0 ? (
        <p className="st-meta">None</p>
      ) : (
        history.map((m) => <MigrationCard key={m.id} migration={m} withOwner={false} />)
      )}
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
      <h3 className="st-gh">Source</h3>
      <p>
        <code>{plugin.path}</code>
      </p>
    </div>
  );
}
