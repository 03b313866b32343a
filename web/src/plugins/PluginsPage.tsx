// The plugins area: the store ("Browse"), the plugins on in the current space and on this computer ("In this
// space", with the plugins folder's load errors), the build sheet, and each plugin's own page.
import { useState } from 'react';
import { Hammer } from 'lucide-react';
import { getPlugins, getStoreListing, type StoreListing } from '../api/endpoints';
import { hostCapabilities } from '../host/host';
import { useData } from '../data/useData';
import { useSpaceStatus } from '../data/spaceStatus';
import { pluginsRoute, type Route } from '../router/route';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button, IconButton } from '../shared/ui/controls';
import { useLayout } from '../lib/layout';
import { SettingsGlyph, SettingsGroup, SettingsPage, SettingsRow } from '../shared/settings';
import { SegmentedControl } from '../shared/ui/controls';
import { BuildSheet } from './BuildSheet';
import { inAppPlugins, type InAppPlugin } from './inApp';
import { PullToRefresh } from '../chrome/PullToRefresh';
import { errorMessage } from '../store/model/api';
import { PluginPage } from './PluginPage';
import { SharedPlaces } from './SharedPlaces';
import { EffectsReview } from '../spaces/PluginAiPlacement';
import { SkeletonRows } from './parts';
import { BUILT_IN_PLUGINS } from '../store/slices/plugins';
import { spaceRowCaption, storeRowState, storeStateLine, type PluginListing, type StorePlugin } from './pluginLogic';

type PluginsRouteOf = Extract<Route, { name: 'plugins' }>;

export function PluginsArea({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store) as PluginsRouteOf;
  if (route.pluginId !== null && route.tab !== 'build') {
    return <PluginPage key={route.pluginId} store={store} id={route.pluginId} from={route.tab} sub={route.sub} />;
  }
  return <PluginsList store={store} tab={route.tab} />;
}

const runsHere = hostCapabilities.plugins === 'run';

function PluginsList({ store, tab }: { store: AppStore; tab: 'browse' | 'space' | 'build' }) {
  const compact = useLayout() === 'compact';
  const shown = tab === 'build' && !runsHere ? 'space' : tab;
  const go = (next: 'browse' | 'space' | 'build') => store.go(pluginsRoute(next), false, next === 'build' ? null : 'tab');
  const actions = runsHere ? (
    compact ? (
      <IconButton label="Build a plugin" onClick={() => go('build')}>
        <Hammer size={18} aria-hidden="true" />
      </IconButton>
    ) : (
      <Button onClick={() => go('build')}>
        <Hammer size={16} aria-hidden="true" /> Build a plugin
      </Button>
    )
  ) : undefined;
  return (
    <SettingsPage title="Plugins" wide actions={actions} className="pl-list">
      <SegmentedControl
        className="st-tabs"
        label="Plugins"
        value={shown === 'browse' ? 'browse' : 'space'}
        options={[
          { id: 'browse', label: 'Browse' },
          { id: 'space', label: 'In this space' },
        ]}
        onChange={(id) => go(id as 'browse' | 'space')}
      />
      {shown === 'browse' ? <BrowseTab store={store} /> : <SpaceTab store={store} />}
      {shown === 'build' ? <BuildSheet store={store} onClose={() => go('space')} /> : null}
    </SettingsPage>
  );
}

function BrowseTab({ store }: { store: AppStore }) {
  const [listing, setListing] = useState<StoreListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asked, setAsked] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const { data } = useData(async () => {
    setError(null);
    try {
      const answer = await getStoreListing();
      store.noteStoreListing(answer);
      setListing(answer);
      return answer;
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      return null;
    }
  }, [asked]);
  // Asks the store itself again; one refresh at a time, and a failure leaves the listing as it was.
  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    try {
      const answer = await getStoreListing(true);
      store.noteStoreListing(answer);
      setListing(answer);
      setError(null);
      if (answer.state === 'ok') store.toast('Plugins refreshed', 'success');
    } catch (e) {
      store.toast(errorMessage(e) || "Couldn't refresh plugins", 'error');
    } finally {
      setRefreshing(false);
    }
  };
  // The plugins on in the current space by the listing, whether installed from the store or from the plugins folder.
  const onHere = useStore((s) => enabledIds(s.plugins?.plugins), store).split(' ');
  const shown = listing ?? data;
  const pull = <PullToRefresh refresh={refresh} busy={refreshing} />;
  if (error !== null && !shown) {
    return (
      <>
        {pull}
        <SettingsGroup foot={error} warn>
          <SettingsRow label="Retry" accent onClick={() => setAsked((n) => n + 1)} />
        </SettingsGroup>
      </>
    );
  }
  if (!shown) return <SkeletonRows n={4} />;
  const line = storeStateLine(shown.state);
  const plugins = (shown.plugins as StorePlugin[]).filter((p) => p.listed);
  return (
    <>
      {pull}
      {line ? (
        <SettingsGroup foot={line.text} warn={line.danger}>
          {line.retry ? <SettingsRow label="Retry" accent onClick={() => setAsked((n) => n + 1)} /> : null}
        </SettingsGroup>
      ) : null}
      {plugins.length > 0 ? (
        <SettingsGroup title="The store">
          {plugins.map((p) => {
            const state = storeRowState(p, runsHere, onHere.includes(p.id));
            const about = p.problem ?? p.summary;
            return (
              <SettingsRow
                key={p.id}
                label={p.name}
                meta={
                  about || p.author ? (
                    <>
                      {about ? <span className="pl-about">{about}</span> : null}
                      {p.author ? <span className="pl-author">{p.author}</span> : null}
                    </>
                  ) : undefined
                }
                leading={<SettingsGlyph name={p.name} icon={p.icon} about={p.summary} />}
                to={`#/plugins/browse/${encodeURIComponent(p.id)}`}
                value={state ?? undefined}
              />
            );
          })}
        </SettingsGroup>
      ) : shown.state === 'ok' ? (
        <SettingsGroup>
          <SettingsRow label="Nothing in the store yet" />
        </SettingsGroup>
      ) : null}
    </>
  );
}

/** The ids of the listed plugins that are on, as one text so that a store selector's answer compares by value. */
function enabledIds(plugins: unknown[] | undefined): string {
  return (plugins ?? [])
    .filter((p): p is PluginListing => typeof (p as PluginListing | null)?.id === 'string' && (p as PluginListing).enabled === true)
    .map((p) => p.id)
    .join(' ');
}

interface PluginsAnswer {
  plugins?: PluginListing[];
  folders?: { name: string; error: string }[];
}

function SpaceTab({ store }: { store: AppStore }) {
  const space = useSpaceStatus().current;
  const [again, setAgain] = useState(0);
  const { data, error, reload } = useData(async () => (await getPlugins()) as PluginsAnswer, [again]);
  // The store's word on each plugin (revoked, a problem) for the rows' captions; none while the store is away.
  const storeListing = useData(async () => {
    try {
      return (await getStoreListing()).plugins as StorePlugin[];
    } catch {
      return [];
    }
  }, [again]);
  // The in-app plugins that are on, as one text so that the selector's answer compares by value.
  const inAppOn = useStore((s) => inAppPlugins().filter((p) => s.isPluginEnabled(p.id)).map((p) => p.id).join(' '), store).split(' ');
  if (!space) {
    return (
      <SettingsGroup>
        <SettingsRow label="No space is open" />
      </SettingsGroup>
    );
  }
  if (error !== null && !data) {
    return (
      <SettingsGroup foot={error} warn>
        <SettingsRow label="Retry" accent onClick={() => setAgain((n) => n + 1)} />
      </SettingsGroup>
    );
  }
  if (!data) return <SkeletonRows n={3} />;
  const builtInsOn = typeof window !== 'undefined' && window.__TOVRIN_TEST__?.builtIns === true;
  const listed = (data.plugins ?? []).filter((p) => builtInsOn || !BUILT_IN_PLUGINS.includes(p.id));
  const on = listed.filter((p) => p.enabled);
  const inApp = inAppPlugins().filter((p) => inAppOn.includes(p.id) && !listed.some((l) => l.id === p.id));
  // The store's word counts for the plugins installed from it, not for a folder plugin that shares an id.
  const storeOf = (p: PluginListing) => (p.source === 'store' ? (storeListing.data?.find((x) => x.id === p.id) ?? null) : null);
  const off = runsHere ? listed.filter((p) => p.loaded && p.source !== 'builtin' && !p.enabled) : [];
  const failed = runsHere ? (data.folders ?? []) : [];
  const row = (p: PluginListing) => (
    <SettingsRow
      key={p.id}
      label={p.name}
      meta={spaceRowCaption(p, storeOf(p))}
      leading={<SettingsGlyph name={p.name} icon={p.icon ?? undefined} about={p.description ?? undefined} />}
      to={`#/plugins/space/${encodeURIComponent(p.id)}`}
      value={p.update ? 'Update' : p.enabled ? undefined : 'Off'}
    />
  );
  const inAppRow = (p: InAppPlugin) => (
    <SettingsRow
      key={p.id}
      label={p.name}
      meta={p.id === 'core.gather' ? 'Gathered views of your notes' : p.description}
      leading={<SettingsGlyph name={p.name} about={p.description} />}
      to={`#/plugins/space/${encodeURIComponent(p.id)}`}
    />
  );
  const reloadFolder = async () => {
    await store.reloadPlugins();
    reload();
  };
  return (
    <>
      <EffectsReview space={space} />
      <SettingsGroup title={`On in ${space.name}`}>
        {inApp.map(inAppRow)}
        {on.length > 0 || inApp.length > 0 ? (
          on.map(row)
        ) : (
          <SettingsRow label={`Nothing is on in ${space.name}`}>
            <Button onClick={() => store.go(pluginsRoute('browse'), false, 'tab')}>Browse</Button>
          </SettingsRow>
        )}
      </SettingsGroup>
      {off.length > 0 || failed.length > 0 ? (
        <SettingsGroup title="On this computer">
          {off.map(row)}
          {failed.map((f) => (
            <SettingsRow key={`folder:${f.name}`} label={f.name} meta={f.error}>
              <Button onClick={() => void reloadFolder()}>Reload</Button>
            </SettingsRow>
          ))}
        </SettingsGroup>
      ) : null}
      <SharedPlaces store={store} />
    </>
  );
}
