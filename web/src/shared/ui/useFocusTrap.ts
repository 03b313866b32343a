// Keeps keyboard focus inside a container while active and returns it afterwards.
import { useEffect, type RefObject } from 'react';
import { cycleIndex, focusableIn, restoreFocus } from './focus';

/** Handles Tab inside a trap container; returns whether focus was moved. */
export function trapTab(container: HTMLElement, backwards: boolean): boolean {
  const items = focusableIn(container);
  if (items.length === 0) {
    container.focus({ preventScroll: true });
    return true;
  }
  const active = container.ownerDocument.activeElement as HTMLElement | null;
  const at = active ? items.indexOf(active) : -1;
  const next = cycleIndex(items.length, at, backwards);
  if (next === null) return false;
  items[next].focus();
  return true;
}

export function useFocusTrap(container: RefObject<HTMLElement | null>, active: boolean): void {
  useEffect(() => {
    const el = container.current;
    if (!active || !el) return;
    const doc = el.ownerDocument;
    const previous = doc.activeElement;
    if (el.tabIndex < 0 && !el.hasAttribute('tabindex')) el.tabIndex = -1;
    const nothing = !doc.activeElement || doc.activeElement === doc.body;
    if (nothing) el.focus({ preventScroll: true });
    if (!el.contains(doc.activeElement) || doc.activeElement === el) {
      const auto = el.querySelector<HTMLElement>('[autofocus]');
      (auto ?? el).focus({ preventScroll: true });
    }
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.defaultPrevented) return;
      if (trapTab(el, e.shiftKey)) e.preventDefault();
    };
    el.addEventListener('keydown', onKeyDown);
    return () => {
      el.removeEventListener('keydown', onKeyDown);
      restoreFocus(previous, el);
    };
  }, [container, active]);
}
