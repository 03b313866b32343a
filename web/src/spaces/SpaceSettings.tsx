// One space's settings page (settings path space/<id>/<tab>): General, AI (with its Tovrin Compute, Devices and
// "Plugins can use" sub-pages) and Privacy; and the AI tab's short overview at the top of "Private AI & models".
import { useState } from 'react';
import * as endpoints from '../api/endpoints';
import { reloadApp } from '../api/hostActions';
import { hostFlags } from '../host/host';
import { syncSpace } from '../account/DeviceSetupFlow';
import { useStartedDeviceSetup, deviceSetupStore } from '../account/deviceSetupStore';
import { ErrorRow, LoadingRows, RowButton } from '../account/prompts';
import { PluginsCanUse, NotLoaded, useAiSettings } from '../ai/AiPages';
import { APPROVE_FOR, type ApproveFor } from '../compute/ApprovalRequestCard';
import { computeStore, useCompute, useComputeBusy } from '../compute/computeStore';
import type { ComputeState } from '../compute/types';
import { untilText } from '../compute/wording';
import { setDeveloperMode } from '../data/developer';
import { refreshSpaceStatus, useSpaceStatus, type Space } from '../data/spaceStatus';
import { useData } from '../data/useData';
import { pluginsRoute, routeHash, type Route } from '../router/route';
import { appStore } from '../store/appStore';
import {
  ConfirmDialog,
  DangerRow,
  LearnMore,
  SettingsChoiceRow,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
  SettingsTextRow,
  goSettings,
  type BackTarget,
} from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { ModalPresence } from '../shared/ui/Modal';
import {
  computersOf,
  modelChoice,
  previewConfirm,
  runsOnBody,
  runsOnChoice,
  type AiPreview,
  type Computer,
  type SpaceAi,
} from './spaceAi';

const TABS = [
  { id: 'general', label: 'General' },
  { id: 'ai', label: 'AI' },
  { id: 'privacy', label: 'Privacy' },
] as const;
const MAX_NAME = 80;

export function useSpaceAi(id: string | null) {
  return useData(async () => (id ? ((await endpoints.getSpaceAi(id)) as SpaceAi) : null), [id]);
}

/** This device's name in the account, and the account's computers. */
export function useAccountComputers(): { deviceName: string | null; computers: Computer[] } {
  const setup = useStartedDeviceSetup();
  const status = setup.status;
  return { deviceName: status?.device.name ?? null, computers: computersOf(status?.devices ?? []) };
}

/** Whether cloud compute is ready here: null until the compute state is known. */
export function computeReadiness(view: ComputeState | null): boolean | null {
  return view ? view.ready === true : null;
}

/** Opens a space and lands on a route: saves what is typed, opens it, sets the route and reloads. */
export async function openSpaceAt(id: string, route: Route | null): Promise<void> {
  appStore.saveOnExit();
  await endpoints.openSpace(id);
  if (route) history.replaceState(null, '', routeHash(route));
  reloadApp();
}

// ---- The page ----

export function SpaceSettingsPage({ id, tab, sub }: { id: string; tab: string | null; sub: string | null }) {
  const status = useSpaceStatus();
  const listed = useData(async () => ((await endpoints.getSpaces()) as { spaces: Space[] }).spaces);
  const space = status.spaces.find((s) => s.id === id) ?? listed.data?.find((s) => s.id === id) ?? null;
  const back: BackTarget = { label: 'Settings', path: [] };
  if (!space) {
    const known = listed.data !== null;
    return (
      <SettingsPage title={known ? 'No such space' : 'Space settings'} back={back}>
        {known ? (
          <SettingsGroup>
            <SettingsRow label="No such space" meta="This space isn't on this device" />
          </SettingsGroup>
        ) : listed.error ? (
          <SettingsGroup>
            <ErrorRow error={listed.error} retry={listed.reload} />
          </SettingsGroup>
        ) : (
          <LoadingRows rows={3} />
        )}
      </SettingsPage>
    );
  }
  const current = TABS.some((t) => t.id === tab) ? (tab as string) : 'general';
  if (current === 'ai' && sub !== null && sub !== 'own-key' && sub !== 'budget') return <AiSubPage space={space} sub={sub} />;
  // Which space is open comes with the space status; until it has, the tab that acts on it (deleting, syncing, opening)
  // waits rather than offer the open space's deletion.
  const open = status.current ? status.current.id === space.id : null;
  return (
    <SettingsPage
      title={space.name}
      back={back}
      chip={space.kind === 'synced' ? <SettingsTag tone="green">Synced</SettingsTag> : <SettingsTag>On this device</SettingsTag>}
      tabs={{ label: `${space.name} settings`, value: current, tabs: TABS.map((t) => ({ ...t, path: ['space', space.id, t.id] })) }}
    >
      {current === 'general' ? (
        open === null ? (
          <LoadingRows rows={3} />
        ) : (
          <GeneralTab space={space} open={open} reload={listed.reload} />
        )
      ) : null}
      {current === 'ai' ? <SpaceAiTab space={space} /> : null}
      {current === 'privacy' ? <PrivacyTab space={space} /> : null}
    </SettingsPage>
  );
}

// ---- General ----

function GeneralTab({ space, open, reload }: { space: Space; open: boolean; reload: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const developer = useData(async () => (open ? ((await endpoints.getDeveloperMode()) as { on: boolean }) : null), [open]);
  const run = async (op: () => Promise<unknown>) => {
    setError(null);
    try {
      await op();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const sync = async () => {
    if ((await syncSpace(space)) !== 'syncing') return;
    appStore.toast(`Syncing ${space.name}…`);
    appStore.saveOnExit();
    await endpoints.syncSpace(space.id);
    reloadApp();
  };
  const synced = space.kind === 'synced';
  const plugins = pluginsRoute('space');
  return (
    <>
      <SettingsGroup foot={error} warn={error !== null}>
        <SettingsTextRow
          label="Name"
          value={space.name}
          maxLength={MAX_NAME}
          required
          onSave={async (name) => {
            await endpoints.updateSpace(space.id, { name });
            reload();
            await refreshSpaceStatus();
          }}
        />
        <SettingsRow label="Sync" value={!synced && !open ? 'Open it to sync' : undefined}>
          {synced ? (
            <SettingsTag tone="green">Synced</SettingsTag>
          ) : open ? (
            <RowButton onClick={() => void run(sync)}>Sync</RowButton>
          ) : null}
        </SettingsRow>
        {!open ? <SettingsRow label="Open this space" accent onClick={() => void run(() => openSpaceAt(space.id, null))} /> : null}
      </SettingsGroup>
      <SettingsGroup>
        {open ? (
          <SettingsRow label="Plugins" to={routeHash(plugins) as `#${string}`} />
        ) : (
          <SettingsRow label="Plugins" meta={`Opens ${space.name}`} onClick={() => void run(() => openSpaceAt(space.id, plugins))} />
        )}
        {open && developer.data ? (
          <SettingsSwitchRow
            label="Developer mode"
            meta="Plugin logs and Compute diagnostics"
            on={developer.data.on}
            onChange={async (on) => {
              developer.set((await endpoints.putDeveloperMode({ on })) as { on: boolean });
              setDeveloperMode(on);
            }}
          />
        ) : null}
      </SettingsGroup>
      <SettingsGroup>
        <DangerRow
          label="Delete space"
          disabled={open}
          meta={open ? 'Open another space to delete this one' : undefined}
          confirm={{
            title: `Delete ${space.name}?`,
            line: synced
              ? 'It leaves this device; its synced copy stays in the cloud, to bring back.'
              : "Its notes and files leave this device. This can't be undone.",
            action: 'Delete space',
            run: async () => {
              await endpoints.deleteSpace(space.id);
              appStore.toast(`${space.name} is deleted from this device.`, 'success');
              goSettings([]);
              await refreshSpaceStatus();
            },
          }}
        />
      </SettingsGroup>
    </>
  );
}

// ---- AI ----

/** The model choice: a preview first, and a confirmation unless nothing would be read again. */
function ModelGroup({ space, ai, overview }: { space: Space; ai: ReturnType<typeof useSpaceAi>; overview?: boolean }) {
  const { deviceName } = useAccountComputers();
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ kind: string; preview: AiPreview } | null>(null);
  const view = ai.data;
  if (!view) return <NotLoaded error={ai.error} retry={ai.reload} title={overview ? space.name : undefined} />;
  const { options, value } = modelChoice(view, deviceName);
  const body = (kind: string) => ({ models: { kind }, ...(deviceName ? { deviceName } : {}) });
  const apply = async (kind: string) => {
    ai.set((await endpoints.putSpaceAi(space.id, body(kind))) as SpaceAi);
    void refreshSpaceStatus();
  };
  const choose = async (kind: string) => {
    if (kind === 'current' || kind === 'own-key') return;
    setError(null);
    try {
      const preview = (await endpoints.previewSpaceAi(space.id, body(kind))) as AiPreview;
      if (preview.same) await apply(kind);
      else setAsking({ kind, preview });
    } catch (e) {
      setError(errorText(e));
    }
  };
  const browser = hostFlags.browserBuild;
  const synced = space.kind === 'synced';
  let foot: string | null = error;
  if (foot === null && browser) {
    foot = synced
      ? 'This choice syncs to your other devices. Open an installed app to run AI or approve a cloud job.'
      : 'Sync this space and open it in an installed app to process notes with AI.';
  } else if (foot === null && view.kind !== 'off' && !view.here.ok) {
    foot = `Not running on ${deviceName ?? 'this device'}${view.here.reason ? `: ${view.here.reason}` : ''}`;
  }
  const confirm = asking ? previewConfirm(asking.preview, space.name) : null;
  return (
    <>
      <SettingsGroup title={overview ? space.name : undefined} foot={foot} warn={error !== null}>
        <SettingsChoiceRow
          label="AI model"
          value={value}
          options={options}
          disabled={browser && !synced && view.kind === 'off'}
          onChange={(v) => void choose(v)}
        />
        {browser && !synced && view.kind === 'off' ? <SettingsRow label="Sync this space" to={['space', space.id, 'general']} /> : null}
        {overview ? <SettingsRow label="AI settings" meta={view.label} to={['space', space.id, 'ai']} /> : null}
      </SettingsGroup>
      {!overview && view.detail ? (
        <LearnMore label="Learn about this model">
          <p>{view.detail}</p>
        </LearnMore>
      ) : null}
      <ModalPresence open={confirm !== null}>
        {confirm && asking ? (
          <ConfirmDialog
            title={confirm.title}
            figure={confirm.figure}
            line={confirm.line}
            confirm={confirm.confirm}
            tone={asking.kind === 'off' ? 'danger' : 'primary'}
            onConfirm={() => apply(asking.kind)}
            onClose={() => setAsking(null)}
          />
        ) : null}
      </ModalPresence>
    </>
  );
}

/** The AI tab in short, at the top of "Private AI & models". */
export function SpaceAiOverview({ spaceId }: { spaceId: string | null }) {
  const status = useSpaceStatus();
  const ai = useSpaceAi(spaceId);
  const space = status.spaces.find((s) => s.id === spaceId);
  if (!space) return null;
  return <ModelGroup space={space} ai={ai} overview />;
}

function SpaceAiTab({ space }: { space: Space }) {
  const ai = useSpaceAi(space.id);
  const compute = useCompute();
  const { deviceName, computers } = useAccountComputers();
  const view = ai.data;
  const put = async (patch: Record<string, unknown>) => {
    try {
      ai.set((await endpoints.putSpaceAi(space.id, { ...patch, ...(deviceName ? { deviceName } : {}) })) as SpaceAi);
      void refreshSpaceStatus();
    } catch (e) {
      appStore.toast(errorText(e), 'error');
    }
  };
  const ready = computeReadiness(compute.view);
  const browser = hostFlags.browserBuild;
  const sub = (name: string) => ['space', space.id, 'ai', name];
  return (
    <>
      <ModelGroup space={space} ai={ai} />
      {view ? (
        <SettingsGroup title="Where it runs">
          {space.kind === 'synced' ? (
            <>
              <SettingsChoiceRow
                label="Runs on"
                {...runsOnChoice(view.settings.runsOn, computers, ready)}
                onChange={(v) => {
                  const patch = runsOnBody(v, computers, view);
                  if (patch) void put(patch);
                }}
              />
              <SettingsChoiceRow
                label="If none can"
                value={view.settings.fallback}
                options={[
                  { value: 'wait', label: 'Wait' },
                  { value: 'tovrin', label: 'Use Tovrin private AI' },
                ]}
                onChange={(v) => void put({ fallback: v })}
              />
              <SettingsRow label="Devices" value={view.here.ok ? 'Ready here' : 'Not here'} to={sub('devices')} />
              {ready === true || view.settings.cloud !== 'off' ? (
                <SettingsRow
                  label="Tovrin Compute"
                  value={browser ? 'Set up in an installed app' : cloudLabel(view.settings.cloud)}
                  to={sub('compute')}
                />
              ) : null}
            </>
          ) : (
            <SettingsRow
              label="Runs on"
              value={view.kind === 'off' ? 'Nowhere' : view.here.ok ? `${deviceName ?? 'This device'} only` : 'Not here'}
            />
          )}
          {view.space.open && !browser ? <SettingsRow label="Plugins can use" to={sub('plugins')} /> : null}
        </SettingsGroup>
      ) : null}
    </>
  );
}

function cloudLabel(cloud: string): string {
  if (cloud === 'standing') return 'Standing grant';
  if (cloud === 'approval') return 'With approval';
  return 'Off';
}

// ---- AI sub-pages ----

function AiSubPage({ space, sub }: { space: Space; sub: string }) {
  const back: BackTarget = { label: 'AI', path: ['space', space.id, 'ai'] };
  if (sub === 'compute') return <ComputePage space={space} back={back} />;
  if (sub === 'devices') return <DevicesSubPage space={space} back={back} />;
  if (sub === 'plugins') return <PluginsCanUsePage back={back} />;
  return (
    <SettingsPage title="Not found" back={back}>
      <SettingsGroup>
        <SettingsRow label="Not found" meta="Nothing is here" />
      </SettingsGroup>
    </SettingsPage>
  );
}

function PluginsCanUsePage({ back }: { back: BackTarget }) {
  const settings = useAiSettings();
  return (
    <SettingsPage title="Plugins can use" back={back}>
      {settings.data ? <PluginsCanUse settings={settings.data} /> : <NotLoaded error={settings.error} retry={settings.reload} />}
    </SettingsPage>
  );
}

function ComputePage({ space, back }: { space: Space; back: BackTarget }) {
  const ai = useSpaceAi(space.id);
  const compute = useCompute();
  const [error, setError] = useState<string | null>(null);
  const view = ai.data;
  const put = async (cloud: string) => {
    setError(null);
    try {
      ai.set((await endpoints.putSpaceAi(space.id, { cloud })) as SpaceAi);
      void refreshSpaceStatus();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const cloud = view?.settings.cloud ?? 'off';
  const approves = compute.view?.available === true && !hostFlags.browserBuild && !hostFlags.phone;
  let elsewhere: string | null = null;
  if (hostFlags.browserBuild) elsewhere = 'Approve cloud jobs in an installed Tovrin app';
  else if (hostFlags.phone) elsewhere = 'Your computer approves, for now';
  else if (!approves) elsewhere = 'This device approves once it reaches the cloud';
  return (
    <SettingsPage title="Tovrin Compute" back={back}>
      {!view ? (
        <NotLoaded error={ai.error} retry={ai.reload} />
      ) : (
        <>
          <SettingsGroup foot={error} warn={error !== null}>
            <SettingsRow label="Off" checked={cloud === 'off'} onClick={() => void put('off')} />
            <SettingsRow label="With a device's approval" checked={cloud === 'approval'} onClick={() => void put('approval')} />
            {cloud === 'standing' ? <SettingsRow label="Standing grant" checked disabled /> : null}
          </SettingsGroup>
          {cloud !== 'off' ? (
            elsewhere !== null ? (
              <SettingsGroup title="Approving">
                <SettingsRow label={elsewhere} />
              </SettingsGroup>
            ) : (
              <Approving space={space} state={compute.view as ComputeState} />
            )
          ) : null}
          <SettingsGroup>
            <SettingsRow label="Cloud jobs" to={['jobs']} />
          </SettingsGroup>
        </>
      )}
    </SettingsPage>
  );
}

/** Standing approval of the space: ask each time, or approve automatically for a while. */
function Approving({ space, state }: { space: Space; state: ComputeState }) {
  const busy = useComputeBusy();
  const [lasts, setLasts] = useState<ApproveFor>('day');
  const [error, setError] = useState<string | null>(null);
  const revision = state.approvalRevisions[space.id];
  const approval = state.approvals.find((a) => a.local === space.id || a.space === space.id) ?? null;
  const key = `approval:${space.id}`;
  const act = async (op: () => Promise<unknown>) => {
    setError(null);
    try {
      await computeStore.runAction(key, op);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const disabled = !revision || busy !== null;
  const kept = (approval as { lasts?: ApproveFor } | null)?.lasts ?? 'day';
  const foot = error ?? (approval ? `Each run is still checked here first · ${untilText(approval.until)}` : 'Each container is checked here before any key');
  return (
    <SettingsGroup title="Approving" foot={foot} warn={error !== null}>
      {!revision ? (
        <SettingsRow label="Shared approvals unavailable">
          <RowButton onClick={() => void computeStore.fetch()}>Refresh</RowButton>
        </SettingsRow>
      ) : null}
      <SettingsRow
        label="Ask each time"
        checked={approval === null}
        disabled={disabled}
        onClick={() => {
          if (approval) void act(() => endpoints.deleteComputeApproval(approval.local ?? approval.space, { expected: approval.revision }));
        }}
      />
      <SettingsRow
        label="Approve automatically"
        checked={approval !== null}
        disabled={disabled}
        onClick={() => {
          if (!approval && revision) void act(() => endpoints.putComputeApproval(space.id, { lasts, expected: revision, plugins: false }));
        }}
      />
      {approval === null ? (
        <SettingsChoiceRow
          label="For"
          value={lasts}
          options={APPROVE_FOR.map((d) => ({ value: d.id, label: d.label }))}
          onChange={(v) => setLasts(v as ApproveFor)}
        />
      ) : (
        <>
          <SettingsRow label="Lasts" value={untilText(approval.until)} />
          <SettingsRow label="Covers" value={approval.plugins ? "Its notes and plugins' jobs" : 'Reading its notes'} />
          <SettingsSwitchRow
            label="Its plugins' jobs too"
            meta="Each under its own grant"
            on={approval.plugins}
            disabled={disabled}
            onChange={(on) =>
              act(() => endpoints.putComputeApproval(approval.local ?? approval.space, { lasts: kept, expected: approval.revision, plugins: on }))
            }
          />
        </>
      )}
    </SettingsGroup>
  );
}

function DevicesSubPage({ space, back }: { space: Space; back: BackTarget }) {
  const ai = useSpaceAi(space.id);
  const setup = useStartedDeviceSetup();
  const view = ai.data;
  const devices = (setup.status?.devices ?? []).filter((d) => !d.revoked && !d.thisDevice);
  const me = setup.status?.device.name ?? null;
  const thisValue = hostFlags.browserBuild ? 'No browser runner' : view?.here.ok ? 'Ready' : (view?.here.reason ?? 'Not ready');
  return (
    <SettingsPage title="Devices" back={back}>
      {!view ? (
        <NotLoaded error={ai.error} retry={ai.reload} />
      ) : (
        <>
          <SettingsGroup title={space.name}>
            <SettingsRow label={me ?? 'This device'} meta="This device">
              {thisValue === 'Ready' ? <SettingsTag tone="green">Ready</SettingsTag> : <span className="st-value">{thisValue}</span>}
            </SettingsRow>
            {devices.map((d) => {
              const peer = view.peers.find((p) => p.id === d.id);
              const meta = !peer ? 'Not heard from yet' : peer.online ? `Online · ${peer.kind === 'phone' ? 'iPhone' : 'computer'}` : 'Offline';
              return <SettingsRow key={d.id} label={d.name || 'A device'} meta={meta} value={peer?.ready ? 'Ready' : (peer?.reason ?? 'Not ready')} />;
            })}
          </SettingsGroup>
          {view.work ? (
            <SettingsGroup title="Its work, here">
              <SettingsRow label="Read here" value={String(view.work.claimed ?? 0)} />
              <SettingsRow label="Read by another device" value={String(view.work.covered ?? 0)} />
              <SettingsRow label="Waited its turn" value={String(view.work.waiting ?? 0)} />
              <SettingsRow label="Last waited" value={view.work.lastWait ? new Date(view.work.lastWait).toLocaleString() : '—'} />
            </SettingsGroup>
          ) : null}
        </>
      )}
    </SettingsPage>
  );
}

// ---- Privacy ----

function PrivacyTab({ space }: { space: Space }) {
  const setup = useStartedDeviceSetup();
  if (space.kind !== 'synced') {
    return (
      <SettingsGroup title="Who holds its key">
        <SettingsRow label="This device" value="On this device" />
      </SettingsGroup>
    );
  }
  const status = setup.status;
  if (!status) {
    const problem = setup.problem;
    const label =
      problem?.status === 401 ? `Sign in to see what holds ${space.name}'s key` : problem ? problem.message : 'Looking…';
    return (
      <SettingsGroup title="Who holds its key">
        <SettingsRow label={label} />
      </SettingsGroup>
    );
  }
  if (status.state === 'revoked') {
    return (
      <SettingsGroup title="Who holds its key">
        <SettingsRow label="This device was removed from your account" />
      </SettingsGroup>
    );
  }
  if (status.state !== 'enrolled') {
    return (
      <SettingsGroup title="Who holds its key">
        <SettingsRow label="This device" meta="Can't open what's new yet">
          <RowButton onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'device' } })}>Set up this device</RowButton>
        </SettingsRow>
      </SettingsGroup>
    );
  }
  const live = status.devices.filter((d) => !d.revoked);
  return (
    <SettingsGroup title="Who holds its key" foot="End-to-end encrypted. Tovrin's servers store it but can't read it.">
      {live.map((d) => (
        <SettingsRow key={d.id} label={d.name || 'A device'} meta={d.thisDevice ? 'This device' : 'Your device'} />
      ))}
      <SettingsRow label="Recovery code" value={status.recovery ? 'Yes' : 'None'} />
      <SettingsRow label="Devices" to={['devices']} />
    </SettingsGroup>
  );
}
