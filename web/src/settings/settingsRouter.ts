// Which settings page a path shows, which navigation item is current, and the lists the settings shell draws.
import type { HostCapabilities, HostFlags } from '../host/host';
import { SYSTEM_TABS, expandSettingsPath, visibleSections, type SettingsSection, type SystemTab } from '../router/route';
import { isApple } from '../lib/layout';

export type PrivacyTab = 'network' | 'activity' | 'keys';
export const PRIVACY_TABS: readonly { id: PrivacyTab; label: string }[] = [
  { id: 'network', label: 'Network' },
  { id: 'activity', label: 'Activity' },
  { id: 'keys', label: 'Plugin keys' },
];

export type AiItemPage = 'keys' | 'device' | 'local';

/** A settings page and what it needs from the path. */
export type SettingsPlace =
  | { page: 'account' }
  | { page: 'devices'; sub: string | null }
  | { page: 'jobs'; sub: string | null }
  | { page: 'notifications' }
  | { page: 'ai-account' }
  | { page: 'ai-item'; item: AiItemPage; sub: string | null }
  | { page: 'ai' }
  | { page: 'settings-gallery' }
  | { page: 'design-gallery'; from: 'appearance' | 'developer' }
  | { page: 'appearance' }
  | { page: 'privacy'; tab: PrivacyTab; sub: string | null }
  | { page: 'storage' }
  | { page: 'keyboard' }
  | { page: 'about' }
  | { page: 'developer' }
  | { page: 'space'; id: string; tab: string | null; sub: string | null };

const or = (s: string | undefined): string | null => (s ? s : null);

/** The page of a settings path (first segment, then second); a path that names no section shows Account. */
export function settingsPlace(path: readonly string[], flags: Pick<HostFlags, 'phone' | 'browserBuild'>): SettingsPlace {
  const [first, second, third] = path;
  switch (first ?? '') {
    case '':
    case 'account':
      return { page: 'account' };
    case 'devices':
      return { page: 'devices', sub: or(second) };
    case 'jobs':
      return { page: 'jobs', sub: or(second) };
    case 'notifications':
      return { page: 'notifications' };
    case 'ai':
      if (second === 'tovrin') return { page: 'ai-account' };
      if (second === 'keys') return { page: 'ai-item', item: 'keys', sub: or(third) };
      if (second === 'device' && !flags.browserBuild) return { page: 'ai-item', item: 'device', sub: or(third) };
      if (second === 'local' && !flags.browserBuild && !flags.phone) return { page: 'ai-item', item: 'local', sub: or(third) };
      return { page: 'ai' };
    case 'appearance':
      if (second === 'gallery-settings') return { page: 'settings-gallery' };
      if (second === 'gallery') return { page: 'design-gallery', from: 'appearance' };
      return { page: 'appearance' };
    case 'developer':
      if (second === 'gallery') return { page: 'design-gallery', from: 'developer' };
      return { page: 'developer' };
    case 'privacy': {
      const tab = PRIVACY_TABS.find((t) => t.id === second)?.id ?? 'network';
      return { page: 'privacy', tab, sub: tab === second ? or(third) : null };
    }
    case 'storage':
      return { page: 'storage' };
    case 'keyboard':
      return { page: 'keyboard' };
    case 'about':
      return { page: 'about' };
    case 'space':
      if (second) return { page: 'space', id: second, tab: or(third), sub: or(path[3]) };
      return { page: 'account' };
  }
  return { page: 'account' };
}

/** The navigation item of a path: its first segment with aliases followed, "account" for the empty path. */
export function currentSection(path: readonly string[]): string {
  const first = expandSettingsPath(path)[0];
  return first ? first : 'account';
}

export type SectionGroup = 'You' | 'AI' | 'This device';
export const SECTION_GROUPS: readonly SectionGroup[] = ['You', 'AI', 'This device'];

/** The sections of each group for this host; "Developer" only while developer mode is on. */
export function sectionGroups(caps: HostCapabilities, developer: boolean): { group: SectionGroup; sections: SettingsSection[] }[] {
  const shown = visibleSections(caps).filter((s) => s.id !== 'developer' || developer);
  return SECTION_GROUPS.map((group) => ({ group, sections: shown.filter((s) => s.group === group) }));
}

// ---- Keyboard ----

export type KeyPart = 'Mod' | 'Shift' | (string & {});

export interface Shortcut {
  label: string;
  keys: readonly KeyPart[] | null;
}

/** The shortcuts the Keyboard section lists; null keys read "Just type". */
export const SHORTCUTS: readonly Shortcut[] = [
  { label: 'Search', keys: ['Mod', 'K'] },
  { label: 'New note', keys: ['Mod', 'N'] },
  { label: 'Continue a note, or start one', keys: null },
  { label: 'New paragraph', keys: ['Enter'] },
  { label: 'Nest a paragraph', keys: ['Tab'] },
  { label: 'Un-nest a paragraph', keys: ['Shift', 'Tab'] },
  { label: 'Leave the paragraph', keys: ['Esc'] },
  { label: 'Paste files to attach them', keys: ['Mod', 'V'] },
  { label: 'Sidebar', keys: ['Mod', '\\'] },
  { label: 'Details', keys: ['Mod', '.'] },
  { label: 'Settings', keys: ['Mod', ','] },
];

/** A shortcut's keys as this platform writes them: "⌘" and "⇧" on Apple platforms, "Ctrl" and "Shift" elsewhere. */
export function keyCaps(keys: readonly KeyPart[], apple: boolean = isApple()): string[] {
  return keys.map((k) => (k === 'Mod' ? (apple ? '⌘' : 'Ctrl') : k === 'Shift' ? (apple ? '⇧' : 'Shift') : k));
}

// ---- Appearance ----

export type ThemeChoice = 'system' | 'light' | 'dark';
export const THEME_CHOICES: readonly { id: ThemeChoice; label: string }[] = [
  { id: 'system', label: 'System' },
  { id: 'light', label: 'Pearl' },
  { id: 'dark', label: 'Black pearl' },
];

/** The developer tool tabs, as the Developer section lists them. */
export const DEVELOPER_TABS: readonly { id: SystemTab; label: string }[] = SYSTEM_TABS.map((id) => ({
  id,
  label: id[0].toUpperCase() + id.slice(1),
}));
