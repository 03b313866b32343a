import { describe, expect, it } from 'vitest';
import { capabilitiesFor } from '../host/host';
import {
  SYSTEM_TABS,
  expandSettingsPath,
  legacySettingsRoute,
  parseRoute,
  pluginsRoute,
  routeHash,
  routeTitle,
  visibleSections,
  type PluginSub,
  type PluginsTab,
  type Route,
} from './route';

// Awkward texts every id-like field must survive: slashes, percent signs, hashes, spaces, question marks, unicode.
const TEXTS = ['n1', '01JF8Z2Q', 'a/b', '100%', '#x?y=1', 'two words', 'naïve ✓', 'errors', 'sent', '..'];
const TABS: PluginsTab[] = ['browse', 'space', 'build'];
const SUBS: (PluginSub | null)[] = [null, 'sent', 'errors'];

function everyRoute(): Route[] {
  const routes: Route[] = [
    { name: 'stream' },
    { name: 'inbox' },
    { name: 'history' },
    { name: 'views' },
    { name: 'gather' },
    { name: 'settings', path: [] },
    { name: 'settings', path: ['about'] },
    { name: 'settings', path: ['privacy', 'keys'] },
    { name: 'settings', path: ['space', 'sp 1/2', 'ai'] },
    { name: 'search', q: '' },
    ...SYSTEM_TABS.map((tab): Route => ({ name: 'system', tab })),
  ];
  for (const tab of TABS) {
    routes.push(pluginsRoute(tab));
    for (const id of TEXTS) for (const sub of SUBS) routes.push(pluginsRoute(tab, id, sub));
  }
  for (const text of TEXTS) {
    routes.push(
      { name: 'compose', intent: text, conceptId: null },
      { name: 'compose', intent: text, conceptId: `c-${text}` },
      { name: 'view', id: text },
      { name: 'block', id: text },
      { name: 'entity', id: text },
      { name: 'search', q: text },
      { name: 'search', q: `${text}/${text}` },
      { name: 'lens', type: text },
    );
  }
  return routes;
}

describe('every route survives its own hash', () => {
  it.each(everyRoute().map((r) => [routeHash(r), r] as const))('%s', (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it('a plugin sub-page is only ever attached to a plugin', () => {
    expect(pluginsRoute('space', null, 'errors')).toEqual({ name: 'plugins', tab: 'space', pluginId: null, sub: null });
    expect(pluginsRoute('space', '', 'sent').pluginId).toBeNull();
  });
});

describe('reading hashes', () => {
  it.each<[string, Route]>([
    ['', { name: 'stream' }],
    ['#', { name: 'stream' }],
    ['#/', { name: 'stream' }],
    ['#/b', { name: 'stream' }],
    ['#/b/', { name: 'stream' }],
    ['#/lens', { name: 'stream' }],
    ['#/nowhere/x', { name: 'stream' }],
    ['#inbox', { name: 'inbox' }],
    ['#/settings//about/', { name: 'settings', path: ['about'] }],
    ['#/search/a/b', { name: 'search', q: 'a/b' }],
    ['#/search', { name: 'search', q: '' }],
    ['#/b/%E0%A4%A', { name: 'block', id: '%E0%A4%A' }],
    ['#/compose/plan/', { name: 'compose', intent: 'plan', conceptId: null }],
    ['#/system/nope', { name: 'system', tab: 'types' }],
    ['#/system', { name: 'system', tab: 'types' }],
    ['#/plugins', pluginsRoute('browse')],
    ['#/plugins/whatever', pluginsRoute('browse')],
    ['#/plugins/store/x', pluginsRoute('browse', 'x')],
    ['#/plugins/p/x/errors', pluginsRoute('space', 'x', 'errors')],
    ['#/plugins/p/x/other', pluginsRoute('space', 'x')],
    ['#/plugins/installed', pluginsRoute('space')],
    ['#/plugins/space', pluginsRoute('space')],
    ['#/plugins/develop', pluginsRoute('build')],
    ['#/plugins/build', pluginsRoute('build')],
    ['#/plugins/develop/x/sent', pluginsRoute('build', 'x', 'sent')],
  ])('%j', (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it('writes a slash in a search query as %2F, which reads back as the same query', () => {
    const hash = routeHash({ name: 'search', q: 'a/b' });
    expect(hash).toBe('#/search/a%2Fb');
    expect(parseRoute(hash)).toEqual({ name: 'search', q: 'a/b' });
  });

  it('writes the plugin hashes in their short forms', () => {
    expect(routeHash(pluginsRoute('browse'))).toBe('#/plugins');
    expect(routeHash(pluginsRoute('space'))).toBe('#/plugins/space');
    expect(routeHash(pluginsRoute('browse', 'x', 'sent'))).toBe('#/plugins/browse/x/sent');
    expect(routeHash(pluginsRoute('build', 'x'))).toBe('#/plugins/build/x');
  });
});

describe('titles and settings', () => {
  it.each<[Route, string]>([
    [{ name: 'stream' }, 'Notes'],
    [{ name: 'settings', path: [] }, 'Settings'],
    [{ name: 'settings', path: ['space', 's1'] }, 'Space settings'],
    [{ name: 'settings', path: ['updates'] }, 'About'],
    [{ name: 'settings', path: ['keys'] }, 'Privacy'],
    [{ name: 'settings', path: ['ai', 'keys'] }, 'Private AI & models'],
    [{ name: 'settings', path: ['unknown'] }, 'Settings'],
    [{ name: 'lens', type: 't' }, 'View'],
    [{ name: 'view', id: 'v' }, 'View'],
    [{ name: 'compose', intent: 'i', conceptId: null }, 'Gather'],
    [{ name: 'inbox' }, 'Replies & mentions'],
    [{ name: 'entity', id: 'e' }, 'Item'],
    [{ name: 'system', tab: 'usage' }, 'Developer'],
  ])('%j reads %s', (route, title) => {
    expect(routeTitle(route)).toBe(title);
  });

  it.each<[string[], string[]]>([
    [['keys'], ['privacy', 'keys']],
    [['network', 'x'], ['privacy', 'network', 'x']],
    [['activity'], ['privacy', 'activity']],
    [['updates'], ['about']],
    [['about', 'updates'], ['about', 'updates']],
    [[], []],
  ])('alias %j expands to %j', (path, expanded) => {
    expect(expandSettingsPath(path)).toEqual(expanded);
  });

  it('shows the sections the host allows', () => {
    const ids = (flags: Parameters<typeof capabilitiesFor>[0]) => visibleSections(capabilitiesFor(flags)).map((s) => s.id);
    const desktop = ids({ browserBuild: false, desktop: true, phone: false, phoneBuild: null });
    const browser = ids({ browserBuild: true, desktop: false, phone: false, phoneBuild: null });
    const phone = ids({ browserBuild: false, desktop: false, phone: true, phoneBuild: null });
    expect(desktop).toEqual(['account', 'devices', 'ai', 'jobs', 'appearance', 'notifications', 'privacy', 'storage', 'keyboard', 'about', 'developer']);
    expect(browser).toEqual(['account', 'devices', 'ai', 'appearance', 'notifications', 'storage', 'keyboard', 'about']);
    expect(phone).toEqual(['account', 'devices', 'ai', 'jobs', 'appearance', 'notifications', 'storage', 'keyboard', 'about']);
  });

  it.each<[string[], string | null, Route | 'wait' | null]>([
    [['updates', 'beta'], null, { name: 'settings', path: ['about', 'beta'] }],
    [['plugins', 'p', 'x'], null, pluginsRoute('space', 'x')],
    [['plugins', 'build'], null, pluginsRoute('build')],
    [['plugins'], null, pluginsRoute('browse')],
    [['space', 's1', 'plugins'], null, 'wait'],
    [['space', 's1', 'plugins', 'x'], 's1', pluginsRoute('space', 'x')],
    [['space', 's1', 'plugins'], 's1', pluginsRoute('space')],
    [['space', 's2', 'plugins', 'x'], 's1', { name: 'settings', path: ['space', 's2'] }],
    [['space', 's1'], 's1', null],
    [['appearance'], 's1', null],
  ])('old place %j (current %s)', (path, current, mapped) => {
    expect(legacySettingsRoute(path, current)).toEqual(mapped);
  });
});
