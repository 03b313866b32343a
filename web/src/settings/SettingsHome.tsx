// The settings home of the compact layout: the account, the sections by group and the spaces.
import { useState } from 'react';
import { hostCapabilities } from '../boot/host';
import { liveDeviceCount } from '../data/account';
import { useDeveloperMode } from '../data/developer';
import { useSpaceStatus } from '../data/spaceStatus';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { SettingsGroup, SettingsPage, SettingsRow, SettingsTag } from '../shared/settings';
import { Avatar, SettingsSpacePicker, SpaceDot, storageLabel } from './SettingsNav';
import { sectionGroups, THEME_CHOICES } from './settingsRouter';
import { settingsSlots } from './slots';

function AccountRow() {
  const account = settingsSlots.useAccountSummary();
  if (!account) return <SettingsRow label="Account" to={['account']} />;
  if (!account.signedIn) {
    return <SettingsRow label="Sign in" meta="For sync and Tovrin private AI" accent leading={<Avatar />} onClick={() => settingsSlots.openSignIn('device')} />;
  }
  const name = account.name ?? account.email ?? '';
  return (
    <SettingsRow
      label={name}
      meta={account.name && account.email ? account.email : undefined}
      leading={<Avatar picture={account.picture} name={name} />}
      to={['account']}
    />
  );
}

export function SettingsHome() {
  const developer = useDeveloperMode();
  const { spaces, current, ai } = useSpaceStatus();
  const theme = useStore((s) => s.theme, appStore);
  const needLook = settingsSlots.useDevicesNeedLook();
  const [picking, setPicking] = useState(false);
  const account = settingsSlots.useAccountSummary();
  const SetUpPrompt = settingsSlots.setUpPrompt;
  const live = liveDeviceCount();
  const shownSpace = current ?? spaces[0] ?? null;

  const valueOf = (id: string) => {
    if (id === 'devices') {
      if (needLook) return <SettingsTag tone="amber">Needs a look</SettingsTag>;
      return live > 0 ? String(live) : undefined;
    }
    if (id === 'ai') return ai?.name;
    if (id === 'appearance') return THEME_CHOICES.find((t) => t.id === theme)?.label;
    return undefined;
  };

  return (
    <SettingsPage title="Settings">
      <SetUpPrompt signedIn={account?.signedIn === true} />
      <SettingsGroup>
        <AccountRow />
      </SettingsGroup>
      {sectionGroups(hostCapabilities, developer).map(({ group, sections }) => {
        const rows = sections.filter((s) => s.id !== 'account');
        if (rows.length === 0) return null;
        return (
          <SettingsGroup key={group} title={group}>
            {rows.map((s) => (
              <SettingsRow key={s.id} label={s.label} value={valueOf(s.id)} to={[s.id]} />
            ))}
          </SettingsGroup>
        );
      })}
      {shownSpace ? (
        <SettingsGroup title="Spaces">
          <SettingsRow
            label={shownSpace.name}
            meta={storageLabel(shownSpace)}
            leading={<SpaceDot space={shownSpace} />}
            to={['space', shownSpace.id]}
          />
          {spaces.length > 1 ? <SettingsRow label="All spaces…" accent onClick={() => setPicking(true)} /> : null}
        </SettingsGroup>
      ) : null}
      {picking ? <SettingsSpacePicker onClose={() => setPicking(false)} /> : null}
    </SettingsPage>
  );
}
