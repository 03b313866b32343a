// One plugin's page: what it is, whether it is on here, where it runs, what it did, what it may do and what the
// person approved, its data, and for plugin authors what it contributes. Turning it on goes through the install sheet.
import { useState } from 'react';
import { AlertTriangle, Clock, Monitor } from 'lucide-react';
import { ApiError } from '../api/client';
import {
  getPluginActivity,
  getPluginErrors,
  getPlugins,
  getStorePlugin,
  getTypes,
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
import { Badge, Button, Switch } from '../shared/ui/controls';
import { ConfirmDialog, Disclosure, LearnMore, SettingsGlyph, SettingsGroup, SettingsPage, SettingsRow, SettingsTag } from '../shared/settings';
import { InstallSheet } from './InstallSheet';
import { KindGlyph } from './glyphs';
import { SkeletonRows } from './parts';
import { needsApproval, pageState, runsFact, storeSize, type PluginListing, type StorePage } from './pluginLogic';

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
  const [sheet, setSheet] = useState<{ fromStore: boolean } | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const back = { label: 'Plugins', route: pluginsRoute(from === 'build' ? 'space' : from) };

  const reload = () => {
    listing.reload();
    storeAnswer.reload();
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
  const runs = runsFact(state.runsLine);
  const facts = (L?.contributes ?? []).filter((c) => c.kind === 'attribute');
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
      action={state.control === 'switch' ? <Switch on={state.on} label={switchLabel} onChange={(on) => void toggle(on)} /> : null}
      className="pl-page"
    >
      <p className="st-meta pl-publisher">{S?.author ?? L?.author ?? ''}</p>
      {S?.summary ?? L?.description ? <p className="pl-summary">{S?.summary ?? L?.description}</p> : null}

      <SettingsGroup title={`About ${name}`}>
        <SettingsRow label="Version" value={S?.installed ?? L?.version ?? S?.version ?? '—'} />
        <SettingsRow
          label="Reads"
          value={builtIn ? 'Your notes' : L?.approval === 'needed' ? 'Nothing until you approve it' : 'Notes you approved'}
        />
        {runs ? <SettingsRow label="Runs" value={runs} /> : null}
        <SettingsRow label="Trust" value={builtIn ? 'Built in' : L?.runs === 'full' ? 'Unsandboxed' : 'Sandboxed'} />
      </SettingsGroup>

      {sections.has('status') ? (
        <SettingsGroup>
          {state.runsLine ? (
            <SettingsRow
              label={state.runsLine}
              className={state.runsLine.startsWith('Runs ') ? undefined : 'pl-warn'}
              leading={state.runsLine.startsWith('Runs ') ? <Monitor size={18} aria-hidden="true" /> : <Clock size={18} aria-hidden="true" />}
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
              meta={activity.runs === 1 ? '1 run' : `${activity.runs} runs`}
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
            <SettingsRow label={state.rerun} accent onClick={() => void rerun(store, id, name, Boolean(activity?.runs)).then(reload)} />
          ) : null}
        </SettingsGroup>
      ) : null}

      {sections.has('adds') ? (
        <SettingsGroup title="What it adds">
          {facts.length > 0 ? (
            <SettingsRow label="Facts" meta={facts.map((f) => f.details || f.name).join(', ')} value={String(facts.length)} leading={<KindGlyph kind="tag" />} />
          ) : (L?.contributes ?? []).some((c) => c.kind === 'writes') ? (
            <SettingsRow label="Its paragraphs" leading={<KindGlyph kind="blocks" />} />
          ) : (
            <SettingsRow label="Nothing you'll see yet" />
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

      {sections.has('data') && L ? (
        <SettingsGroup title={space ? `Data in ${space.name}` : 'Its data'}>
          <SettingsRow label="Its store" meta="Settings, cursors and caches" value={storeSize(L.data?.storeBytes ?? 0)} />
          <SettingsRow label="Clear its store" danger onClick={() => setConfirmClear(true)} />
        </SettingsGroup>
      ) : null}

      {sections.has('developers') && L ? <Developers plugin={L} /> : null}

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

async function rerun(store: AppStore, id: string, name: string, again: boolean): Promise<void> {
  try {
    await rerunPlugin(id);
  } catch (e) {
    store.toast(errorMessage(e), 'error');
    return;
  }
  store.toast(`${name} is running${again ? ' again' : ''}`, 'success');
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

interface TypeRow {
  id: string;
  label?: string;
  owner?: string;
}

function Developers({ plugin }: { plugin: PluginListing }) {
  return (
    <Disclosure label="For developers">
      <DeveloperInfo plugin={plugin} />
    </Disclosure>
  );
}

function DeveloperInfo({ plugin }: { plugin: PluginListing }) {
  const types = useData(async () => (await getTypes()) as { types?: TypeRow[] }, []);
  const activity = useData(
    async () => (await getPluginActivity(plugin.id)) as { ledger?: { method: string; to: string; error: string | null; status: number | null; bytesOut: number; bytesIn: number; at: number }[] },
    [plugin.id],
  );
  const errors = useData(async () => (await getPluginErrors(plugin.id)) as { errors?: { file: string | null; error: string; at: number }[] }, [plugin.id]);
  const own = (types.data?.types ?? []).filter((t) => t.owner === plugin.id);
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
      {own.length === 0 ? (
        <p className="st-meta">None</p>
      ) : (
        <ul>
          {own.map((t) => (
            <li key={t.id}>
              <code>{t.id}</code> {t.label}
            </li>
          ))}
        </ul>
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
