// The editor's keyboard model: what a key pressed in a paragraph's text area does to the store. Kept free of the DOM
// so that the whole table can be checked against a real store.
import type { AppStore } from '../store/appStore';

export type EditorMode = 'stream' | 'page';

/** The key as the text area saw it. */
export interface KeyPress {
  key: string;
  shift?: boolean;
  ctrl?: boolean;
  meta?: boolean;
  alt?: boolean;
  /** Input-method composition is running (the composing flag, or the key code 229). */
  composing?: boolean;
  keyCode?: number;
}

/** The text area's text and selection when the key arrived. */
export interface Caret {
  text: string;
  start: number;
  end: number;
}

/** What the text area must do after the store has been changed. */
export interface KeyOutcome {
  /** Stop the browser's default action. */
  prevent: boolean;
  /** Leave the text area. */
  blur: boolean;
}

/** The store operations the keyboard model uses: structural edits go through them as one operation each. */
export type KeyStore = Pick<
  AppStore,
  | 'blocks'
  | 'children'
  | 'setText'
  | 'createAfter'
  | 'createBefore'
  | 'createFirstChild'
  | 'indent'
  | 'outdent'
  | 'remove'
  | 'neighbor'
  | 'edit'
  | 'stopEditing'
  | 'setCollapsed'
  | 'route'
>;

const PASS: KeyOutcome = { prevent: false, blur: false };
const SWALLOW: KeyOutcome = { prevent: true, blur: false };
const LEAVE: KeyOutcome = { prevent: true, blur: true };

export function isComposing(k: KeyPress): boolean {
  return k.composing === true || k.keyCode === 229;
}

/** The block that a note page shows as its root, or null elsewhere. */
export function zoomRootOf(store: Pick<AppStore, 'route' | 'blocks'>): string | null {
  const route = store.route;
  return route.name === 'block' && store.blocks.has(route.id) ? route.id : null;
}

/**
 * Applies one key to the store for the paragraph `id` and says what the text area does next. Keys outside the table
 * pass through untouched.
 */
export function applyKey(store: KeyStore, id: string, mode: EditorMode, k: KeyPress, c: Caret): KeyOutcome {
  if (isComposing(k)) return PASS;
  const block = store.blocks.get(id);
  if (!block) return PASS;
  const mod = k.ctrl === true || k.meta === true;
  const collapsed = c.start === c.end;
  const stream = mode === 'stream';
  const isRoot = zoomRootOf(store) === id;

  switch (k.key) {
    case 'Enter': {
      if (k.shift) return PASS;
      if (mode === 'page') return LEAVE;
      const before = c.text.slice(0, c.start);
      const after = c.text.slice(c.end);
      if (isRoot) {
        store.setText(id, before);
        const created = store.createFirstChild(id, after);
        if (created) store.edit(created, 0);
        return SWALLOW;
      }
      if (c.start === 0 && c.text !== '') {
        store.createBefore(id, '');
        store.edit(id, 0);
        return SWALLOW;
      }
      store.setText(id, before);
      const created = store.createAfter(id, after);
      if (created) store.edit(created, 0);
      return SWALLOW;
    }
    case 'Tab': {
      if (!stream || mod || k.alt) return mode === 'page' ? SWALLOW : PASS;
      if (k.shift) store.outdent(id);
      else store.indent(id);
      store.edit(id, c.start, c.end);
      return SWALLOW;
    }
    case 'Backspace': {
      if (!stream || !collapsed || c.start !== 0 || mod || k.alt) return PASS;
      if (store.children(id).length > 0) return SWALLOW;
      // The note page's own head is never removed from under the page.
      if (isRoot) return SWALLOW;
      const prev = store.neighbor(id, -1);
      if (c.text === '') {
        store.remove(id);
        if (prev) store.edit(prev, 'end');
        return SWALLOW;
      }
      if (!prev) return PASS;
      const prevBlock = store.blocks.get(prev);
      if (!prevBlock) return PASS;
      const at = prevBlock.text.length;
      store.setText(prev, prevBlock.text + c.text);
      store.remove(id);
      store.edit(prev, at);
      return SWALLOW;
    }
    case 'ArrowUp':
    case 'ArrowDown': {
      const up = k.key === 'ArrowUp';
      if (mod) {
        if (store.children(id).length > 0) store.setCollapsed(id, up);
        return SWALLOW;
      }
      if (!stream || !collapsed || k.shift || k.alt) return PASS;
      const lineBreak = up ? c.text.slice(0, c.start).includes('\n') : c.text.slice(c.start).includes('\n');
      if (lineBreak) return PASS;
      const other = store.neighbor(id, up ? -1 : 1);
      if (!other) return PASS;
      store.edit(other, up ? 'end' : 0);
      return SWALLOW;
    }
    case 'Escape':
      store.stopEditing(id);
      return LEAVE;
    default:
      return PASS;
  }
}
