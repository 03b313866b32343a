// "On this device": one-click local models (downloaded, started and stopped by the notes server, followed through
// its `localModels` events) and the person's own model server.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { openLocalModelsStream } from '../api/events';
import { hostFlags } from '../host/host';
import { refreshSpaceStatus } from '../data/spaceStatus';
import { DangerRow, LearnMore, SettingsGroup, SettingsPage, SettingsRow, SettingsTag, SettingsTextRow, type BackTarget } from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { RowButton } from '../account/prompts';
import { NotLoaded, deviceBack, useAiSettings } from './AiPages';
import {
  canDownload,
  modelLicenses,
  modelRowState,
  sizeText,
  theDecider,
  writers,
  type AiSettings,
  type CatalogModel,
  type LocalModelsState,
  type LocalStatus,
} from './aiLogic';

export function LocalModelsPage({ back }: { sub: string | null; back: BackTarget }) {
  const settings = useAiSettings();
  return (
    <SettingsPage title="On this device" back={deviceBack(back)}>
      {!hostFlags.phone ? <OneClickModels onRunning={settings.reload} /> : null}
      <OwnModelServer settings={settings.data} error={settings.error} onSaved={settings.set} />
    </SettingsPage>
  );
}

function useLocalModels(onRunning: () => void) {
  const [state, setState] = useState<LocalModelsState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const phase = useRef<string | null>(null);
  const load = useCallback(async () => {
    try {
      const next = (await endpoints.getLocalModels()) as LocalModelsState;
      phase.current = next.status.phase;
      setState(next);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
    return openLocalModelsStream((status) => {
      if (!status || typeof status !== 'object') return;
      const next = status as LocalStatus;
      const before = phase.current;
      phase.current = next.phase;
      setState((s) => (s ? { ...s, status: next } : s));
      if (next.phase === 'running' && before !== 'running') {
        onRunning();
        void refreshSpaceStatus().catch(() => undefined);
      }
      if (next.phase !== before && next.phase !== 'downloading') void load();
    });
  }, [load, onRunning]);
  return { state, error, load, setState, phase };
}

function OneClickModels({ onRunning }: { onRunning: () => void }) {
  const models = useLocalModels(onRunning);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const state = models.state;
  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setFailure(null);
    try {
      const next = (await action()) as LocalModelsState;
      models.phase.current = next.status.phase;
      models.setState(next);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  if (!state) {
    return <NotLoaded error={models.error} retry={() => void models.load()} rows={3} title="One-click models" />;
  }
  const s = state.status;
  if (s.phase === 'unsupported') {
    return (
      <SettingsGroup>
        <SettingsRow label="One-click models" value="Windows on x64 only" />
      </SettingsGroup>
    );
  }
  const decider = theDecider(state);
  const offer = canDownload(state);
  const install = (writer: CatalogModel) => run(() => endpoints.installLocalModel({ writer: writer.id, decider: decider?.id ?? null }));
  const list = writers(state);
  const retryWriter = list.find((w) => w.id === s.writer) ?? list[0];
  const runtime = state.catalog.runtime;
  const removable = (s.phase === 'stopped' || s.phase === 'error' || s.phase === 'notInstalled') && s.installed.bytes > 0;
  return (
    <>
      <SettingsGroup title="One-click models" foot={s.error ?? failure ?? undefined} warn={(s.error ?? failure) !== null}>
        {list.map((w) => (
          <ModelRow key={w.id} state={state} model={w} busy={busy} onDownload={() => void install(w)} />
        ))}
        {decider ? <ModelRow state={state} model={decider} busy={busy} onDownload={() => undefined} /> : null}
        <SettingsRow label={`llama.cpp ${runtime.version}`} value={s.installed.runtime ? 'Downloaded' : 'With the first download'} />
        {s.phase === 'stopped' ? <SettingsRow label="Start" accent disabled={busy} onClick={() => void run(() => endpoints.startLocalModel())} /> : null}
        {s.phase === 'error' && !offer && retryWriter ? (
          <SettingsRow label="Try again" accent disabled={busy} onClick={() => void install(retryWriter)} />
        ) : null}
        {s.phase === 'downloading' || s.phase === 'starting' || s.phase === 'running' ? (
          <SettingsRow label="Stop" disabled={busy} onClick={() => void run(() => endpoints.stopLocalModel())} />
        ) : null}
      </SettingsGroup>
      {removable ? (
        <SettingsGroup>
          <DangerRow
            label="Remove downloads"
            meta={sizeText(s.installed.bytes)}
            confirm={{
              title: 'Remove the downloaded models?',
              line: `${sizeText(s.installed.bytes)} of models and llama.cpp leave this device; download them again any time.`,
              action: 'Remove',
              run: async () => {
                const next = (await endpoints.deleteLocalModels()) as LocalModelsState;
                models.phase.current = next.status.phase;
                models.setState(next);
              },
            }}
          />
        </SettingsGroup>
      ) : null}
      <LearnMore label="Learn about these models">
        <p>Everything runs and stays on this device. Stopping a download keeps what's downloaded.</p>
        {list.map((w) => (
          <p key={w.id}>
            {w.label}: {w.note}
          </p>
        ))}
        <p>
          Open models under {modelLicenses(state)}, from Hugging Face; llama.cpp {runtime.version} ({runtime.license}). Each file is
          checked against a pinned checksum.
        </p>
      </LearnMore>
    </>
  );
}

function ModelRow({ state, model, busy, onDownload }: { state: LocalModelsState; model: CatalogModel; busy: boolean; onDownload: () => void }) {
  const row = modelRowState(state, model);
  const decider = model.role === 'decider';
  let meta = sizeText(model.size);
  let right = null;
  switch (row.kind) {
    case 'running':
      meta = row.meta;
      right = <SettingsTag tone="green">Running</SettingsTag>;
      break;
    case 'starting':
      right = <SettingsTag tone="violet">{row.text}</SettingsTag>;
      break;
    case 'progress':
      meta = row.progress.checking ? meta : row.progress.text;
      right = row.progress.checking ? (
        <span className="st-value">Checking</span>
      ) : (
        <span className="ai-progress">
          <progress max={100} value={row.progress.percent} aria-label={`${model.label} download`} />
          <span className="st-value">{row.progress.percent} %</span>
        </span>
      );
      break;
    case 'next':
      right = <span className="st-value">Next</span>;
      break;
    case 'downloaded':
      right = <span className="st-value">Downloaded</span>;
      break;
    case 'download':
      right = (
        <RowButton kind="primary" disabled={busy} onClick={onDownload}>
          Download · {sizeText(row.size)}
        </RowButton>
      );
      break;
    case 'size':
      right = decider ? <span className="st-value">With the first download</span> : null;
      break;
  }
  return (
    <SettingsRow label={model.label} meta={decider ? `${meta} · for decisions` : meta}>
      {right}
    </SettingsRow>
  );
}

// ---- Your own model server ----

interface FoundServer {
  name: string;
  url: string;
  models: string[];
}

function OwnModelServer({ settings, error, onSaved }: { settings: AiSettings | null; error: string | null; onSaved: (s: AiSettings) => void }) {
  const [found, setFound] = useState<FoundServer[] | null>(null);
  const [looking, setLooking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const save = async (patch: Record<string, unknown>) => onSaved((await endpoints.putAiSettings(patch)) as AiSettings);
  const detect = async () => {
    setLooking(true);
    setFailure(null);
    try {
      const reply = (await endpoints.detectLocalAi()) as { servers?: FoundServer[] };
      setFound(reply.servers ?? []);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setLooking(false);
    }
  };
  const use = async (server: FoundServer) => {
    setFailure(null);
    try {
      const model = settings?.prefs.models.local ?? null;
      await save({ localUrl: server.url, ...(model === null && server.models[0] ? { models: { local: server.models[0] } } : {}) });
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  if (!settings) {
    return <NotLoaded error={error} title="Your own model server" />;
  }
  const foot = failure ?? (found !== null && found.length === 0 ? "None found: start LM Studio's server or Ollama, then look again" : undefined);
  return (
    <SettingsGroup title="Your own model server" foot={foot} warn={failure !== null}>
      <SettingsTextRow
        label="Address"
        mono
        value={settings.prefs.localUrl ?? ''}
        placeholder="http://127.0.0.1:1234"
        onSave={(text) => save({ localUrl: text === '' ? null : text })}
      />
      <SettingsTextRow
        label="Model"
        value={settings.prefs.models.local ?? ''}
        placeholder="The loaded model"
        onSave={(text) => save({ models: { local: text === '' ? null : text } })}
      />
      {(found ?? []).map((server) => (
        <SettingsRow key={server.url} label={server.name} meta={server.models.slice(0, 3).join(', ')}>
          <RowButton onClick={() => void use(server)}>Use</RowButton>
        </SettingsRow>
      ))}
      <SettingsRow label={looking ? 'Looking…' : 'Find running servers'} accent disabled={looking} onClick={() => void detect()} />
    </SettingsGroup>
  );
}
