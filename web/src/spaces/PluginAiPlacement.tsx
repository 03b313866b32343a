// Two groups the plugins pages show for a plugin in the open space: where its AI calls and work run
// (`PluginAiPlacement`), and its outside actions that wait for the person to say whether they happened
// (`EffectsReview`).
import { useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { pluginName } from '../compute/ApprovalRequestCard';
import { useCompute } from '../compute/computeStore';
import { useSpaceStatus, type Space } from '../data/spaceStatus';
import { useData } from '../data/useData';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button } from '../shared/ui/controls';
import { SettingsChoiceRow, SettingsGroup, SettingsRow } from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { computeReadiness, useAccountComputers, useSpaceAi } from './SpaceSettings';
import {
  limitText,
  placementModel,
  placementModelOptions,
  placementRunsOn,
  sendsFrom,
  type Effect,
  type SpaceAi,
} from './spaceAi';

export interface PlacedPlugin {
  id: string;
  work?: { kinds?: string[]; callsPerDay?: number | null } | null;
}

export const NO_SENDER = 'Its effects wait until you choose one device to send from';

export function PluginAiPlacement({
  space,
  plugin,
  view,
  onView,
  children,
}: {
  space: Space;
  plugin: PlacedPlugin;
  view: SpaceAi;
  onView: (view: SpaceAi) => void;
  children?: ReactNode;
}) {
  const compute = useCompute();
  const { deviceName, computers } = useAccountComputers();
  const [error, setError] = useState<string | null>(null);
  const ready = computeReadiness(compute.view);
  const placed = view.settings.plugins?.[plugin.id];
  const effects = plugin.work?.kinds?.includes('effect') === true;
  const send = async (patch: Record<string, unknown>) => {
    setError(null);
    try {
      onView((await endpoints.putSpaceAiPlugin(space.id, plugin.id, { ...patch, ...(deviceName ? { deviceName } : {}) })) as SpaceAi);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const device = (value: string) => {
    const id = value.slice('device:'.length);
    return { device: id, name: computers.find((c) => c.id === id)?.name ?? 'a device' };
  };
  const runs = placementRunsOn(placed, computers, space.name, ready);
  const sender = sendsFrom(placed, computers, ready);
  const warn = error === null && effects && placed?.effectsOn === undefined;
  return (
    <SettingsGroup title="Runs on" foot={error ?? (warn ? NO_SENDER : null)} warn={error !== null || warn}>
      <SettingsChoiceRow
        label="Model"
        value={placementModel(placed, view.thisComputer)}
        options={placementModelOptions(placed, view, space.name, deviceName)}
        onChange={(v) => {
          if (v !== 'own') void send({ models: { kind: v } });
        }}
      />
      <SettingsChoiceRow
        label="Run on"
        {...runs}
        onChange={(v) => void send({ runsOn: v.startsWith('device:') ? device(v) : v })}
      />
      {effects ? (
        <SettingsChoiceRow
          label="Sends from"
          {...sender}
          onChange={(v) => {
            if (v !== 'none') void send({ effectsOn: v.startsWith('device:') ? device(v) : v });
          }}
        />
      ) : null}
      <SettingsRow label="Limits" value={limitText(plugin.work?.callsPerDay)} />
      {children}
    </SettingsGroup>
  );
}

/** The placement of a plugin in the open space, with the space's AI view fetched here. */
export function OpenSpacePlacement({ plugin, children }: { plugin: PlacedPlugin; children?: ReactNode }) {
  const space = useSpaceStatus().current;
  const ai = useSpaceAi(space?.id ?? null);
  if (!space || !ai.data) return null;
  return (
    <PluginAiPlacement space={space} plugin={plugin} view={ai.data} onView={ai.set}>
      {children}
    </PluginAiPlacement>
  );
}

export function effectMeta(e: Effect, name: string): string {
  return [name, new Date(e.startedAt).toLocaleString(), e.error].filter((x) => typeof x === 'string' && x !== '').join(' · ');
}

/** "Did this happen?": the effects of the open space that wait for an answer; nothing when none waits. */
export function EffectsReview({ space }: { space: Space | null }) {
  const plugins = useStore((s) => s.plugins, appStore);
  const answer = useData(async () => (space ? ((await endpoints.getSpaceEffects(space.id)) as { effects: Effect[] }) : null), [space?.id]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const waiting = (answer.data?.effects ?? []).filter((e) => e.approval === 'needed' || e.approval === 'more');
  if (!space || waiting.length === 0) return null;
  const reply = async (e: Effect, kind: 'happened' | 'again' | 'skip') => {
    setError(null);
    setBusy(e.id);
    try {
      answer.set((await endpoints.postSpaceEffect(space.id, e.id, { answer: kind })) as { effects: Effect[] });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  return (
    <SettingsGroup title="Did this happen?" foot={error ?? 'Tovrin never sends these again by itself'} warn>
      {waiting.map((e) => (
        <SettingsRow key={e.id} label={`Did ${e.label || 'it'} happen?`} meta={effectMeta(e, pluginName(plugins, e.plugin))}>
          <Button variant="primary" disabled={busy !== null} onClick={() => void reply(e, 'happened')}>
            Yes
          </Button>
          <Button variant="secondary" disabled={busy !== null} onClick={() => void reply(e, 'again')}>
            Again
          </Button>
          <Button variant="secondary" disabled={busy !== null} onClick={() => void reply(e, 'skip')}>
            Skip
          </Button>
        </SettingsRow>
      ))}
    </SettingsGroup>
  );
}
