// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore, type StoreApi } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi } from '../store/testApis';
import { handleDrop, handleKeyDown, handlePaste, type KeyContext } from './globalKeys';

function storeWithNote() {
  const api = {
    postOps: vi.fn(async () => ({ created: [] })),
    getDerived: vi.fn(async () => ({})),
  } as unknown as StoreApi;
  const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
  const now = Date.now();
  store.blocks.set('n1', {
    id: 'n1', text: 'Existing', parent_id: null, order_key: 'a0', session_id: null, entry_id: null,
    created_at: now, updated_at: now,
  });
  store.changed(true);
  return store;
}

let store: AppStore;
let ctx: KeyContext;
beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<button id="b">Go</button><input id="field"><div id="plain" tabindex="-1"></div>';
  store = storeWithNote();
  ctx = { store, doc: document, renderNow: (fn) => fn() };
});

function key(init: KeyboardEventInit & { keyCode?: number }, target: Element = document.body) {
  const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  if (init.keyCode !== undefined) Object.defineProperty(e, 'keyCode', { value: init.keyCode });
  Object.defineProperty(e, 'target', { value: target });
  handleKeyDown(e, ctx);
  return e;
}

const notes = () => store.children(null).length;

// A modal screen with the focus on itself, as the update overlay takes it.
function modal() {
  document.body.insertAdjacentHTML('beforeend', '<div role="alertdialog" aria-modal="true" tabindex="-1"><p>Updating</p></div>');
  return document.querySelector('[aria-modal="true"]')!;
}

describe('type to start', () => {
  it.each<[string, () => KeyboardEvent, boolean]>([
    ['a character with nothing focused starts a note', () => key({ key: 'a' }), true],
    ['Enter with nothing focused starts a note and is swallowed', () => key({ key: 'Enter' }), true],
    ['a character while an input method composes is not typing', () => key({ key: 'a', isComposing: true }), false],
    ['key code 229 is not typing', () => key({ key: 'Process', keyCode: 229 }), false],
    ['Space on a focused button is the button’s', () => key({ key: ' ' }, document.getElementById('b')!), false],
    ['Enter on a focused button is the button’s', () => key({ key: 'Enter' }, document.getElementById('b')!), false],
    ['typing in a field stays in the field', () => key({ key: 'a' }, document.getElementById('field')!), false],
    ['Alt with a character is not typing', () => key({ key: 'a', altKey: true }), false],
    ['a named key is not typing', () => key({ key: 'ArrowDown' }), false],
    ['a character on a modal screen stays there', () => key({ key: 'a' }, modal()), false],
    ['Enter on a modal screen stays there', () => key({ key: 'Enter' }, modal()), false],
  ])('%s', (_name, press, starts) => {
    const e = press();
    expect(notes()).toBe(starts ? 2 : 1);
    if (starts) {
      expect(store.route.name).toBe('block');
      expect(store.focusRequest?.id).toBe(store.editingId);
      expect(e.defaultPrevented).toBe(e.key === 'Enter');
    }
  });

  it.each<[string, KeyboardEventInit]>([
    ['a character', { key: 'a' }],
    ['Enter', { key: 'Enter' }],
    ['Mod+N', { key: 'n', ctrlKey: true }],
  ])('nothing happens while a setup screen is shown: %s', (_name, init) => {
    document.body.insertAdjacentHTML('beforeend', '<div class="setup-screen"></div>');
    const e = key(init);
    expect(notes()).toBe(1);
    expect(e.defaultPrevented).toBe(false);
  });

  it('does not search the page for a setup screen for keys typed into a field or that are not typing', () => {
    const search = vi.spyOn(document, 'querySelector');
    try {
      key({ key: 'a' }, document.getElementById('field')!);
      key({ key: 'Enter' }, document.getElementById('field')!);
      key({ key: 'ArrowDown' });
      key({ key: 'a', altKey: true });
      key({ key: ' ' }, document.getElementById('b')!);
      expect(search).not.toHaveBeenCalled();
      expect(notes()).toBe(1);
    } finally {
      search.mockRestore();
    }
  });

  it('Mod+N starts a new note', () => {
    const e = key({ key: 'n', ctrlKey: true });
    expect(notes()).toBe(2);
    expect(e.defaultPrevented).toBe(true);
  });

  it('on a note page typing continues that note', () => {
    store.go({ name: 'block', id: 'n1' });
    key({ key: 'a' });
    expect(notes()).toBe(1);
    expect(store.children('n1')).toHaveLength(1);
    expect(store.editingId).toBe(store.children('n1')[0].id);
  });
});

function clipboard(files: File[], text: string): ClipboardEvent {
  const e = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
  Object.defineProperty(e, 'target', { value: document.body });
  Object.defineProperty(e, 'clipboardData', {
    value: { files, getData: (type: string) => (type === 'text/plain' ? text : '') },
  });
  return e;
}

describe('paste and drop outside a field', () => {
  it('two files and some text attach the files and drop the text', () => {
    const attach = vi.spyOn(store, 'attachFiles').mockResolvedValue();
    const files = [new File(['1'], 'a.png'), new File(['2'], 'b.pdf')];
    const e = clipboard(files, 'some text');
    handlePaste(e, ctx);
    expect(e.defaultPrevented).toBe(true);
    const note = store.children(null)[1];
    expect(note.text).toBe('');
    expect(attach).toHaveBeenCalledWith(note.id, files);
  });

  it('text alone becomes the new note, parsed as an outline', () => {
    handlePaste(clipboard([], 'Title\n- one'), ctx);
    const note = store.children(null)[1];
    expect(note.text).toBe('Title');
    expect(store.children(note.id).map((b) => b.text)).toEqual(['one']);
  });

  it('an empty clipboard does nothing', () => {
    const e = clipboard([], '');
    handlePaste(e, ctx);
    expect(e.defaultPrevented).toBe(false);
    expect(notes()).toBe(1);
  });

  it('dropped files go to the open note', () => {
    const attach = vi.spyOn(store, 'attachFiles').mockResolvedValue();
    store.go({ name: 'block', id: 'n1' });
    const files = [new File(['1'], 'a.png')];
    const e = new Event('drop', { cancelable: true }) as DragEvent;
    Object.defineProperty(e, 'dataTransfer', { value: { files, types: ['Files'] } });
    handleDrop(e, ctx);
    expect(e.defaultPrevented).toBe(true);
    expect(attach).toHaveBeenCalledWith(store.children('n1')[0].id, files);
  });
});

describe('shortcuts', () => {
  it.each<[string, KeyboardEventInit, () => unknown, unknown]>([
    ['Mod+\\ hides the sidebar in the wide layout and keeps that', { key: '\\', ctrlKey: true }, () => [store.sidebarOpen, localStorage.getItem('k3lto.sidebar')], [false, 'closed']],
    ['Mod+, opens settings', { key: ',', metaKey: true }, () => store.route, { name: 'settings', path: [] }],
    ['Mod+. shows the details', { key: '.', ctrlKey: true }, () => store.detailsShown(), true],
    ['Mod+K opens the palette outside the compact layout', { key: 'k', ctrlKey: true }, () => [store.paletteOpen, store.route.name], [true, 'stream']],
  ])('%s', (_name, init, read, expected) => {
    store.layout = () => 'wide';
    const e = key(init);
    expect(e.defaultPrevented).toBe(true);
    expect(read()).toEqual(expected);
    expect(notes()).toBe(1);
  });

  it('pressed twice, Mod+K, Mod+. and Mod+\\ undo themselves', () => {
    store.layout = () => 'wide';
    for (const k of ['k', '.', '\\']) {
      key({ key: k, ctrlKey: true });
      key({ key: k, ctrlKey: true });
    }
    expect([store.paletteOpen, store.detailsShown(), store.sidebarOpen]).toEqual([false, false, true]);
  });

  it('Mod+K in the compact layout goes to the search page with the last query instead of the palette', () => {
    store.layout = () => 'compact';
    store.go({ name: 'search', q: 'eggs' });
    store.go({ name: 'stream' });
    key({ key: 'k', ctrlKey: true });
    expect(store.route).toEqual({ name: 'search', q: 'eggs' });
    expect(store.paletteOpen).toBe(false);
  });

  it('Mod with Alt, and Mod+Shift+N, are left to the page', () => {
    expect(key({ key: 'k', ctrlKey: true, altKey: true }).defaultPrevented).toBe(false);
    expect(key({ key: 'N', ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(false);
    expect([store.paletteOpen, notes()]).toEqual([false, 1]);
  });

  it('Escape closes an open popover and is left alone otherwise', () => {
    expect(key({ key: 'Escape' }).defaultPrevented).toBe(false);
    store.openNeeds('x');
    expect(key({ key: 'Escape' }).defaultPrevented).toBe(true);
    expect([store.popover, store.needsFocus]).toEqual([null, null]);
  });

  it('while the palette is open, typing and pasting outside a field start nothing', () => {
    store.openPalette();
    key({ key: 'a' });
    key({ key: 'Enter' });
    const e = clipboard([], 'text');
    handlePaste(e, ctx);
    expect(e.defaultPrevented).toBe(false);
    expect(notes()).toBe(1);
  });
});
