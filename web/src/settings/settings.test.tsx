// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { capabilitiesFor } from '../host/host';
import { setDeveloperMode } from '../data/developer';
import { spaceStatusStore } from '../data/spaceStatus';
import { appStore } from '../store/appStore';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import { navSpaces, SettingsNav } from './SettingsNav';
import { currentSection, keyCaps, sectionGroups, settingsPlace } from './settingsRouter';

const desktop = { phone: false, browserBuild: false };
const browser = { phone: false, browserBuild: true };
const phone = { phone: true, browserBuild: false };

describe('the settings section router', () => {
  it.each([
    [[], desktop, { page: 'account' }],
    [['nothing-here'], desktop, { page: 'account' }],
    [['devices', 'approve'], desktop, { page: 'devices', sub: 'approve' }],
    [['jobs'], desktop, { page: 'jobs', sub: null }],
    [['ai', 'tovrin'], desktop, { page: 'ai-account' }],
    [['ai', 'keys', 'openrouter'], browser, { page: 'ai-item', item: 'keys', sub: 'openrouter' }],
    [['ai', 'device'], desktop, { page: 'ai-item', item: 'device', sub: null }],
    [['ai', 'device'], browser, { page: 'ai' }],
    [['ai', 'local'], phone, { page: 'ai' }],
    [['ai', 'local'], desktop, { page: 'ai-item', item: 'local', sub: null }],
    [['appearance', 'gallery-settings'], desktop, { page: 'settings-gallery' }],
    [['appearance', 'gallery'], desktop, { page: 'design-gallery', from: 'appearance' }],
    [['developer', 'gallery'], desktop, { page: 'design-gallery', from: 'developer' }],
    [['privacy'], desktop, { page: 'privacy', tab: 'network', sub: null }],
    [['privacy', 'keys', 'k1'], desktop, { page: 'privacy', tab: 'keys', sub: 'k1' }],
    [['privacy', 'other', 'k1'], desktop, { page: 'privacy', tab: 'network', sub: null }],
    [['space', 's1', 'ai', 'compute'], desktop, { page: 'space', id: 's1', tab: 'ai', sub: 'compute' }],
    [['space'], desktop, { page: 'account' }],
    [['about'], desktop, { page: 'about' }],
  ] as const)('%j on %j', (path, flags, want) => {
    expect(settingsPlace(path, flags)).toEqual(want);
  });

  it.each([
    [[], 'account'],
    [['updates'], 'about'],
    [['keys', 'k1'], 'privacy'],
    [['space', 's1'], 'space'],
  ])('marks %j as %s in the navigation', (path, want) => {
    expect(currentSection(path)).toBe(want);
  });

  it('lists Developer only while developer mode is on, and only where plugins run', () => {
    const run = capabilitiesFor({ desktop: true, phone: false, browserBuild: false, phoneBuild: null });
    const manage = capabilitiesFor({ desktop: false, phone: false, browserBuild: true, phoneBuild: null });
    const ids = (caps: typeof run, on: boolean) => sectionGroups(caps, on).flatMap((g) => g.sections.map((s) => s.id));
    expect(ids(run, true)).toContain('developer');
    expect(ids(run, false)).not.toContain('developer');
    expect(ids(manage, true)).not.toContain('developer');
    expect(ids(manage, true)).not.toContain('jobs');
  });

  it('writes shortcuts as the platform does', () => {
    expect(keyCaps(['Shift', 'Tab'], true)).toEqual(['⇧', 'Tab']);
    expect(keyCaps(['Mod', ','], false)).toEqual(['Ctrl', ',']);
  });

  it('lists the current space and the one being viewed', () => {
    const a = { id: 'a', name: 'Notes', kind: 'local' };
    const b = { id: 'b', name: 'Field notes', kind: 'synced' };
    const c = { id: 'c', name: 'Other', kind: 'local' };
    expect(navSpaces([a, b, c], a, 'b').map((s) => s.id)).toEqual(['a', 'b']);
    expect(navSpaces([a, b, c], a, 'a').map((s) => s.id)).toEqual(['a']);
    expect(navSpaces([a, b, c], a, null).map((s) => s.id)).toEqual(['a']);
  });
});

describe('SettingsNav', () => {
  beforeEach(() => {
    vi.spyOn(spaceStatusStore, 'start').mockImplementation(() => {});
    spaceStatusStore.update({
      spaces: [
        { id: 'a', name: 'Notes', kind: 'local' },
        { id: 'b', name: 'Field notes', kind: 'synced' },
      ],
      current: { id: 'a', name: 'Notes', kind: 'local' },
    });
  });
  afterEach(() => {
    cleanup();
    setDeveloperMode(false);
    vi.restoreAllMocks();
  });

  it('marks Account current for the empty path and follows developer mode at once', () => {
    setDeveloperMode(true);
    act(() => appStore.applyRoute({ name: 'settings', path: [] }));
    render(<SettingsNav store={appStore} />);
    expect($('nav[aria-label="Settings"] [aria-current="page"]').textContent).toBe('Account');
    expect($$('[data-section="developer"]')).toHaveLength(1);
    act(() => setDeveloperMode(false));
    expect($$('[data-section="developer"]')).toHaveLength(0);
  });

  it('shows the spaces with their storage dots and "All spaces…"', () => {
    act(() => appStore.applyRoute({ name: 'settings', path: ['space', 'b'] }));
    render(<SettingsNav store={appStore} />);
    const spaces = $$('a[href^="#/settings/space/"]');
    expect(spaces.map((a) => a.textContent)).toEqual(['Notes', 'Field notes']);
    expect($$('.sync-dot').map((d) => [d.className, d.getAttribute('aria-label')])).toEqual([
      // No host set the page up here, so a local space is on the connected computer.
      ['sync-dot local', 'On the connected computer'],
      ['sync-dot', 'Synced'],
    ]);
    expect(spaces[1].getAttribute('aria-current')).toBe('page');
    expect($('.st-nav-more').textContent).toBe('All spaces…');
  });
});
