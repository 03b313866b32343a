// Page-wide keys, paste and drop: typing anywhere outside a field starts (or continues) a note so that nothing the
// person types is lost.
import type { AppStore } from '../store/appStore';

const FIELD = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';
const ACTIVATABLE = 'button, a, summary, [role="button"]';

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

export function handleKeyDown(e: KeyboardEvent, ctx: KeyContext): void {
  if (e.isComposing || e.keyCode === 229) return;
  // Looking for the setup screen searches the whole page, so it comes after the cheap checks.
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'n') {
    if (setupShown(ctx.doc)) return;
    e.preventDefault();
    ctx.renderNow(() => ctx.store.newNote());
    return;
  }
  if (mod || e.altKey) return;
  const single = [...e.key].length === 1;
  if (!single && e.key !== 'Enter') return;
  const target = e.target;
  if (isField(target) || isField(ctx.doc.activeElement)) return;
  if ((e.key === 'Enter' || e.key === ' ') && target instanceof Element && target.closest(ACTIVATABLE)) return;
  if (setupShown(ctx.doc)) return;
  if (e.key === 'Enter') e.preventDefault();
  // The typed character itself is inserted by the browser into the paragraph that now has focus.
  ctx.renderNow(() => startWriting(ctx.store, '', []));
}

export function handlePaste(e: ClipboardEvent, ctx: KeyContext): void {
  if (setupShown(ctx.doc) || isField(e.target) || isField(ctx.doc.activeElement)) return;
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
