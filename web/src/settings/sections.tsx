// The small settings sections that belong to no other part of the app: the AI overview, Appearance, Storage,
// Keyboard, About, Developer and the Privacy frame.
import { useMemo } from 'react';
import { getInfo } from '../api/endpoints';
import { hostCapabilities, hostFlags } from '../boot/host';
import { setDeveloperMode, useDeveloperMode } from '../data/developer';
import { useData } from '../data/useData';
import { useSpaceStatus, PROVIDER_NAMES } from '../data/spaceStatus';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { routeHash, pluginsRoute } from '../router/route';
import { AboutUpdateRows } from '../updates/UpdateViews';
import { SegmentedControl } from '../shared/ui/controls';
import { DesignTokens } from '../shared/design/designTokens';
import {
  Disclosure,
  PageOverrideProvider,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  type BackTarget,
  type PageOverride,
} from '../shared/settings';
import { BETA_HINT, BetaTag } from './BetaTag';
import {
  DEVELOPER_TABS,
  PRIVACY_TABS,
  SHORTCUTS,
  THEME_CHOICES,
  keyCaps,
  type PrivacyTab,
  type ThemeChoice,
} from './settingsRouter';
import { KEYS_BACK, settingsSlots } from './slots';

export const SETTINGS_ROOT: BackTarget = { label: 'Settings', path: [] };

/** The colour a theme choice's swatch shows. */
function swatchStyle(id: ThemeChoice) {
  const light = DesignTokens.colors.light.canvas;
  const dark = DesignTokens.colors.dark.canvas;
  if (id === 'light') return { background: light };
  if (id === 'dark') return { background: dark };
  return { background: `linear-gradient(135deg, ${light} 50%, ${dark} 50%)` };
}

export function ThemeSwatch({ id }: { id: ThemeChoice }) {
  return <span className={`st-swatch ${id}`} style={swatchStyle(id)} aria-hidden="true" />;
}

export function AiOverviewSection() {
  const { current } = useSpaceStatus();
  const Overview = settingsSlots.spaceAiOverview;
  const account = settingsSlots.useAccountSummary();
  return (
    <SettingsPage title="Private AI & models" back={SETTINGS_ROOT}>
      <Overview spaceId={current?.id ?? null} />
      <SettingsGroup>
        {account && !account.signedIn ? (
          <SettingsRow label="Sign in for private AI" accent onClick={() => settingsSlots.openSignIn('account')} />
        ) : (
          <SettingsRow label={PROVIDER_NAMES.tovrin} to={['ai', 'tovrin']} />
        )}
        {!hostFlags.browserBuild ? <SettingsRow label="Device AI settings" to={['ai', 'device']} /> : null}
      </SettingsGroup>
    </SettingsPage>
  );
}

export function AppearanceSection() {
  const theme = useStore((s) => s.theme, appStore);
  const always = useStore((s) => s.showTimestamps, appStore);
  return (
    <SettingsPage title="Appearance" back={SETTINGS_ROOT}>
      <SettingsGroup>
        <SettingsRow label="Theme">
          <SegmentedControl<ThemeChoice>
            label="Theme"
            role="group"
            value={theme}
            options={THEME_CHOICES.map((t) => ({
              id: t.id,
              label: (
                <>
                  <ThemeSwatch id={t.id} />
                  {t.label}
                </>
              ),
            }))}
            onChange={(id) => appStore.setTheme(id)}
          />
        </SettingsRow>
        <SettingsRow label="Timestamps">
          <SegmentedControl<'hover' | 'always'>
            label="Timestamps"
            role="group"
            value={always ? 'always' : 'hover'}
            options={[
              { id: 'hover', label: 'On hover' },
              { id: 'always', label: 'Always' },
            ]}
            onChange={(id) => {
              if ((id === 'always') !== appStore.showTimestamps) appStore.toggleTimestamps();
            }}
          />
        </SettingsRow>
      </SettingsGroup>
    </SettingsPage>
  );
}

interface StorageInfo {
  db?: unknown;
  files?: unknown;
  plugins?: unknown;
  models?: unknown;
}

const STORAGE_ROWS: readonly { key: keyof StorageInfo; label: string }[] = [
  { key: 'db', label: 'Notes database' },
  { key: 'files', label: 'Files' },
  { key: 'plugins', label: 'Plugins' },
  { key: 'models', label: 'Models' },
];

export function StorageSection() {
  const { data } = useData(() => getInfo() as Promise<StorageInfo>);
  return (
    <SettingsPage title="Storage" back={SETTINGS_ROOT}>
      <SettingsGroup>
        {STORAGE_ROWS.map((row) => {
          const value = data?.[row.key];
          const path = typeof value === 'string' && value !== '' ? value : null;
          return (
            <SettingsRow key={row.key} label={row.label}>
              <span className="st-value st-mono" title={path ?? undefined}>
                {path ?? '…'}
              </span>
            </SettingsRow>
          );
        })}
      </SettingsGroup>
    </SettingsPage>
  );
}

export function KeyboardSection() {
  return (
    <SettingsPage title="Keyboard" back={SETTINGS_ROOT}>
      <SettingsGroup>
        {SHORTCUTS.map((s) => {
          if (!s.keys) return <SettingsRow key={s.label} label={s.label} value="Just type" />;
          const caps = keyCaps(s.keys);
          return (
            <SettingsRow key={s.label} label={s.label}>
              <span className="st-kbd" aria-label={caps.join(' ')}>
                {caps.map((k, i) => (
                  <kbd key={i} aria-hidden="true">
                    {k}
                  </kbd>
                ))}
              </span>
            </SettingsRow>
          );
        })}
      </SettingsGroup>
    </SettingsPage>
  );
}

/** The switch that stores developer mode; every reader of the flag follows at once. */
function DeveloperSwitch() {
  const on = useDeveloperMode();
  return <SettingsSwitchRow label="Developer tools" on={on} onChange={(next) => setDeveloperMode(next)} />;
}

export function AboutSection() {
  return (
    <SettingsPage title="About" back={SETTINGS_ROOT}>
      <SettingsGroup foot="Beta: its encryption hasn't had an outside review yet.">
        <SettingsRow label="Release">
          <BetaTag />
        </SettingsRow>
        <AboutUpdateRows />
      </SettingsGroup>
      <Disclosure label="Learn about the beta">
        <p className="st-lead-text">{BETA_HINT}</p>
      </Disclosure>
      {hostCapabilities.plugins === 'run' ? (
        <SettingsGroup>
          <DeveloperSwitch />
        </SettingsGroup>
      ) : null}
    </SettingsPage>
  );
}

export function DeveloperSection() {
  const on = useDeveloperMode();
  const Bridge = settingsSlots.developerBridge;
  return (
    <SettingsPage title="Developer" back={SETTINGS_ROOT}>
      <SettingsGroup>
        <DeveloperSwitch />
      </SettingsGroup>
      {on ? (
        <>
          <SettingsGroup title="Inside Tovrin">
            {DEVELOPER_TABS.map((t) => (
              <SettingsRow key={t.id} label={t.label} to={routeHash({ name: 'system', tab: t.id }) as `#${string}`} />
            ))}
          </SettingsGroup>
          <SettingsGroup title="Building">
            <SettingsRow label="Build a plugin" to={routeHash(pluginsRoute('build')) as `#${string}`} />
            <SettingsRow label="Design system" to={['developer', 'gallery']} />
            <SettingsRow label="Settings patterns" to={['appearance', 'gallery-settings']} />
          </SettingsGroup>
          <Bridge />
        </>
      ) : null}
    </SettingsPage>
  );
}

/** The Privacy frame: the page titled "Privacy" with its three tabs, around the tab's own page. */
export function PrivacySection({ tab, sub }: { tab: PrivacyTab; sub: string | null }) {
  const override = useMemo<PageOverride>(
    () => ({
      title: 'Privacy',
      back: SETTINGS_ROOT,
      tabs: {
        label: 'Privacy',
        value: tab,
        tabs: PRIVACY_TABS.map((t) => ({ id: t.id, label: t.label, path: ['privacy', t.id] })),
      },
    }),
    [tab],
  );
  if (tab === 'keys' && sub) {
    const Key = settingsSlots.privacyKey;
    return <Key id={sub} back={KEYS_BACK} />;
  }
  const Page =
    tab === 'network' ? settingsSlots.privacyNetwork : tab === 'activity' ? settingsSlots.privacyActivity : settingsSlots.privacyKeys;
  return (
    <PageOverrideProvider value={override}>
      <Page />
    </PageOverrideProvider>
  );
}
