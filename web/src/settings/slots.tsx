// The section pages that other parts of the app provide, each in its slot (see web/README.md, "Settings sections").
import type { ComponentType } from 'react';
import type { BackTarget } from '../shared/settings';
import { AccountPage, useAccountSummary } from '../account/AccountPage';
import { HomeSetUpPrompt, openSignIn } from '../account/prompts';
import { DevicesPage } from '../account/DevicesPage';
import { NotificationSettings } from '../account/NotificationSettings';
import { SecurityBanner, useDevicesNeedLook } from '../account/SecurityNotices';
import { SpaceAiOverview, SpaceSettingsPage } from '../spaces/SpaceSettings';
import { AiAccountPage, AiDevicePage, AiKeysPage } from '../ai/AiPages';
import { LocalModelsPage } from '../ai/LocalModelsPage';
import { ActivityPage, NetworkPage } from '../privacy/NetworkPages';
import { KeyPage, KeysPage } from '../privacy/KeysPages';
import { CloudJobsPage, ComputeGrantsSection, VerificationLogPage } from '../compute/CloudJobsPage';
import { DeveloperBridge } from './DeveloperBridge';

export const AI_BACK: BackTarget = { label: 'Private AI & models', path: ['ai'] };
export const KEYS_BACK: BackTarget = { label: 'Plugin keys', path: ['privacy', 'keys'] };

export interface SubPageProps {
  /** The path segment after the section, or null. */
  sub: string | null;
}

export interface SettingsSlots {
  account: ComponentType;
  devices: ComponentType<SubPageProps>;
  jobs: ComponentType<SubPageProps>;
  notifications: ComponentType;
  /** The private AI account page ("ai", "tovrin"). */
  aiAccount: ComponentType<{ back: BackTarget }>;
  aiKeys: ComponentType<SubPageProps & { back: BackTarget }>;
  aiDevice: ComponentType<SubPageProps & { back: BackTarget }>;
  aiLocal: ComponentType<SubPageProps & { back: BackTarget }>;
  /** The current space's AI overview at the top of "Private AI & models". */
  spaceAiOverview: ComponentType<{ spaceId: string | null }>;
  /** One space's settings ("space", id, tab, sub-page). */
  space: ComponentType<{ id: string; tab: string | null; sub: string | null }>;
  /** The Privacy frame's tab contents; the frame gives them their title, tabs and back. */
  privacyNetwork: ComponentType;
  privacyActivity: ComponentType;
  privacyKeys: ComponentType;
  /** One plugin key's page, with the back to "Plugin keys". */
  privacyKey: ComponentType<{ id: string; back: BackTarget }>;
  /** The coding-agent bridge group at the foot of the Developer section. */
  developerBridge: ComponentType;
  /** The security notices shown at the top of every section page but Devices; nothing until they exist. */
  securityBanner: ComponentType;
  /** Whether Devices needs a look (security alerts or pending recovery-code changes). */
  useDevicesNeedLook: () => boolean;
  /** The account as the settings home shows it; null until the account is known. */
  useAccountSummary: () => AccountSummary | null;
  /** The settings home's prompt to set up this device; nothing while it needs none. */
  setUpPrompt: ComponentType<{ signedIn: boolean }>;
  /** Opens the device-setup flow: to sign in only (`account`), or to set up this device. */
  openSignIn: (kind: 'account' | 'device') => void;
}

export interface AccountSummary {
  signedIn: boolean;
  name: string | null;
  email: string | null;
  picture: string | null;
}

export const settingsSlots: SettingsSlots = {
  account: AccountPage,
  devices: ({ sub }) => (
    <DevicesPage
      sub={sub}
      verification={() => <VerificationLogPage back={{ label: 'Devices', path: ['devices'] }} underDevices />}
      computeGrants={() => <ComputeGrantsSection />}
    />
  ),
  jobs: CloudJobsPage,
  notifications: () => <NotificationSettings />,
  aiAccount: AiAccountPage,
  aiKeys: AiKeysPage,
  aiDevice: AiDevicePage,
  aiLocal: LocalModelsPage,
  spaceAiOverview: SpaceAiOverview,
  space: SpaceSettingsPage,
  privacyNetwork: NetworkPage,
  privacyActivity: ActivityPage,
  privacyKeys: KeysPage,
  privacyKey: KeyPage,
  developerBridge: DeveloperBridge,
  securityBanner: SecurityBanner,
  useDevicesNeedLook,
  useAccountSummary,
  setUpPrompt: HomeSetUpPrompt,
  openSignIn,
};
