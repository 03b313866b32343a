// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, type InterfaceApi, type StoreApi } from './appStore';
import { fakeInterfaceApi, fakeStoreApi } from './testApis';
import type { Block } from '../api/types';
import { pluginsRoute } from '../router/route';

const T0 = Date.UTC(2026, 11, 14, 9, 0, 0);

function block(id: string, fields: Partial<Block> = {}): Block {
  return { id, text: id, parent_id: null, order_key: 'a0', session_id: null, entry_id: null, created_at: T0, updated_at: T0, ...fields };
}

function dataApi(blocks: Block[] = []): StoreApi {
  return fakeStoreApi({
    getState: vi.fn(async () => ({ seq: 1, blocks, files: [], attachments: [] })),
    getBlocksSince: vi.fn(async () => ({ seq: 1, blocks: [], gone: [] })),
  });
}

function uiApi(overrides: Partial<InterfaceApi> = {}): InterfaceApi {
  return fakeInterfaceApi({ clearPluginStore: vi.fn(async () => ({ cleared: 1 })), ...overrides });
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  localStorage.clear();
  window.location.hash = '';
  delete window.__TOVRIN_TEST__;
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('preferences', () => {
  it.each<[string, string | null, (s: AppStore) => unknown, unknown]>([
    ['theme missing', null, (s) => s.theme, 'light'],
    ['theme stored', 'dark', (s) => s.theme, 'dark'],
    ['theme unknown', 'pearl', (s) => s.theme, 'light'],
  ])('%s', (_n, stored, read, expected) => {
    if (stored !== null) localStorage.setItem('k3lto.theme', stored);
    expect(read(new AppStore(dataApi(), uiApi()))).toEqual(expected);
  });

  const table: [string, string, string | null, (s: AppStore) => unknown, unknown][] = [
    ['sidebar', 'k3lto.sidebar', 'closed', (s) => s.sidebarOpen, false],
    ['sidebar default', 'k3lto.sidebar', null, (s) => s.sidebarOpen, true],
    ['stream mode', 'k3lto.streamMode', 'outline', (s) => s.streamMode, 'outline'],
    ['stream mode default', 'k3lto.streamMode', 'junk', (s) => s.streamMode, 'list'],
    ['timestamps', 'k3lto.timestamps', 'always', (s) => s.showTimestamps, true],
    ['timestamps default', 'k3lto.timestamps', 'hover', (s) => s.showTimestamps, false],
    ['fact margin', 'tovrin.factMargin', 'off', (s) => s.factMargin, false],
    ['fact margin default', 'tovrin.factMargin', null, (s) => s.factMargin, true],
    ['pins missing', 'k3lto.pins', null, (s) => s.pins, ['tasks.board', 'core.calendar', 'core.concepts']],
    ['pins empty', 'k3lto.pins', '[]', (s) => s.pins, []],
    ['pins corrupt', 'k3lto.pins', '{nope', (s) => s.pins, []],
    ['unpinned views', 'tovrin.unpinnedViews', '["v1",2]', (s) => s.unpinnedViews, ['v1']],
    ['viewers', 'k3lto.viewers', '{"image":{"on":["x"],"off":[1]}}', (s) => s.viewerPrefs, { image: { on: ['x'], off: [] } }],
    ['collapsed', 'k3lto.collapsed', '["b1"]', (s) => s.isCollapsed('b1'), true],
  ];
  it.each(table)('%s', (_n, key, stored, read, expected) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(read(new AppStore(dataApi(), uiApi()))).toEqual(expected);
  });

  it('reads safe defaults and keeps working when storage throws', () => {
    for (const [key, value] of [['k3lto.theme', 'dark'], ['k3lto.sidebar', 'closed'], ['k3lto.pins', '[]'], ['tovrin.factMargin', 'off']]) {
      localStorage.setItem(key, value);
    }
    const denied = () => {
      throw new Error('denied');
    };
    vi.stubGlobal('localStorage', { getItem: denied, setItem: denied });
    const s = new AppStore(dataApi(), uiApi());
    expect([s.theme, s.sidebarOpen, s.streamMode, s.showTimestamps, s.factMargin, s.pins, s.unpinnedViews, s.viewerPrefs]).toEqual([
      'light', true, 'list', false, true, ['tasks.board', 'core.calendar', 'core.concepts'], [], {},
    ]);
    s.setTheme('dark');
    s.togglePin('x');
    expect(s.theme).toBe('dark');
    expect(s.isPinned('x')).toBe(true);
    vi.unstubAllGlobals();
    expect(localStorage.getItem('k3lto.theme')).toBe('dark');
  });

  it('stores each change under its key', () => {
    const s = new AppStore(dataApi(), uiApi());
    s.toggleTimestamps();
    s.setFactMargin(false);
    s.togglePin('core.calendar');
    s.toggleViewPin('v1');
    s.setStreamMode('outline');
    expect(localStorage.getItem('k3lto.timestamps')).toBe('always');
    expect(localStorage.getItem('tovrin.factMargin')).toBe('off');
    expect(JSON.parse(localStorage.getItem('k3lto.pins')!)).toEqual(['tasks.board', 'core.concepts']);
    expect(JSON.parse(localStorage.getItem('tovrin.unpinnedViews')!)).toEqual(['v1']);
    expect(s.isViewPinned('v1')).toBe(false);
    expect(localStorage.getItem('k3lto.streamMode')).toBe('outline');
  });

  it('switches viewers per media family, or per full type for other files', () => {
    const s = new AppStore(dataApi(), uiApi());
    const viewers = [{ key: 'img', role: 'primary' }, { key: 'exif' }];
    s.toggleViewer({ mime: 'image/png' }, 'img', true);
    s.toggleViewer({ mime: 'image/png' }, 'exif', false);
    expect(s.activeViewerKeys({ mime: 'image/jpeg' }, viewers)).toEqual(['exif']);
    expect(s.activeViewerKeys({ mime: 'application/pdf' }, [{ key: 'pdf', role: 'primary' }])).toEqual(['pdf']);
    s.toggleViewer({ mime: 'application/pdf' }, 'pdf', true);
    expect(s.viewerPrefs['application/pdf']).toEqual({ on: [], off: ['pdf'] });
    expect(JSON.parse(localStorage.getItem('k3lto.viewers')!).image).toEqual({ on: ['exif'], off: ['img'] });
  });
});

describe('panels', () => {
  it.each<['compact' | 'medium' | 'wide', boolean, boolean, string | null]>([
    ['compact', true, false, null],
    ['medium', true, true, null],
    ['wide', false, false, 'closed'],
  ])('toggleSidebar in the %s layout', (layout, sidebar, drawer, stored) => {
    const s = new AppStore(dataApi(), uiApi());
    s.layout = () => layout;
    s.toggleSidebar();
    expect([s.sidebarOpen, s.drawerOpen, localStorage.getItem('k3lto.sidebar')]).toEqual([sidebar, drawer, stored]);
  });

  it('opens the details as a sheet or an inspector by layout, and remembers what a view page inspected', () => {
    const s = new AppStore(dataApi(), uiApi());
    s.layout = () => 'medium';
    s.setInspectorTab('facts');
    expect([s.sheetOpen, s.inspectorOpen, s.inspectorTab]).toEqual([true, false, 'facts']);
    s.layout = () => 'wide';
    s.applyRoute({ name: 'view', id: 'v1' });
    s.openAbout('b9');
    expect([s.inspectorOpen, s.inspectorTab, s.selectedId]).toEqual([true, 'about', 'b9']);
    s.applyRoute({ name: 'stream' });
    s.selectedId = null;
    s.applyRoute({ name: 'view', id: 'v1' });
    expect(s.selectedId).toBe('b9');
  });

  it('a popover other than "needs" clears the needs focus', () => {
    const s = new AppStore(dataApi(), uiApi());
    s.openNeeds('job1');
    expect([s.popover, s.needsFocus]).toEqual(['needs', 'job1']);
    s.setPopover('space');
    expect(s.needsFocus).toBeNull();
  });
});

describe('toasts', () => {
  it('shows an info toast once while it is on screen and dismisses it after 6 s', () => {
    vi.useFakeTimers();
    const s = new AppStore(dataApi(), uiApi());
    const a = s.toast('Saved');
    const b = s.toast('Saved');
    s.toast('Saved', 'error');
    expect(a).toBe(b);
    expect(s.toasts.map((t) => [t.id, t.kind])).toEqual([[1, 'info'], [2, 'error']]);
    vi.advanceTimersByTime(5999);
    expect(s.toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(s.toasts.map((t) => t.kind)).toEqual(['error']);
    vi.advanceTimersByTime(60_000);
    expect(s.toasts).toHaveLength(1);
    expect(s.toast('Saved')).toBe(3);
  });

  it('keeps an undo toast until used or dismissed, and never folds it into another', () => {
    vi.useFakeTimers();
    const s = new AppStore(dataApi(), uiApi());
    const run = vi.fn();
    const one = s.toast('Note moved to History', 'success', { label: 'Undo', run });
    const two = s.toast('Note moved to History', 'success', { label: 'Undo', run });
    expect(one).not.toBe(two);
    // A plain toast with the same text and kind is not shown again while the undo toast is on screen.
    expect(s.toast('Note moved to History', 'success')).toBe(one);
    vi.advanceTimersByTime(60_000);
    expect(s.toasts.map((t) => t.id)).toEqual([one, two]);
    s.dismissToast(one);
    expect(s.toasts.map((t) => t.id)).toEqual([two]);
  });
});

describe('page runs', () => {
  it('a slow run that returns after another page opened does not replace the newer page', async () => {
    const slow = deferred<unknown>();
    const runView = vi.fn(async (body: { viewId?: string }) => (body.viewId === 'slow' ? slow.promise : { spec: { type: 'core.table', title: 'Fast' }, model: 1 }));
    const s = new AppStore(dataApi(), uiApi({ runView }));
    void s.runView('slow');
    await s.runView('fast');
    slow.resolve({ spec: { type: 'core.table', title: 'Slow' }, model: 2 });
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(s.page).toMatchObject({ viewId: 'fast', title: 'Fast', model: 1, loading: false });
  });

  it('a failed run shows its error on the page unless a newer page is open', async () => {
    const first = deferred<unknown>();
    const runView = vi.fn().mockReturnValueOnce(first.promise).mockRejectedValueOnce(new Error('The view broke'));
    const s = new AppStore(dataApi(), uiApi({ runView }));
    void s.runCompose('old plan', null);
    await s.runCompose('plan', 'c1');
    first.reject(new Error('stale'));
    await new Promise((r) => setTimeout(r, 0));
    expect(s.page).toMatchObject({ title: 'plan', conceptId: 'c1', error: 'The view broke', loading: false });
    expect(runView).toHaveBeenLastCalledWith({ spec: { type: 'core.page', title: 'plan', settings: { intent: 'plan', conceptId: 'c1' } } });
  });

  it('a saved view takes the ViewSpec title, and the model as data only for a gathered page', async () => {
    const runView = vi.fn(async () => ({ spec: { type: 'core.page', title: 'Trip' }, model: { sections: [] } }));
    const s = new AppStore(dataApi(), uiApi({ runView, getViews: vi.fn(async () => ({ views: [{ id: 'v1', intent: 'trip' }] })) }));
    await s.loadViews();
    const run = s.runView('v1');
    expect(s.page?.title).toBe('trip');
    await run;
    expect(s.page).toMatchObject({ title: 'Trip', data: { sections: [] }, viewId: 'v1' });
  });

  it('re-running the same lens keeps the old model visible while loading', async () => {
    const next = deferred<unknown>();
    const runView = vi.fn().mockResolvedValueOnce({ model: 'old' }).mockReturnValueOnce(next.promise);
    const s = new AppStore(dataApi(), uiApi({ runView }));
    await s.runSpec({ type: 'core.table' }, 'tasks');
    void s.runSpec({ type: 'core.table', filter: 1 }, 'tasks');
    expect(s.page).toMatchObject({ model: 'old', loading: false });
    next.resolve({ model: 'new' });
    await new Promise((r) => setTimeout(r, 0));
    expect(s.page?.model).toBe('new');
    expect(s.lensSpecs.get('tasks')).toEqual({ type: 'core.table', filter: 1 });
  });

  it('view operations: failures become error toasts, proposals wait for a choice', async () => {
    const viewOp = vi
      .fn()
      .mockRejectedValueOnce(new Error('No such column'))
      .mockResolvedValueOnce({ ok: false, error: 'Pick one', proposal: { op: 'group', options: [{ args: { by: 'tag' } }] } })
      .mockResolvedValueOnce({ ok: true });
    const s = new AppStore(dataApi(), uiApi({ viewOp }));
    await s.runSpec({ type: 'core.table' }, null);
    expect(await s.viewOp('sort', { by: 'x' })).toBeNull();
    expect(s.toasts.map((t) => [t.text, t.kind])).toEqual([['No such column', 'error']]);
    await s.viewOp('group');
    expect(s.proposal?.op).toBe('group');
    await s.chooseProposal({ args: { by: 'tag' } });
    expect(s.proposal).toBeNull();
    expect(viewOp).toHaveBeenLastCalledWith({ spec: { type: 'core.table' }, viewId: null, op: 'group', args: { by: 'tag' } });
  });

  it('arranging a saved view shows the reply error, else a plain message', async () => {
    const viewOp = vi.fn().mockResolvedValueOnce({ ok: false, error: 'Locked' }).mockResolvedValueOnce({ ok: false });
    const s = new AppStore(dataApi(), uiApi({ viewOp, runView: vi.fn(async () => ({ spec: { type: 'core.page' }, model: {} })) }));
    await s.runView('v1');
    await s.arrangePage('move', 'b1', 'up');
    await s.arrangePage('move', 'b1', 'up');
    expect(s.toasts.map((t) => t.text)).toEqual(['Locked', "Couldn't change the page."]);
  });
});

describe('plugins', () => {
  it('built-ins count as off unless the test hook turns them on; others follow their state', async () => {
    const getPlugins = vi.fn(async () => ({ plugins: [], states: { 'core.gather': { enabled: true }, 'x.off': { enabled: false } } }));
    const s = new AppStore(dataApi(), uiApi({ getPlugins }));
    await s.loadPlugins();
    expect([s.isPluginEnabled('core.gather'), s.isPluginEnabled('x.off'), s.isPluginEnabled('x.any')]).toEqual([false, false, true]);
    window.__TOVRIN_TEST__ = { builtIns: true };
    expect(s.isPluginEnabled('core.gather')).toBe(true);
  });

  it('uses only the latest list and maps open asks to their blocks, one per plugin and block', async () => {
    const old = deferred<unknown>();
    const p = { id: 'p1', ui: { asks: [{ id: 'a1', mention: { block: 'b1' } }, { id: 'a2', mention: { block: 'b1' } }, { id: 'a3' }] } };
    const getPlugins = vi.fn().mockReturnValueOnce(old.promise).mockResolvedValueOnce({ plugins: [p], states: {} });
    const s = new AppStore(dataApi(), uiApi({ getPlugins }));
    const first = s.loadPlugins();
    await s.loadPlugins();
    old.resolve({ plugins: [], states: {} });
    await first;
    expect(s.plugins?.plugins).toEqual([p]);
    expect(s.mentionRequests.get('b1')?.map((r) => (r.ask as { id: string }).id)).toEqual(['a1']);
  });

  it.each<[unknown, string, string]>([
    [{ added: [], failed: ['a', 'b'] }, '2 plugin folder(s) failed to load', 'error'],
    [{ added: [{ name: 'Tasks' }, 'Cards'], failed: [] }, 'Loaded Tasks, Cards', 'success'],
    [{ added: [], failed: [] }, 'No new background plugins found. UI halves load on their own.', 'info'],
  ])('reload %j', async (reply, text, kind) => {
    const s = new AppStore(dataApi(), uiApi({ reloadPlugins: vi.fn(async () => reply) }));
    await s.reloadPlugins();
    expect(s.toasts.map((t) => [t.text, t.kind])).toEqual([[text, kind]]);
  });

  it.each<[unknown, string]>([
    [{ cleared: 1 }, "Cleared 1 saved item from Tasks's store"],
    [{ cleared: 3 }, "Cleared 3 saved items from Tasks's store"],
    [new Error('busy'), "Couldn't clear Tasks's store: busy"],
  ])('clearing a store: %j', async (reply, text) => {
    const clear = reply instanceof Error ? vi.fn(async () => Promise.reject(reply)) : vi.fn(async () => reply);
    const s = new AppStore(dataApi(), uiApi({ clearPluginStore: clear }));
    await s.clearPluginStore('core.tasks', 'Tasks');
    expect(s.toasts[0].text).toBe(text);
  });

  it('turning a plugin on changes it locally first, then confirms', async () => {
    const put = deferred<unknown>();
    const s = new AppStore(dataApi(), uiApi({ putPlugin: vi.fn(() => put.promise) }));
    const run = s.setPluginEnabled('x', 'X', false);
    expect(s.isPluginEnabled('x')).toBe(false);
    put.resolve({});
    await run;
    expect(s.toasts[0].text).toBe('X turned off');
    expect(s.historyTick).toBe(1);
  });

  it('checks the store for updates at most every 6 hours unless forced', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    const listing = vi.fn(async () => ({ state: 'ok', error: null, serial: null, plugins: [{ update: { v: 2 } }, {}, { update: null }] }));
    const s = new AppStore(dataApi(), uiApi({ getStoreListing: listing }));
    await s.checkStoreUpdates();
    vi.setSystemTime(T0 + 21_599_999);
    await s.checkStoreUpdates();
    expect(listing).toHaveBeenCalledTimes(1);
    await s.checkStoreUpdates(true);
    vi.setSystemTime(T0 + 2 * 21_600_000);
    await s.checkStoreUpdates();
    expect(listing).toHaveBeenCalledTimes(3);
    expect(s.storeUpdates).toBe(1);
  });
});

describe('inbox answers', () => {
  it('re-renders the page only when the answer differs from the inbox held', async () => {
    const same = { notices: [{ id: 'n0', plugin: 'p', read: false }], muted: [], assistant: null };
    const getConversations = vi
      .fn()
      .mockResolvedValueOnce(same)
      .mockResolvedValueOnce(structuredClone(same))
      .mockResolvedValueOnce({ ...same, notices: [{ id: 'n0', plugin: 'p', read: true }] });
    const s = new AppStore(dataApi(), uiApi({ getConversations }));
    const listener = vi.fn();
    s.subscribe(listener);
    await s.loadInbox();
    const first = s.conversations;
    await s.loadInbox();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(s.conversations).toBe(first);
    await s.loadInbox();
    expect(listener).toHaveBeenCalledTimes(2);
    expect(s.conversations.notices[0].read).toBe(true);
  });
});

describe('inbox alerts', () => {
  const notice = (id: string, fields: Record<string, unknown> = {}) => ({ id, plugin: 'p', read: false, ...fields });
  async function run(opts: { alerts: string | null; away: boolean; second: unknown[]; muted?: string[] }) {
    if (opts.alerts) localStorage.setItem('tovrin.inbox.alerts', opts.alerts);
    const getConversations = vi
      .fn()
      .mockResolvedValueOnce({ notices: [notice('n0')], muted: [] })
      .mockResolvedValueOnce({ notices: opts.second, muted: opts.muted ?? [] });
    const ui = uiApi({ getConversations });
    const s = new AppStore(dataApi(), ui);
    s.pageAway = () => opts.away;
    await s.loadInbox();
    expect(ui.notify).not.toHaveBeenCalled();
    await s.loadInbox();
    return (ui.notify as ReturnType<typeof vi.fn>).mock.calls.length;
  }
  it.each<[string, Parameters<typeof run>[0], number]>([
    ['a new unread reply while away', { alerts: 'on', away: true, second: [notice('n0'), notice('n1')] }, 1],
    ['the window has focus', { alerts: 'on', away: false, second: [notice('n0'), notice('n1')] }, 0],
    ['alerts not on', { alerts: null, away: true, second: [notice('n0'), notice('n1')] }, 0],
    ['only read notices', { alerts: 'on', away: true, second: [notice('n1', { read: true })] }, 0],
    ['a muted plugin', { alerts: 'on', away: true, second: [notice('n1')], muted: ['p'] }, 0],
    ['nothing new', { alerts: 'on', away: true, second: [notice('n0')] }, 0],
  ])('%s', async (_n, opts, calls) => {
    expect(await run(opts)).toBe(calls);
  });
});

describe('jumping', () => {
  it('opens the note, selects and flashes the block for 1.8 s', async () => {
    vi.useFakeTimers();
    const s = new AppStore(dataApi([block('n1'), block('c1', { parent_id: 'n1' })]), uiApi());
    await s.load();
    s.jump('c1');
    expect(s.route).toEqual({ name: 'block', id: 'n1' });
    expect([s.selectedId, s.flashId]).toEqual(['c1', 'c1']);
    vi.advanceTimersByTime(1799);
    expect(s.flashId).toBe('c1');
    vi.advanceTimersByTime(1);
    expect(s.flashId).toBeNull();
    s.jump('missing');
    expect(s.selectedId).toBe('c1');
  });

  it('a paragraph that is gone reads as such', async () => {
    const s = new AppStore(dataApi([]), uiApi());
    await s.openConversationBlock('gone');
    expect(s.toasts[0]).toMatchObject({ text: 'This paragraph is no longer available.', kind: 'error' });
  });
});

describe('routing in the page', () => {
  async function started(blocks: Block[] = [block('n1'), block('n2', { order_key: 'a1' })]) {
    const s = new AppStore(dataApi(blocks), uiApi());
    await s.load();
    const stop = s.initRouting(window);
    return { s, stop };
  }
  const hashChange = () => window.dispatchEvent(new HashChangeEvent('hashchange'));

  it('a "Needs you" link opens the popover on its item and puts the notes hash back', async () => {
    window.location.hash = '#/needs/job%201';
    const { s, stop } = await started();
    expect(s.route).toEqual({ name: 'stream' });
    expect([s.popover, s.needsFocus]).toEqual(['needs', 'job 1']);
    expect(window.location.hash).toBe('#/');
    stop();
  });

  it('follows hash changes, and a settings visit ends back on the note with the caret', async () => {
    const { s, stop } = await started();
    s.go({ name: 'block', id: 'n1' });
    expect(window.location.hash).toBe('#/b/n1');
    hashChange();
    expect(s.route).toEqual({ name: 'block', id: 'n1' });
    s.editingId = 'n1';
    const editor = document.createElement('textarea');
    editor.className = 'editor';
    editor.value = 'hello world';
    document.body.append(editor);
    editor.focus();
    editor.setSelectionRange(2, 5);
    s.go({ name: 'settings', path: ['about'] });
    hashChange();
    expect(s.editorPosition).toEqual({ note: 'n1', id: 'n1', start: 2, end: 5 });
    editor.remove();
    s.go({ name: 'block', id: 'n1' });
    hashChange();
    expect(s.focusRequest).toEqual({ id: 'n1', caret: 2, end: 5 });
    expect(s.nav.motion).toBe('back');
    stop();
  });

  it('a tab move applies at once; re-selecting the current page applies again', async () => {
    const { s, stop } = await started();
    s.go({ name: 'views' }, false, 'tab');
    expect(s.route).toEqual({ name: 'views' });
    expect(s.nav.motion).toBe('tab');
    s.paletteOpen = true;
    s.go({ name: 'views' });
    expect(s.paletteOpen).toBe(false);
    stop();
  });

  it('replace rewrites the entry and clears where a sub-page was entered from', async () => {
    const { s, stop } = await started();
    const before = history.length;
    s.go(pluginsRoute('space', 'x'), false, 'tab');
    expect(s.nav.entered).not.toBeNull();
    s.replace(pluginsRoute('space', 'x', 'errors'));
    expect(window.location.hash).toBe('#/plugins/space/x/errors');
    expect(history.length).toBe(before + 1);
    expect(s.nav.entered).toBeNull();
    stop();
  });

  it('opening the plugins page reloads the list; leaving a gathered page closes it', async () => {
    const { s, stop } = await started();
    s.go({ name: 'compose', intent: 'trip', conceptId: null }, false, 'tab');
    expect(s.page?.title).toBe('trip');
    s.go(pluginsRoute('browse'), false, 'tab');
    expect(s.page).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(s.plugins).not.toBeNull();
    stop();
  });
});

describe('what follows the server', () => {
  it('the first load asks for the saved views, the inbox and the plugins', async () => {
    const ui = uiApi({ getViews: vi.fn(async () => [{ id: 'v1', intent: 'trip' }]) });
    const s = new AppStore(dataApi([block('n1')]), ui);
    await s.load();
    await new Promise((r) => setTimeout(r, 0));
    expect([ui.getViews, ui.getConversations, ui.getPlugins].map((f) => vi.mocked(f).mock.calls.length)).toEqual([1, 1, 1]);
    expect(s.views.map((v) => v.id)).toEqual(['v1']);
    expect(s.plugins).not.toBeNull();
  });

  it.each<[string, unknown[], boolean]>([
    ['nothing waiting', [{ id: 'a', ui: { asks: [{ id: 'q', done: 5 }] } }], false],
    ['an open ask', [{ id: 'a', ui: { asks: [{ id: 'q', done: null }] } }], true],
    ['a store plugin that is on but not loaded yet', [{ id: 'a', source: 'store', loaded: false }], true],
    ['a store plugin that is off', [{ id: 'a', source: 'store', loaded: false }, 'off'], false],
    ['a loaded store plugin', [{ id: 'a', source: 'store', loaded: true }], false],
  ])('a derived refresh reloads the inbox, and the plugins only with %s', async (_name, [plugin, off], reloads) => {
    const getPlugins = vi.fn(async () => ({ plugins: [plugin], states: off ? { a: { enabled: false } } : {} }));
    const ui = uiApi({ getPlugins });
    const s = new AppStore(dataApi(), ui);
    await s.loadPlugins();
    const tick = s.historyTick;
    await s.refreshDerived();
    expect(getPlugins).toHaveBeenCalledTimes(reloads ? 2 : 1);
    expect(ui.getConversations).toHaveBeenCalledTimes(1);
    expect(s.historyTick).toBe(tick + 1);
  });

  it.each<[string, 'lens' | 'gathered' | 'proposal', boolean]>([
    ['a table lens runs again', 'lens', true],
    ['a gathered page does not', 'gathered', false],
    ['a view with a proposal waiting does not', 'proposal', false],
  ])('after a derived refresh, %s', async (_name, page, reruns) => {
    const runView = vi.fn(async () => ({ model: 1 }));
    const s = new AppStore(dataApi(), uiApi({ runView }));
    if (page === 'gathered') await s.runCompose('plan', null);
    else await s.runSpec({ type: 'core.table' }, 'tasks');
    if (page === 'proposal') s.proposal = { op: 'move', options: [] };
    await s.refreshDerived();
    expect(runView).toHaveBeenCalledTimes(reruns ? 2 : 1);
  });
});
