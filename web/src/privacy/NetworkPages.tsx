// The Privacy section's "Network" and "Activity" tabs: the notes server's answers, the person's blocks and pauses.
import { useRef, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { useData } from '../data/useData';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { RowButton } from '../account/prompts';
import { NotLoaded } from '../ai/AiPages';
import {
  LearnMore,
  SettingsChoiceRow,
  SettingsFilter,
  SettingsGlyph,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
} from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { dateTime, relativeTime } from '../lib/format';
import { Button } from '../shared/ui/controls';
import { useLayout } from '../lib/layout';
import {
  ACTIVITY_FILTERS,
  GRANT_LABELS,
  LOAD_LOG_WHY,
  PROOF_TONES,
  blockMoves,
  refusalText,
  trafficText,
  type Activity,
  type HostChoice,
  type NetworkView,
  type PluginHostRow,
  type Where,
} from './networkLogic';
import '../ai/ai.css';

const HOST_CHOICES = [
  { value: 'allowed', label: 'Allowed' },
  { value: 'space', label: 'Blocked in this space', short: 'Blocked in space' },
  { value: 'device', label: 'Blocked on this device', short: 'Blocked here' },
] as const;

const NETWORK_LINES = [
  'Every place your data can go from this device or your containers is listed here. A plugin reaches only the hosts its grant names; you can block any of them, and a block only ever narrows a grant.',
  "A new host appears only when you approve a plugin that asks for it. In a container, Tovrin's hosts are the only fixed ones, set in the image the chip measured; a plugin's host opens there only inside a live grant.",
  "Tovrin's servers only count a cloud job's refusals, never where they went.",
] as const;

export function NetworkPage() {
  const net = useData(async () => (await endpoints.getNetwork()) as NetworkView);
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const [failure, setFailure] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [where, setWhere] = useState<Where>('space');
  const queues = useRef(new Map<string, Promise<void>>());

  // Changes run one at a time per key; each stores the view it gets back, a failure shows and reloads.
  const change = (key: string, steps: () => Promise<NetworkView | null>) => {
    const before = queues.current.get(key) ?? Promise.resolve();
    const next = before.then(async () => {
      setRunning((s) => new Set(s).add(key));
      setFailure(null);
      try {
        const view = await steps();
        if (view) net.set(view);
        else net.reload();
      } catch (e) {
        setFailure(errorText(e));
        net.reload();
      } finally {
        setRunning((s) => {
          const out = new Set(s);
          out.delete(key);
          return out;
        });
      }
    });
    queues.current.set(key, next);
    return next;
  };

  const moveHost = (row: PluginHostRow, next: HostChoice) =>
    change(`${row.plugin} ${row.host}`, async () => {
      let view: NetworkView | null = null;
      for (const move of blockMoves(row, next)) view = (await endpoints.blockNetwork(move)) as NetworkView;
      return next === 'allowed' ? null : view;
    });

  const view = net.data;
  if (!view) {
    return (
      <SettingsPage title="Network">
        <NotLoaded error={net.error} retry={net.reload} rows={3} />
      </SettingsPage>
    );
  }
  const plugins = [...new Map(view.plugins.map((r) => [r.plugin, r.name])).entries()];
  const everyPlugin = view.blocks.filter((b) => b.plugin === null);
  const lastRefused = view.refused[0];
  const nameOf = (id: string) => plugins.find(([p]) => p === id)?.[1] ?? id;
  const typed = draft.trim();
  return (
    <SettingsPage title="Network">
      <SettingsGroup title="Plugin hosts" foot={failure ?? undefined} warn={failure !== null}>
        {view.plugins.length === 0 ? <SettingsRow label="No plugin here reaches a host" meta="Nothing a plugin reads leaves this device" /> : null}
        {view.plugins.map((row) => {
          const key = `${row.plugin} ${row.host}`;
          const value: HostChoice = row.blocked ? row.blocked.where : 'allowed';
          return (
            <SettingsChoiceRow
              key={key}
              label={row.host}
              meta={[row.name, row.why, trafficText(row)].filter((t) => t).join(' · ')}
              value={value}
              options={HOST_CHOICES}
              parent="Network"
              disabled={running.has(key) || row.blocked?.plugin === null}
              onChange={(next) => void moveHost(row, next as HostChoice)}
            />
          );
        })}
        {lastRefused ? (
          <SettingsRow
            label="Refused"
            meta={`${lastRefused.name ?? nameOf(lastRefused.plugin)} tried ${lastRefused.host ?? 'a host'} · ${relativeTime(lastRefused.at)}`}
            title={`${refusalText(lastRefused.reason)}; nothing was sent`}
            value={<SettingsTag tone="amber">{`${view.refused.length} in 30 days`}</SettingsTag>}
            to={['privacy', 'activity']}
          />
        ) : null}
      </SettingsGroup>

      {plugins.length > 0 ? (
        <SettingsGroup title="Pause a plugin's network" foot="Paused in a space holds on every device and in Tovrin Compute">
          {plugins.map(([id, name]) => {
            const paused = view.paused.find((p) => p.plugin === id);
            return (
              <SettingsSwitchRow
                key={id}
                label={name}
                name={`Pause ${name}'s network in this space`}
                meta={paused ? (paused.where === 'space' ? 'Paused in this space' : 'Paused on this device') : undefined}
                on={paused?.where === 'space'}
                disabled={running.has(id)}
                onChange={(on) =>
                  change(id, async () => (await endpoints.pauseNetwork({ plugin: id, where: 'space', paused: on })) as NetworkView)
                }
              />
            );
          })}
        </SettingsGroup>
      ) : null}

      <SettingsGroup title="Blocked for every plugin">
        {everyPlugin.map((b) => (
          <SettingsRow key={`${b.where} ${b.host}`} label={b.host} meta={b.where === 'space' ? 'In this space, everywhere it runs' : 'On this device only'}>
            <RowButton
              disabled={running.has(b.host)}
              onClick={() =>
                void change(b.host, async () => (await endpoints.blockNetwork({ host: b.host, plugin: null, where: b.where, blocked: false })) as NetworkView)
              }
            >
              Unblock
            </RowButton>
          </SettingsRow>
        ))}
        <div className="st-row st-field-row" data-ui-row="">
          <span className="st-text">
            <label className="st-lab" htmlFor="network-block-host">
              Block a host
            </label>
          </span>
          <span className="st-right">
            <input
              id="network-block-host"
              className="st-input st-mono"
              value={draft}
              placeholder="tracker.example.com"
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setDraft(e.target.value)}
            />
            {typed !== '' ? (
              <Button
                variant="primary"
                disabled={running.has('new')}
                onClick={() =>
                  void change('new', async () => {
                    const next = (await endpoints.blockNetwork({ host: typed, plugin: null, where, blocked: true })) as NetworkView;
                    setDraft('');
                    return next;
                  })
                }
              >
                Block
              </Button>
            ) : null}
          </span>
        </div>
        {typed !== '' ? (
          <SettingsChoiceRow
            label="Where"
            value={where}
            parent="Network"
            options={[
              { value: 'space', label: 'In this space' },
              { value: 'device', label: 'On this device' },
            ]}
            onChange={(v) => setWhere(v as Where)}
          />
        ) : null}
      </SettingsGroup>

      {view.tovrin.length > 0 ? (
        <SettingsGroup title="Tovrin's own">
          {view.tovrin.map((t) => (
            <SettingsRow
              key={t.host}
              label={<span className="st-mono">{t.host}</span>}
              meta={`${t.why} · Only ${t.when}`}
              value={t.from.map((f) => (f === 'device' ? 'This device' : 'Tovrin Compute')).join(', ')}
            />
          ))}
        </SettingsGroup>
      ) : null}

      <SettingsGroup title="Rules that always apply">
        {view.rules.map((rule) => (
          <SettingsRow key={rule} label={rule}>
            <SettingsTag>Fixed</SettingsTag>
          </SettingsRow>
        ))}
      </SettingsGroup>
      <LearnMore label="Learn about network rules">
        {NETWORK_LINES.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </LearnMore>
    </SettingsPage>
  );
}

export function ActivityPage() {
  const activity = useData(async () => (await endpoints.getActivity()) as Activity);
  const compact = useLayout() === 'compact';
  const listed = useStore((s) => s.plugins?.plugins, appStore);
  const iconOf = new Map<string, string>();
  for (const p of listed ?? []) {
    const { id, icon } = (p ?? {}) as { id?: unknown; icon?: unknown };
    if (typeof id === 'string' && typeof icon === 'string') iconOf.set(id, icon);
  }
  const [show, setShow] = useState('all');
  const [plugin, setPlugin] = useState('every');
  const a = activity.data;
  if (!a) {
    return (
      <SettingsPage title="Activity">
        <NotLoaded error={activity.error} retry={activity.reload} rows={3} />
      </SettingsPage>
    );
  }
  const kinds = ACTIVITY_FILTERS.find((f) => f.value === show)?.kinds ?? null;
  const plugins = [...new Map(a.rows.filter((r) => r.plugin).map((r) => [r.plugin as string, r.name ?? (r.plugin as string)])).entries()];
  const rows = a.rows.filter((r) => (kinds === null || kinds.includes(r.kind)) && (plugin === 'every' || r.plugin === plugin));
  const broken = a.loadLogBroken !== null ? `The load log doesn't hold at line ${a.loadLogBroken}: ${a.loadLogWhy ?? LOAD_LOG_WHY}` : undefined;
  return (
    <SettingsPage title="Activity">
      <div className="ai-toolbar" role="toolbar" aria-label="Show">
        <SettingsFilter label="Show" value={show} options={ACTIVITY_FILTERS} onChange={setShow} />
        {plugins.length > 1 ? (
          <SettingsFilter
            label="Plugin"
            value={plugin}
            options={[{ value: 'every', label: 'Every plugin' }, ...plugins.map(([value, label]) => ({ value, label }))]}
            onChange={setPlugin}
          />
        ) : null}
      </div>
      <SettingsGroup title="Last 30 days" foot={broken} warn={broken !== undefined}>
        {rows.length === 0 ? <SettingsRow label="Nothing yet" meta="What plugins do in this space shows here" /> : null}
        {rows.map((r, n) => {
          const proof = a.proof[r.proof];
          const meta = [dateTime(r.at), r.name ?? 'Tovrin', r.where === 'cloud' ? 'Tovrin Compute' : 'This device'].join(' · ');
          const chip =
            r.kind === 'refused' ? (
              <SettingsTag tone="amber">Refused</SettingsTag>
            ) : (
              <SettingsTag tone={PROOF_TONES[r.proof]}>{proof?.label ?? r.proof}</SettingsTag>
            );
          return (
            <SettingsRow
              key={`${r.at} ${n}`}
              leading={
                r.plugin ? (
                  <SettingsGlyph name={r.name ?? r.plugin} icon={iconOf.get(r.plugin) ?? undefined} />
                ) : (
                  <SettingsGlyph name="Tovrin" about="Tovrin" />
                )
              }
              label={r.what}
              meta={
                compact ? (
                  <>
                    {meta} {chip}
                  </>
                ) : (
                  meta
                )
              }
            >
              {compact ? null : chip}
            </SettingsRow>
          );
        })}
      </SettingsGroup>
      <LearnMore label="Learn how much each row proves">
        {Object.entries(a.proof).map(([key, p]) => (
          <p key={key}>
            <SettingsTag tone={PROOF_TONES[key as keyof typeof PROOF_TONES]}>{p?.label}</SettingsTag> {p?.detail}
          </p>
        ))}
        <p>Built on this device from its own copy of the space and its own logs. Tovrin's servers see job times, lengths and counts, not these rows.</p>
      </LearnMore>
      {a.grants.map((g) => (
        <SettingsGroup key={g.plugin} title={g.name}>
          {g.fields.map((f) => (
            <SettingsRow key={f.field} label={GRANT_LABELS[f.field] ?? f.field} value={f.shown} />
          ))}
        </SettingsGroup>
      ))}
    </SettingsPage>
  );
}
