// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, type InterfaceApi, type StoreApi } from '../store/appStore';
import { fakeStoreApi } from '../store/testApis';
import type { Block } from '../api/types';
import type { Route } from '../router/route';
import { $, $$, cleanup, click, key, render } from '../shared/ui/testRender';
import type { Layout } from '../lib/layout';
import { AppFrame } from './AppFrame';
import { BottomTabs, tabOf } from './BottomTabs';
import { NewNoteButton } from './NewNoteButton';
import { PullToRefresh } from './PullToRefresh';
import { EditBar } from '../app/EditBar';
import { PageBar } from './PageBar';
import { foldKey, SidebarNav, unreadCount, updatesDot } from './Sidebar';
import { ToastArea } from './ToastArea';
import { navInput } from '../app/contributions';
import { navModel } from './navModel';
import { ViewsList } from '../notes';

function block(id: string, fields: Partial<Block> = {}): Block {
  return { id, text: id, parent_id: null, order_key: 'a0', session_id: null, entry_id: null, created_at: 0, updated_at: 0, ...fields };
}

function testStore(blocks: Block[] = [], over: Partial<StoreApi> = {}): AppStore {
  const api = fakeStoreApi({
    getState: vi.fn(async () => ({ seq: 1, blocks, files: [], attachments: [] })),
    getBlocksSince: vi.fn(async () => ({ seq: 1, blocks: [], gone: [] })),
    ...over,
  });
  const ui = { getPlugins: vi.fn(async () => ({ plugins: [] })) } as unknown as InterfaceApi;
  const store = new AppStore(api, ui);
  for (const b of blocks) store.blocks.set(b.id, b);
  store.changed(true);
  return store;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const frame = (layout: Layout, over: Partial<Parameters<typeof AppFrame>[0]> = {}) => (
  <AppFrame
    layout={layout}
    nav={<button className="in-nav">Notes</button>}
    tabs={<button className="a-tab">Notes</button>}
    bar={<PageBar title="Page" />}
    content={<p className="content">Body</p>}
    status={<span className="status">Saved</span>}
    compose={<button className="compose">New note</button>}
    {...over}
  />
);

describe('AppFrame', () => {
  it.each([
    ['wide', 'open', undefined, undefined],
    ['medium', 'closed', 'overlay', undefined],
    ['compact', 'closed', undefined, 'shown'],
  ] as const)('in the %s layout: nav %s, mode %s, tabs %s', (layout, nav, mode, tabs) => {
    render(frame(layout, { navOpen: layout !== 'medium' }));
    const root = $('.frame');
    expect(root.className).toBe('app frame');
    expect(root.dataset.layout).toBe(layout);
    expect(root.dataset.nav).toBe(nav);
    expect(root.dataset.navMode).toBe(mode);
    expect(root.dataset.tabs).toBe(tabs);
    expect(root.dataset.detail).toBe('closed');
    const aside = $('aside.frame-nav.sidebar');
    expect(aside.getAttribute('aria-label')).toBe('Sidebar');
    expect(aside.hasAttribute('inert')).toBe(nav === 'closed');
    expect($('main.main.frame-main > .scroll .content')).toBeTruthy();
    expect($('main').hasAttribute('data-setup-return')).toBe(true);
    expect($$('.status')).toHaveLength(layout === 'compact' ? 0 : 1);
    expect($$('nav.frame-tabs[aria-label="Main navigation"] .a-tab')).toHaveLength(layout === 'compact' ? 1 : 0);
    expect($$('.frame-compose .compose')).toHaveLength(layout === 'compact' ? 1 : 0);
  });

  it('keeps its children in order', () => {
    render(frame('compact', { extra: <div className="extra" /> }));
    const kids = [...$('.frame').children].map((el) => el.className);
    expect(kids).toEqual(['frame-nav sidebar', 'main frame-main', 'frame-bottom', 'extra']);
  });

  it('closes the overlay sidebar on Escape inside it and on a scrim click', () => {
    const toggle = vi.fn();
    render(frame('medium', { navOpen: true, toggleNav: toggle }));
    expect($('.frame').dataset.nav).toBe('open');
    key($('.in-nav'), 'Escape');
    expect(toggle).toHaveBeenCalledTimes(1);
    click($('.frame-scrim.frame-nav-scrim'));
    expect(toggle).toHaveBeenCalledTimes(2);
  });

  it('keeps a pinned sidebar open in the medium layout, with no scrim and no sidebar button', () => {
    const toggle = vi.fn();
    render(frame('medium', { navOpen: false, navPinned: true, toggleNav: toggle }));
    const root = $('.frame');
    expect(root.dataset.nav).toBe('open');
    expect(root.dataset.navMode).toBeUndefined();
    expect($$('.frame-scrim')).toHaveLength(0);
    key($('.in-nav'), 'Escape');
    expect(toggle).not.toHaveBeenCalled();
    expect($$('[aria-label="Show sidebar"]')).toHaveLength(0);
  });

  it('gives the page bar a sidebar button with its expanded state in the medium layout', () => {
    const toggle = vi.fn();
    render(frame('medium', { navOpen: false, toggleNav: toggle, search: () => {} }));
    const button = $('[aria-label="Show sidebar"]');
    expect(button.getAttribute('aria-expanded')).toBe('false');
    click(button);
    expect(toggle).toHaveBeenCalled();
    expect($$('.page-bar [aria-label="Search"]')).toHaveLength(1);
  });

  it('marks the main column while its scroller is away from the top', () => {
    render(frame('wide'));
    const scroller = $('.frame-scroll');
    const main = $('main');
    expect(main.hasAttribute('data-scrolled')).toBe(false);
    act(() => {
      scroller.scrollTop = 40;
      scroller.dispatchEvent(new Event('scroll'));
    });
    expect(main.hasAttribute('data-scrolled')).toBe(true);
    act(() => {
      scroller.scrollTop = 0;
      scroller.dispatchEvent(new Event('scroll'));
    });
    expect(main.hasAttribute('data-scrolled')).toBe(false);
  });

  it('shows the bar title at once when the page has no title element', () => {
    render(frame('wide'));
    expect($('.bar-title').textContent).toBe('Page');
  });
});

describe('PageBar', () => {
  it('leads with a back button named after the page and hides the title next to a leading element on compact', () => {
    const back = vi.fn();
    render(
      <AppFrame
        layout="compact"
        bar={<PageBar back={{ label: 'Notes', onClick: back }} leading={<span className="lead" />} title="Title" />}
        compose={<button className="compose" />}
      />,
    );
    click($('[aria-label="Back to Notes"]'));
    expect(back).toHaveBeenCalled();
    expect($$('.bar-title')).toHaveLength(0);
    // No compose in the compact bar: it lives in the bottom row.
    expect($$('.page-bar .compose')).toHaveLength(0);
  });
});

describe('EditBar', () => {
  it('shows only while an editor field has focus, and its moves keep the caret in the editor', async () => {
    const store = testStore([block('n'), block('a', { parent_id: 'n', order_key: 'a0' }), block('b', { parent_id: 'n', order_key: 'a1' })]);
    render(
      <>
        <textarea data-block-id="b" defaultValue="hello world" />
        <EditBar store={store} />
      </>,
    );
    const field = $<HTMLTextAreaElement>('textarea');
    act(() => {
      store.editingId = 'b';
      store.changed();
      field.focus();
      field.setSelectionRange(3, 5);
    });
    const indent = $('[aria-label="Indent"]');
    expect($('.edit-bar').getAttribute('aria-label')).toBe('Editing tools');
    // A press on a tool is cancelled so the field keeps focus.
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    indent.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    expect(indent.tabIndex).toBe(-1);
    click(indent);
    expect(store.blocks.get('b')?.parent_id).toBe('a');
    expect(store.focusRequest).toEqual({ id: 'b', caret: 3, end: 5 });
    expect(document.activeElement).toBe(field);

    click($('.edit-bar-done'));
    expect(store.editingId).toBeNull();
    await act(async () => new Promise((r) => setTimeout(r, 5)));
    expect($$('.edit-bar')).toHaveLength(0);
  });
});

describe('ToastArea', () => {
  it('shows toasts with their roles, runs the action with a pending label and then dismisses it', async () => {
    const store = testStore();
    let finish!: () => void;
    const run = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<ToastArea store={store} />);
    act(() => {
      store.toast('Broke', 'error');
      store.toast('Note moved to History', 'success', { label: 'Undo', run });
    });
    expect($('.toast-area').getAttribute('aria-label')).toBe('App notices');
    expect($$('.toast-text').map((t) => [t.textContent, t.getAttribute('role')])).toEqual([
      ['Broke', 'alert'],
      ['Note moved to History', 'status'],
    ]);
    expect($$('.toast-mark')).toHaveLength(1);
    click($('.toast-action'));
    expect($('.toast-action').textContent).toContain('Restoring…');
    await act(async () => finish());
    expect(store.toasts.map((t) => t.text)).toEqual(['Broke']);
  });

  it('turns a failed action into an error toast', async () => {
    const store = testStore();
    render(<ToastArea store={store} />);
    act(() => {
      store.toast('Gone', 'success', { label: 'Undo', run: () => Promise.reject(new Error('No way back')) });
    });
    await act(async () => click($('.toast-action')));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(store.toasts.map((t) => [t.text, t.kind])).toEqual([['No way back', 'error']]);
  });
});

describe('the Undo of a removed paragraph', () => {
  it('stays pending until the restore settles, then dismisses; a failed restore becomes an error toast', async () => {
    for (const outcome of ['restored', 'failed'] as const) {
      cleanup();
      let settle: (() => void) | undefined;
      const undeleteBlock = vi.fn(
        () =>
          new Promise<{ blocks?: Block[] }>((resolve, reject) => {
            settle = () => (outcome === 'restored' ? resolve({ blocks: [block('a')] }) : reject(new Error('Could not restore')));
          }),
      );
      const store = testStore([block('a')], { undeleteBlock });
      render(<ToastArea store={store} />);
      act(() => store.remove('a', true));
      expect(store.toasts.map((t) => [t.text, t.action?.label])).toEqual([['Note moved to History', 'Undo']]);
      await act(async () => click($('.toast-action')));
      // The restore first waits for the queued delete to reach the server.
      for (let i = 0; i < 50 && !settle; i++) await act(async () => new Promise((r) => setTimeout(r, 20)));
      expect(undeleteBlock).toHaveBeenCalledWith('a');
      expect($('.toast-action').textContent).toContain('Restoring…');
      expect(store.toasts).toHaveLength(1);
      await act(async () => settle!());
      await act(async () => new Promise((r) => setTimeout(r, 0)));
      expect(store.toasts.map((t) => [t.text, t.kind]), outcome).toEqual(
        outcome === 'restored' ? [] : [['Could not restore', 'error']],
      );
      if (outcome === 'restored') expect(store.blocks.has('a')).toBe(true);
    }
  });
});

describe('SidebarNav', () => {
  it('counts unread notices of plugins that are not muted, and words the update dot', () => {
    const conversations = {
      notices: [
        { id: '1', plugin: 'a' },
        { id: '2', plugin: 'a', read: true },
        { id: '3', plugin: 'm' },
      ],
      muted: ['m'],
      assistant: null,
    };
    expect(unreadCount({ conversations })).toBe(1);
    expect([updatesDot(0), updatesDot(1), updatesDot(3)]).toEqual([undefined, '1 update', '3 updates']);
  });

  const model = {
    pinned: [],
    sections: [
      {
        pluginId: 'p',
        title: 'Reading',
        fromHalf: false,
        items: [
          { id: 'p/a', label: 'A', icon: null, sub: false, route: { name: 'lens', type: 'p/a' } as const },
          { id: 'p/b', label: 'B', icon: null, sub: false, route: { name: 'lens', type: 'p/b' } as const },
        ],
      },
    ],
  };

  it('highlights the page a note was opened from and folds titled sections per space', () => {
    const store = testStore([block('n')]);
    store.nav.notesFrom = { name: 'inbox' };
    store.route = { name: 'block', id: 'n' };
    render(<SidebarNav store={store} model={model} spaceId="s1" />);
    expect($('[aria-current="page"]').dataset.navId).toBe('inbox');
    const heading = $('.nav-heading');
    expect(heading.getAttribute('aria-expanded')).toBe('true');
    click(heading);
    expect(heading.getAttribute('aria-expanded')).toBe('false');
    expect(JSON.parse(localStorage.getItem(foldKey('s1')) ?? '[]')).toEqual(['p']);
    expect(foldKey(null)).toBe('tovrin.navFolded.none');
  });

  it('reads the folded sections once per space, and again only when another window changes them', () => {
    const store = testStore([block('n')]);
    localStorage.setItem(foldKey('s1'), '["p"]');
    localStorage.setItem(foldKey('s2'), '[]');
    const reads = vi.spyOn(localStorage, 'getItem');
    const foldReads = () => reads.mock.calls.map(([k]) => k).filter((k) => k.startsWith('tovrin.navFolded.'));
    const expanded = () => $('.nav-heading').getAttribute('aria-expanded');
    const unrelated = () => {
      act(() => store.openPalette());
      act(() => store.closeOverlays());
      act(() => store.changed());
    };

    const shown = render(<SidebarNav store={store} model={model} spaceId="s1" />);
    unrelated();
    expect([expanded(), foldReads()]).toEqual(['false', [foldKey('s1')]]);
    // Another space: its own list, read once too.
    shown.rerender(<SidebarNav store={store} model={model} spaceId="s2" />);
    unrelated();
    expect([expanded(), foldReads()]).toEqual(['true', [foldKey('s1'), foldKey('s2')]]);
    // Another window folds the section, then changes some other key.
    localStorage.setItem(foldKey('s2'), '["p"]');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: foldKey('s2') })));
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'tovrin.theme' })));
    expect([expanded(), foldReads()]).toEqual(['false', [foldKey('s1'), foldKey('s2'), foldKey('s2')]]);
  });
});

describe('the view registry', () => {
  const listing = { plugins: [{ id: 'reader', name: 'Reader', ui: { views: [{ id: 'feed', label: 'Feed' }] } }] };
  const sidebarAndViews = (store: AppStore) => {
    store.togglePin('reader/feed');
    render(
      <>
        <SidebarNav store={store} model={navModel(navInput(store))} />
        <ViewsList store={store} />
      </>,
    );
    return {
      sidebar: $$('.nav-sidebar .nav-label').map((e) => e.textContent),
      views: $$('.views-page .ui-row').map((e) => e.textContent),
      empty: document.body.textContent?.includes('No views yet'),
    };
  };

  it('feeds the sidebar and the views page the same views, with no view that does not exist', async () => {
    const store = testStore();
    expect(store.pins).toContain('core.calendar');
    const none = sidebarAndViews(store);
    expect(none.sidebar).not.toContain('Calendar');
    expect(none.sidebar).not.toContain('Concepts');
    expect(none.empty).toBe(true);
    cleanup();

    const withPlugin = testStore();
    withPlugin.plugins = listing;
    const shown = sidebarAndViews(withPlugin);
    expect(shown.sidebar.filter((l) => l === 'Feed')).toHaveLength(1);
    expect(shown.views.some((t) => t?.includes('Feed'))).toBe(true);
    expect(shown.empty).toBe(false);
  });
});

describe('NewNoteButton', () => {
  it.each([
    ['wide', false, 'new-note bar-new-note', /^New note \((Ctrl N|⌘N)\)$/, 'New note'],
    ['compact', false, 'new-note bar-new-note round', /^New note$/, ''],
    ['compact', true, 'new-note bar-new-note', /^New note$/, ''],
  ] as const)('in the %s layout (inline %s)', (layout, inline, classes, title, text) => {
    render(<NewNoteButton layout={layout} inline={inline} store={testStore()} />);
    const button = $('button');
    expect(button.className).toBe(`ui-button primary ${classes}`);
    expect(button.getAttribute('aria-label')).toBe('New note');
    expect(button.title).toMatch(title);
    expect(button.textContent).toBe(text);
    expect(button.querySelector('svg')?.getAttribute('width')).toBe(layout === 'compact' ? '20' : '15');
  });

  it('starts a new note and opens it', () => {
    const store = testStore();
    render(<NewNoteButton layout="wide" store={store} />);
    click($('button'));
    expect(store.route.name).toBe('block');
    expect(store.children(null)).toHaveLength(1);
  });
});

describe('BottomTabs', () => {
  it.each([
    [{ name: 'stream' }, 'stream'],
    [{ name: 'lens', type: 'core.calendar' }, 'views'],
    [{ name: 'view', id: 'v' }, 'views'],
    [{ name: 'compose', intent: 'x', conceptId: null }, 'views'],
    [{ name: 'gather' }, 'views'],
    [{ name: 'search', q: 'a' }, 'search'],
    [{ name: 'settings', path: [] }, null],
  ] as [Route, string | null][])('%j belongs to the %s tab', (route, tab) => {
    expect(tabOf(route)).toBe(tab);
  });

  it('moves to another tab, and on the active search tab focuses the search field', () => {
    const store = testStore();
    store.route = { name: 'search', q: '' };
    render(
      <>
        <main className="main">
          <div className="scroll">
            <input type="search" className="field" />
          </div>
        </main>
        <BottomTabs store={store} />
      </>,
    );
    const search = $$('button').find((b) => b.textContent === 'Search')!;
    expect(search.getAttribute('aria-current')).toBe('page');
    click(search);
    expect(document.activeElement).toBe($('.field'));
    click($$('button').find((b) => b.textContent === 'Views')!);
    expect(store.route).toEqual({ name: 'views' });
    expect(store.nav.motion).toBe('tab');
  });
});

describe('PullToRefresh', () => {
  it.each([
    [false, false, 'Refresh plugins', 'Refresh'],
    [false, true, 'Refreshing plugins', 'Refreshing…'],
    [true, false, 'Refresh plugins', ''],
  ])('phone %s, busy %s: "%s"', (phone, busy, label, text) => {
    const refresh = vi.fn();
    render(<PullToRefresh refresh={refresh} busy={busy} phone={phone} />);
    const button = $('button');
    expect(button.getAttribute('aria-label')).toBe(label);
    expect(button.textContent).toBe(text);
    click(button);
    expect(refresh).toHaveBeenCalledTimes(busy ? 0 : 1);
  });
});
