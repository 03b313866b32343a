// The page's place in the location hash: the Route record, the two mappings between hashes and routes, page titles,
// the settings sections and the old settings places.
import type { HostCapabilities } from '../host/host';

export type PluginsTab = 'browse' | 'space' | 'build';
export type PluginSub = 'sent' | 'errors';
export const SYSTEM_TABS = ['types', 'attributes', 'computations', 'usage', 'events', 'migrations', 'views'] as const;
export type SystemTab = (typeof SYSTEM_TABS)[number];

/**
 * The plugins route. A sub-page ("sent", "errors") belongs to one plugin's page, so a route without a plugin id
 * carries no `sub`: the type keeps that combination out, and `pluginsRoute` drops it.
 */
export type PluginsRoute =
  | { name: 'plugins'; tab: PluginsTab; pluginId: string; sub: PluginSub | null }
  | { name: 'plugins'; tab: PluginsTab; pluginId: null; sub: null };

export type Route =
  | { name: 'stream' }
  | { name: 'inbox' }
  | { name: 'history' }
  | { name: 'views' }
  | { name: 'gather' }
  | { name: 'settings'; path: string[] }
  | PluginsRoute
  | { name: 'system'; tab: SystemTab }
  | { name: 'compose'; intent: string; conceptId: string | null }
  | { name: 'view'; id: string }
  | { name: 'block'; id: string }
  | { name: 'entity'; id: string }
  | { name: 'search'; q: string }
  | { name: 'lens'; type: string };

export type RouteName = Route['name'];

export function pluginsRoute(tab: PluginsTab, pluginId: string | null = null, sub: PluginSub | null = null): PluginsRoute {
  return pluginId ? { name: 'plugins', tab, pluginId, sub } : { name: 'plugins', tab, pluginId: null, sub: null };
}

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

const enc = encodeURIComponent;

function parsePlugins(rest: string[]): PluginsRoute {
  const [first, id, third] = rest;
  const sub: PluginSub | null = third === 'sent' || third === 'errors' ? third : null;
  if ((first === 'browse' || first === 'store') && id) return pluginsRoute('browse', id, sub);
  if ((first === 'space' || first === 'p') && id) return pluginsRoute('space', id, sub);
  if (first === 'installed' || first === 'space') return pluginsRoute('space');
  if (first === 'build' || first === 'develop') return pluginsRoute('build', id || null, sub);
  return pluginsRoute('browse');
}

/** Reads a location hash ("#/b/x", "#b/x" or "b/x"); anything unrecognised is the notes page. */
export function parseRoute(hash: string): Route {
  const text = hash.startsWith('#/') ? hash.slice(2) : hash.startsWith('#') ? hash.slice(1) : hash;
  const parts = text.split('/').map(decode);
  const [head, second, third] = parts;
  switch (head) {
    case 'inbox':
    case 'history':
    case 'views':
    case 'gather':
      return { name: head };
    case 'settings':
      return { name: 'settings', path: parts.slice(1).filter((p) => p !== '') };
    case 'plugins':
      return parsePlugins(parts.slice(1));
    case 'system':
      return { name: 'system', tab: (SYSTEM_TABS as readonly string[]).includes(second) ? (second as SystemTab) : 'types' };
    case 'search':
      return { name: 'search', q: parts.slice(1).join('/') };
  }
  if (!second) return { name: 'stream' };
  switch (head) {
    case 'compose':
      return { name: 'compose', intent: second, conceptId: third ? third : null };
    case 'view':
      return { name: 'view', id: second };
    case 'b':
      return { name: 'block', id: second };
    case 'e':
      return { name: 'entity', id: second };
    case 'lens':
      return { name: 'lens', type: second };
  }
  return { name: 'stream' };
}

/** The hash of a route; `parseRoute(routeHash(r))` gives `r` back. */
export function routeHash(route: Route): string {
  switch (route.name) {
    case 'stream':
      return '#/';
    case 'inbox':
    case 'history':
    case 'views':
    case 'gather':
      return `#/${route.name}`;
    case 'settings':
      return route.path.length === 0 ? '#/settings' : `#/settings/${route.path.map(enc).join('/')}`;
    case 'plugins': {
      if (route.pluginId === null) return route.tab === 'browse' ? '#/plugins' : `#/plugins/${route.tab}`;
      const sub = route.sub ? `/${route.sub}` : '';
      return `#/plugins/${route.tab}/${enc(route.pluginId)}${sub}`;
    }
    case 'system':
      return `#/system/${route.tab}`;
    case 'compose':
      return `#/compose/${enc(route.intent)}${route.conceptId ? `/${enc(route.conceptId)}` : ''}`;
    case 'view':
      return `#/view/${enc(route.id)}`;
    case 'block':
      return `#/b/${enc(route.id)}`;
    case 'entity':
      return `#/e/${enc(route.id)}`;
    case 'search':
      return route.q === '' ? '#/search' : `#/search/${enc(route.q)}`;
    case 'lens':
      return `#/lens/${enc(route.type)}`;
  }
}

export function sameRoute(a: Route, b: Route): boolean {
  return routeHash(a) === routeHash(b);
}

// ---- Settings sections ----

export type SettingsSectionId =
  | 'account'
  | 'devices'
  | 'ai'
  | 'jobs'
  | 'appearance'
  | 'notifications'
  | 'privacy'
  | 'storage'
  | 'keyboard'
  | 'about'
  | 'developer';

export interface SettingsSection {
  id: SettingsSectionId;
  label: string;
  group: 'You' | 'AI' | 'This device';
  keywords: string;
  shown: (caps: HostCapabilities) => boolean;
}

const always = () => true;
const pluginsRun = (caps: HostCapabilities) => caps.plugins === 'run';

export const SettingsSections: readonly SettingsSection[] = [
  { id: 'account', label: 'Account', group: 'You', keywords: 'sign in login email profile support', shown: always },
  {
    id: 'devices',
    label: 'Devices',
    group: 'You',
    keywords: 'recovery code security key join enroll emergency kit add a device approve',
    shown: always,
  },
  {
    id: 'ai',
    label: 'Private AI & models',
    group: 'AI',
    keywords: 'enable turn on off cloud AI space models providers local ai keys daily limit private',
    shown: always,
  },
  {
    id: 'jobs',
    label: 'Cloud jobs',
    group: 'AI',
    keywords: 'history approve approval tovrin compute pending requests verification log',
    shown: (caps) => caps.cloudJobHistory,
  },
  {
    id: 'appearance',
    label: 'Appearance',
    group: 'This device',
    keywords: 'theme dark light pearl black timestamps',
    shown: always,
  },
  {
    id: 'notifications',
    label: 'Notifications',
    group: 'This device',
    keywords: 'push alerts permission banners',
    shown: always,
  },
  {
    id: 'privacy',
    label: 'Privacy',
    group: 'This device',
    keywords: 'network activity firewall hosts plugin keys api secrets credentials security',
    shown: pluginsRun,
  },
  { id: 'storage', label: 'Storage', group: 'This device', keywords: 'disk files data cache database', shown: always },
  { id: 'keyboard', label: 'Keyboard', group: 'This device', keywords: 'shortcuts hotkeys', shown: always },
  {
    id: 'about',
    label: 'About',
    group: 'This device',
    keywords: 'version update updates release beta',
    shown: always,
  },
  {
    id: 'developer',
    label: 'Developer',
    group: 'This device',
    keywords: 'types computations events bridge design system gallery',
    shown: pluginsRun,
  },
];

export function visibleSections(caps: HostCapabilities): SettingsSection[] {
  return SettingsSections.filter((s) => s.shown(caps));
}

/** First path segments that stand for a deeper settings place. */
export const SettingsAliases: Readonly<Record<string, readonly string[]>> = {
  keys: ['privacy', 'keys'],
  network: ['privacy', 'network'],
  activity: ['privacy', 'activity'],
  updates: ['about'],
};

/** The settings path with a leading alias expanded; other paths come back unchanged. */
export function expandSettingsPath(path: readonly string[]): string[] {
  const alias = path.length > 0 ? SettingsAliases[path[0]] : undefined;
  return alias ? [...alias, ...path.slice(1)] : [...path];
}

function settingsTitle(path: readonly string[]): string {
  if (path.length === 0) return 'Settings';
  if (path[0] === 'space') return 'Space settings';
  const first = expandSettingsPath(path)[0];
  return SettingsSections.find((s) => s.id === first)?.label ?? 'Settings';
}

export function routeTitle(route: Route): string {
  switch (route.name) {
    case 'stream':
      return 'Notes';
    case 'settings':
      return settingsTitle(route.path);
    case 'views':
      return 'Views';
    case 'view':
    case 'lens':
      return 'View';
    case 'compose':
    case 'gather':
      return 'Gather';
    case 'search':
      return 'Search';
    case 'inbox':
      return 'Replies & mentions';
    case 'history':
      return 'History';
    case 'block':
      return 'Note';
    case 'entity':
      return 'Item';
    case 'plugins':
      return 'Plugins';
    case 'system':
      return 'Developer';
  }
}

/**
 * Where an old settings place lives now. `currentSpaceId` is null while the current space is not yet known; the
 * answer "wait" asks the caller to try again once it is. Paths without a mapping give null.
 */
export function legacySettingsRoute(path: readonly string[], currentSpaceId: string | null): Route | 'wait' | null {
  if (path.length > 0 && SettingsAliases[path[0]]) return { name: 'settings', path: expandSettingsPath(path) };
  if (path[0] === 'plugins') {
    if (path[1] === 'p' && path[2]) return pluginsRoute('space', path[2]);
    if (path[1] === 'build') return pluginsRoute('build');
    return pluginsRoute('browse');
  }
  if (path[0] === 'space' && path[1] && path[2] === 'plugins') {
    if (currentSpaceId === null) return 'wait';
    if (path[1] === currentSpaceId) return pluginsRoute('space', path[3] || null);
    return { name: 'settings', path: ['space', path[1]] };
  }
  return null;
}

/** Top-level pages: the notes page, views, search, the plugin lists and the settings root. */
export function isTopLevel(route: Route): boolean {
  switch (route.name) {
    case 'stream':
    case 'views':
    case 'search':
      return true;
    case 'plugins':
      return route.pluginId === null;
    case 'settings':
      return route.path.length === 0;
    default:
      return false;
  }
}

/** Sub-pages: a settings page with a path, or a plugin's page. */
export function isSubPage(route: Route): boolean {
  return (route.name === 'settings' && route.path.length > 0) || (route.name === 'plugins' && route.pluginId !== null);
}

/** A hash of the "Needs you" link form: "#/needs" or "#/needs/<one segment>". */
export const NEEDS_LINK = /^#\/needs(?:\/([^/]*))?$/;
