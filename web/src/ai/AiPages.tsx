// The AI settings pages that belong to this device: "Device AI settings", "AI keys" and one page per provider key,
// the private AI page, and the list of what plugins can use. "On this device" is in LocalModelsPage.
import { useCallback, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { hostFlags } from '../host/host';
import { refreshSpaceStatus, privacyChip } from '../data/spaceStatus';
import { useData } from '../data/useData';
import { appStore } from '../store/appStore';
import {
  DangerRow,
  LearnMore,
  SettingsChoiceRow,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
  type BackTarget,
} from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { ErrorRow, LoadingRows, RowButton, SignInPrompt } from '../account/prompts';
import type { Account } from '../account/types';
import { KeyForm } from './KeyForm';
import './ai.css';
import {
  CAPABILITY_LABELS,
  PROVIDER_LABELS,
  keyPlace,
  listedProviders,
  localModelsLabel,
  routeProviderLabel,
  type AiKey,
  type AiKeys,
  type AiSettings,
  type Help,
  type LocalModelsState,
  type Provider,
} from './aiLogic';

export const DEVICE_AI_BACK: BackTarget = { label: 'Device AI settings', path: ['ai', 'device'] };
const KEYS_LIST_BACK: BackTarget = { label: 'AI keys', path: ['ai', 'keys'] };

/** The back link of the device's AI pages: "Device AI settings", or the section's own in a browser build. */
export const deviceBack = (back: BackTarget) => (hostFlags.browserBuild ? back : DEVICE_AI_BACK);

export const PRIVATE_AI_LINES = [
  "Tovrin private AI runs open models in Tinfoil's verified enclaves, through Tovrin's cloud: nobody but you can read what's sent. This device checks the enclave before sending anything.",
  "A plugin's AI calls go only where each one says, and wait for that check too.",
] as const;

export function useAiSettings() {
  return useData(async () => (await endpoints.getAiSettings()) as AiSettings);
}

function useAiKeys() {
  return useData(async () => (await endpoints.getAiKeys()) as AiKeys);
}

/** Loading rows until an answer comes, or the failure with a retry. */
export function NotLoaded({ error, retry, rows = 2, title }: { error: string | null; retry?: () => void; rows?: number; title?: string }) {
  return error ? (
    <SettingsGroup title={title}>
      <ErrorRow error={error} retry={retry} />
    </SettingsGroup>
  ) : (
    <LoadingRows rows={rows} title={title} />
  );
}

const isSet = (k: AiKey | undefined): k is AiKey => k?.set === true;

// ---- Device AI settings ----

export function AiDevicePage({ back }: { sub: string | null; back: BackTarget }) {
  const settings = useAiSettings();
  const keys = useAiKeys();
  const local = settings.data?.local.supported && !hostFlags.phone;
  const models = useData(async () => (local ? ((await endpoints.getLocalModels()) as LocalModelsState) : null), [local]);
  const [help, setHelp] = useState<Help | null>(null);
  const s = settings.data;
  const setKeysLabels = listedProviders(hostFlags)
    .filter((p) => isSet(keys.data?.[p]))
    .map((p) => PROVIDER_LABELS[p]);
  const changeHelp = async (next: string) => {
    setHelp(next as Help);
    try {
      settings.set((await endpoints.putAiSettings({ help: next })) as AiSettings);
    } catch (e) {
      appStore.toast(errorText(e), 'error');
    } finally {
      setHelp(null);
    }
  };
  const phone = s?.device.kind === 'phone';
  return (
    <SettingsPage title="Device AI settings" back={back}>
      {!s ? (
        <NotLoaded error={settings.error} retry={settings.reload} rows={3} />
      ) : (
        <>
          <SettingsGroup title="Models">
            {setKeysLabels.length > 0 ? <SettingsRow label="AI keys" value={setKeysLabels.join(', ')} to={['ai', 'keys']} /> : null}
            {local ? (
              <SettingsRow label="Local models" value={localModelsLabel(s, models.data?.status.phase ?? null)} to={['ai', 'local']} />
            ) : null}
            {setKeysLabels.length === 0 ? <SettingsRow label="Add an AI key" to={['ai', 'keys']} /> : null}
          </SettingsGroup>
          <SettingsGroup title="Synced spaces">
            <SettingsChoiceRow
              label="Process notes on this device"
              value={help ?? s.device.help}
              parent="Device AI settings"
              options={[
                { value: 'backlog', label: phone ? 'Also catch up (Wi-Fi, charging)' : 'Also catch up' },
                { value: 'changed-here', label: 'Only notes changed here' },
                { value: 'off', label: 'Off' },
              ]}
              onChange={(v) => void changeHelp(v)}
            />
          </SettingsGroup>
          <PluginsCanUse settings={s} />
        </>
      )}
    </SettingsPage>
  );
}

// ---- Plugins can use ----

export function PluginsCanUse({ settings }: { settings: AiSettings }) {
  const verifiedOf = (provider: string | null | undefined) => {
    if (provider === 'tovrin') return settings.tinfoil.tovrin.verified;
    if (provider === 'tinfoil') return settings.tinfoil.key.verified;
    return null;
  };
  return (
    <>
      <SettingsGroup title="Plugins can use">
        {settings.capabilities.map((c) => {
          const chip = privacyChip(c.route, c.verified ?? verifiedOf(c.route?.provider));
          const meta = c.route
            ? `${c.route.model ?? ''} · ${routeProviderLabel(c.route.provider ?? '', hostFlags)}`
            : (c.missing?.reason ?? '');
          return (
            <SettingsRow key={c.name} label={CAPABILITY_LABELS[c.name] ?? c.name} meta={meta}>
              <SettingsTag tone={chip.plain ? undefined : chip.tone}>{chip.label}</SettingsTag>
            </SettingsRow>
          );
        })}
      </SettingsGroup>
      <LearnMore label="Learn about what plugins can use">
        {PRIVATE_AI_LINES.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </LearnMore>
    </>
  );
}

// ---- AI keys ----

export function AiKeysPage({ sub, back }: { sub: string | null; back: BackTarget }) {
  const keys = useAiKeys();
  const providers = listedProviders(hostFlags);
  const stored = useCallback(
    (next: AiKeys) => {
      keys.set(next);
      void refreshSpaceStatus().catch(() => undefined);
    },
    [keys],
  );
  if (sub !== null && (providers as readonly string[]).includes(sub)) {
    return <AiKeyPage provider={sub as Provider} keys={keys.data} error={keys.error} reload={keys.reload} onKeys={stored} />;
  }
  const place = keyPlace(hostFlags);
  const set = providers.filter((p) => isSet(keys.data?.[p]));
  const unset = providers.filter((p) => keys.data && !isSet(keys.data[p]));
  return (
    <SettingsPage title="AI keys" back={deviceBack(back)}>
      {!keys.data ? (
        <NotLoaded error={keys.error} retry={keys.reload} />
      ) : (
        <>
          <SettingsGroup foot={`Kept in ${place}`}>
            {set.length === 0 ? <SettingsRow label="None" /> : null}
            {set.map((p) => {
              const k = keys.data?.[p] as AiKey;
              return (
                <SettingsRow
                  key={p}
                  label={PROVIDER_LABELS[p]}
                  meta={k.source === 'environment' ? 'From .env' : k.origin ? `From ${k.origin.name}` : undefined}
                  value={
                    k.exposedTo.length > 0 ? (
                      <SettingsTag tone="amber">Replace it</SettingsTag>
                    ) : (
                      <span className="st-mono">…{k.hint}</span>
                    )
                  }
                  to={['ai', 'keys', p]}
                />
              );
            })}
          </SettingsGroup>
          {unset.length > 0 ? (
            <SettingsGroup title="Add a key">
              {unset.map((p) => (
                <SettingsRow key={p} label={PROVIDER_LABELS[p]} to={['ai', 'keys', p]} />
              ))}
            </SettingsGroup>
          ) : null}
          <LearnMore label="Learn about AI keys">
            <p>
              Saved keys follow your account's key sync; keys from .env stay on their computer. Keeping future changes only here
              leaves copies already shared on other devices.
            </p>
          </LearnMore>
        </>
      )}
    </SettingsPage>
  );
}

interface AiKeyPageProps {
  provider: Provider;
  keys: AiKeys | null;
  error: string | null;
  reload: () => void;
  onKeys: (keys: AiKeys) => void;
}

function AiKeyPage({ provider, keys, error, reload, onKeys }: AiKeyPageProps) {
  const label = PROVIDER_LABELS[provider];
  const key = keys?.[provider];
  const saved = key?.set === true && key.source !== 'environment';
  const [keeping, setKeeping] = useState(false);
  const keep = async () => {
    setKeeping(true);
    try {
      onKeys((await endpoints.keepAiKeys({ name: provider })) as AiKeys);
    } catch (e) {
      appStore.toast(errorText(e), 'error');
    } finally {
      setKeeping(false);
    }
  };
  return (
    <SettingsPage title={label} back={KEYS_LIST_BACK}>
      {!key ? (
        <NotLoaded error={error} retry={reload} />
      ) : (
        <>
          <SettingsGroup foot={`Kept in ${keyPlace(hostFlags)}`}>
            <SettingsRow label="Key" value={key.set ? <span className="st-mono">…{key.hint}</span> : 'Not set'} />
            {key.set && (key.source === 'environment' || key.origin) ? (
              <SettingsRow label="From" value={key.source === 'environment' ? '.env' : (key.origin?.name ?? '')} />
            ) : null}
            {saved ? <KeyForm provider={provider} label="Replace" onSaved={onKeys} /> : null}
            {!key.set ? <KeyForm provider={provider} label="Add your key" onSaved={onKeys} /> : null}
            {saved && key.onlyHere !== null ? (
              <SettingsSwitchRow
                label="Keep future changes only here"
                on={key.onlyHere}
                onChange={async (onlyHere) => onKeys((await endpoints.putLocalAiKeys({ name: provider, onlyHere })) as AiKeys)}
              />
            ) : null}
          </SettingsGroup>
          {key.set && key.exposedTo.length > 0 ? (
            <SettingsGroup foot="A removed device could read it" warn>
              <SettingsRow label="Replace it" meta={key.exposedTo.map((d) => d.name).join(', ')}>
                <RowButton disabled={keeping || key.onlyHere === true} onClick={() => void keep()}>
                  Keep as is
                </RowButton>
              </SettingsRow>
            </SettingsGroup>
          ) : null}
          {saved ? (
            <SettingsGroup>
              <DangerRow
                label="Remove key"
                confirm={{
                  title: `Remove your ${label} key?`,
                  line: 'Spaces that use it wait until you add another.',
                  action: 'Remove',
                  run: async () => onKeys((await endpoints.putAiKeys({ name: provider, key: null })) as AiKeys),
                }}
              />
            </SettingsGroup>
          ) : null}
        </>
      )}
    </SettingsPage>
  );
}

// ---- Tovrin private AI ----

export function AiAccountPage({ back }: { back: BackTarget }) {
  const account = useData(async () => (await endpoints.getAccount()) as Account);
  const settings = useAiSettings();
  const a = account.data;
  const check = settings.data?.tinfoil.tovrin.verified ?? null;
  const chip = privacyChip({ privacy: 'attested' }, check);
  return (
    <SettingsPage title="Tovrin private AI" back={back}>
      {!a ? (
        <NotLoaded error={account.error} retry={account.reload} />
      ) : !a.signedIn || a.expired ? (
        <SignInPrompt why="To use Tovrin private AI" intent={{ kind: 'account' }} />
      ) : (
        <>
          <SettingsGroup>
            <SettingsRow label="Account">
              <SettingsTag tone="green">Signed in</SettingsTag>
            </SettingsRow>
            {!hostFlags.browserBuild ? (
              <SettingsRow label="Enclave">
                <SettingsTag tone={chip.plain ? undefined : chip.tone}>{chip.label}</SettingsTag>
              </SettingsRow>
            ) : null}
          </SettingsGroup>
          <LearnMore label="Learn about private AI">
            {PRIVATE_AI_LINES.map((line) => (
              <p key={line}>{line}</p>
            ))}
          </LearnMore>
        </>
      )}
    </SettingsPage>
  );
}
