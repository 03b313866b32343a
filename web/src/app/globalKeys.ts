// Page-wide keys, paste and drop: typing anywhere outside a field starts (or continues) a note so that nothing the
// person types is lost.
import type { AppStore } from '../store/appStore';

const FIELD = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';
const ACTIVATABLE = 'button, a, summary, [role="button"]';
const MODAL = '[aria-modal="true"]';

export interface KeyContext {
  store: AppStore;
  /** Runs a store change and renders it at once, so that focus moves before the key's default action. */
  renderNow: (fn: () => void) => void;
  doc: Document;
}

function isField(el: EventTarget | null): boolean {
  return el instanceof Element && (el.closest(FIELD) !== null || (el as HTMLElement).isContentEditable === true);
}

function setupShown(doc: Document): boolean {
  return doc.querySelector('.setup-screen') !== null;
}

/** Starts or continues a note for typed text, pasted text or files. */
function startWriting(store: AppStore, text: string, files: File[]) {
  const route = store.route;
  if (route.name === 'block' && store.blocks.has(route.id)) store.continueNote(route.id, text, files);
  else store.newNote(text, files);
}

/** The global shortcuts with Ctrl or Cmd and without Alt, by key (Mod+N also without Shift). */
const MOD_KEYS: Record<string, (ctx: KeyContext) => void> = {
  // Rendered at once, so that the new note's editor has focus before the next key.
  n: (ctx) => ctx.renderNow(() => ctx.store.newNote()),
  k: (ctx) => {
    const { store, doc } = ctx;
    if (store.layout() !== 'compact') {
      if (store.paletteOpen) store.closePalette();
      else store.openPalette();
      return;
    }
    store.setMainView('search');
    const focusField = () => doc.querySelector<HTMLInputElement>('.main input[type="search"]')?.focus();
    const win = doc.defaultView;
    if (win && typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(focusField);
    else focusField();
  },
  '\\': (ctx) => ctx.store.toggleSidebar(),
  ',': (ctx) => ctx.store.go({ name: 'settings', path: [] }),
  '.': (ctx) => ctx.store.toggleInspector(),
};

export function handleKeyDown(e: KeyboardEvent, ctx: KeyContext): void {
  if (e.isComposing || e.keyCode === 229) return;
  // Looking for the setup screen searches the whole page, so it comes after the cheap checks.
  const mod = e.ctrlKey || e.metaKey;
  if (mod) {
    const key = e.key.toLowerCase();
    const shortcut = e.altKey || (key === 'n' && e.shiftKey) ? undefined : MOD_KEYS[key];
    if (!shortcut || setupShown(ctx.doc)) return;
    e.preventDefault();
    shortcut(ctx);
    return;
  }
  if (e.key === 'Escape') {
    if (ctx.store.popover === null || setupShown(ctx.doc)) return;
    e.preventDefault();
    ctx.store.setPopover(null);
    return;
  }
  if (e.altKey || ctx.store.paletteOpen) return;
  const single = [...e.key].length === 1;
  if (!single && e.key !== 'Enter') return;
  const target = e.target;
  if (isField(target) || isField(ctx.doc.activeElement)) return;
  // A modal screen (the update overlay, a dialog) has the keys: nothing is written into the note behind it.
  if (target instanceof Element && target.closest(MODAL)) return;
  if ((e.key === 'Enter' || e.key === ' ') && target instanceof Element && target.closest(ACTIVATABLE)) return;
  if (setupShown(ctx.doc)) return;
  if (e.key === 'Enter') e.preventDefault();
  // The typed character itself is inserted by the browser into the paragraph that now has focus.
  ctx.renderNow(() => startWriting(ctx.store, '', []));
}

export function handlePaste(e: ClipboardEvent, ctx: KeyContext): void {
  if (ctx.store.paletteOpen || setupShown(ctx.doc) || isField(e.target) || isField(ctx.doc.activeElement)) return;
  const data = e.clipboardData;
  if (!data) return;
  const files = [...data.files];
  const text = data.getData('text/plain');
  if (files.length === 0 && text === '') return;
  e.preventDefault();
  ctx.renderNow(() => startWriting(ctx.store, files.length > 0 ? '' : text, files));
}

const carriesFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes('Files');

export function handleDragOver(e: DragEvent, ctx: KeyContext): void {
  if (setupShown(ctx.doc) || !carriesFiles(e)) return;
  e.preventDefault();
}

export function handleDrop(e: DragEvent, ctx: KeyContext): void {
  if (setupShown(ctx.doc)) return;
  const files = [...(e.dataTransfer?.files ?? [])];
  if (files.length === 0) return;
  e.preventDefault();
  ctx.renderNow(() => startWriting(ctx.store, '', files));
}
