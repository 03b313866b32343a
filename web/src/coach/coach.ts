// Coach marks: one-time hints beside the thing they explain. Each is shown at most once per profile (dismissed hints
// are kept in local storage) and at most one per session; the first press, key, wheel turn or touch move anywhere
// dismisses the one showing. The current hint is an observable value that the slots read.
import type { AppStore } from '../store/appStore';
import { readJsonObject, writeKey } from '../lib/storage';

export const COACH_KEY = 'tovrin.coach.v1';

export interface Hint {
  id: string;
  text: string;
  /** Whether it is due now. */
  when: (store: AppStore) => boolean;
  /** The element it explains, if one is on the page. */
  anchor: (doc: Document) => Element | null;
  /** The slot that shows it beside that element. */
  slot: (anchor: Element) => string | null;
  /** Whether an event (or, without a target, the store's state) shows the person has used the feature. */
  used: (target: Element | null, store: AppStore, anchor: Element | null) => boolean;
}

export interface CurrentHint {
  id: string;
  text: string;
  slot: string;
}

const visible = (el: Element) => el.getClientRects().length > 0;

function firstVisible(doc: Document, selector: string): Element | null {
  for (const el of doc.querySelectorAll(selector)) if (visible(el)) return el;
  return null;
}

const FACT = '[data-coach="fact"]';
const SEARCH = '[data-coach="search"]';

/** The hints, in order of priority. */
export const HINTS: readonly Hint[] = [
  {
    id: 'first-fact',
    text: 'Open a fact to see who said it',
    when: () => true,
    anchor: (doc) => firstVisible(doc, FACT),
    slot: (anchor) => {
      const id = anchor.closest('[data-block]')?.getAttribute('data-block');
      return id ? `fact:${id}` : null;
    },
    used: (target) => target !== null && target.closest(FACT) !== null,
  },
  {
    id: 'search',
    text: 'Search finds notes, views and settings',
    when: (store) => store.children(null).filter((b) => b.text.trim() !== '').length >= 5,
    anchor: (doc) => firstVisible(doc, SEARCH),
    slot: (anchor) => (anchor.closest('.frame-tabs') ? 'tabs' : anchor.closest('.sidebar') ? 'nav' : null),
    used: (target, store, anchor) =>
      store.paletteOpen || store.route.name === 'search' || (target !== null && anchor !== null && anchor.contains(target)),
  },
];

const EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';

/** Dismissed hints: id to the time it was shown and dismissed. An unreadable value counts as empty. */
export function dismissedHints(): Record<string, unknown> {
  return readJsonObject(COACH_KEY);
}

// The current hint, observed by the slots.
let current: CurrentHint | null = null;
const listeners = new Set<() => void>();

export function currentHint(): CurrentHint | null {
  return current;
}

export function subscribeHint(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function setCurrent(next: CurrentHint | null): void {
  if (next?.id === current?.id && next?.slot === current?.slot) return;
  current = next;
  for (const fn of [...listeners]) fn();
}

let dismissCurrent: () => void = () => {};

/** Dismisses the hint showing, as its close button does. */
export function dismissHint(): void {
  dismissCurrent();
}

/**
 * Starts choosing hints for this page: at once, then after every change of the element tree, resize, focus change
 * and store change, at most once per animation frame, each time after that frame was painted: choosing reads where
 * the anchors are, which in the frame itself would lay the page out once more before it could show the change.
 * Answers the function that stops it.
 */
export function startCoachMarks(store: AppStore, doc: Document, hints: readonly Hint[] = HINTS): () => void {
  const win = doc.defaultView;
  let dismissedThisSession = false;
  /** The frame or, once it was painted, the timer the next choice waits for. */
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let anchorOfCurrent: Element | null = null;

  const editing = () => {
    if (store.editingId !== null) return true;
    const active = doc.activeElement;
    return active instanceof Element && active !== doc.body && active.matches(EDITABLE);
  };

  const choose = (): CurrentHint | null => {
    anchorOfCurrent = null;
    if (dismissedThisSession) return null;
    // The cheap tests first: this runs after every change of the page.
    if (editing()) return null;
    const stored = dismissedHints();
    const left = hints.filter((h) => !(h.id in stored));
    if (left.length === 0) return null;
    if (doc.querySelector('[aria-modal="true"], .setup-screen')) return null;
    for (const hint of left) {
      if (!hint.when(store)) continue;
      const anchor = hint.anchor(doc);
      const slot = anchor ? hint.slot(anchor) : null;
      if (!anchor || !slot) continue;
      anchorOfCurrent = anchor;
      return { id: hint.id, text: hint.text, slot };
    }
    return null;
  };

  const dismiss = () => {
    if (!current) return;
    const stored = dismissedHints();
    stored[current.id] = Date.now();
    writeKey(COACH_KEY, JSON.stringify(stored));
    dismissedThisSession = true;
    setCurrent(null);
  };
  dismissCurrent = dismiss;

  const evaluate = () => {
    timer = null;
    setCurrent(choose());
    // After each choice the hint is also tested without an event: the person may have used the feature already.
    const hint = current ? hints.find((h) => h.id === current!.id) : undefined;
    if (hint?.used(null, store, anchorOfCurrent)) dismiss();
  };
  const schedule = () => {
    if (frame !== null || timer !== null) return;
    const painted = () => {
      frame = null;
      timer = setTimeout(evaluate, 0);
    };
    if (win?.requestAnimationFrame) frame = win.requestAnimationFrame(painted);
    else timer = setTimeout(evaluate, 16);
  };

  const onInput = () => {
    if (current) dismiss();
  };
  const inputs = ['pointerdown', 'keydown', 'wheel', 'touchmove'] as const;
  for (const name of inputs) doc.addEventListener(name, onInput, { capture: true, passive: true });
  const observer = typeof MutationObserver === 'function' ? new MutationObserver(schedule) : null;
  observer?.observe(doc.documentElement, { childList: true, subtree: true });
  win?.addEventListener('resize', schedule);
  doc.addEventListener('focusin', schedule);
  doc.addEventListener('focusout', schedule);
  const unsubscribe = store.subscribe(schedule);
  schedule();

  return () => {
    for (const name of inputs) doc.removeEventListener(name, onInput, { capture: true });
    observer?.disconnect();
    win?.removeEventListener('resize', schedule);
    doc.removeEventListener('focusin', schedule);
    doc.removeEventListener('focusout', schedule);
    unsubscribe();
    if (frame !== null) win?.cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    dismissCurrent = () => {};
    setCurrent(null);
  };
}
