// Focus helpers shared by the popup, the focus trap and the lists.

export const focusableSelector =
  'button:not(:disabled), a[href], input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex="0"]';

function visible(el: HTMLElement): boolean {
  if (el.hidden) return false;
  const view = el.ownerDocument.defaultView;
  const style = view?.getComputedStyle(el);
  return !style || (style.display !== 'none' && style.visibility !== 'hidden');
}

/** The elements Tab moves among inside a container, in document order. */
export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && visible(el),
  );
}

/** Where Tab (or Shift+Tab) goes from `current` among `items`, wrapping; null when there is nowhere to go. */
export function cycleIndex(count: number, current: number, backwards: boolean): number | null {
  if (count === 0) return null;
  if (current < 0) return backwards ? count - 1 : 0;
  return backwards ? (current - 1 + count) % count : (current + 1) % count;
}

/** The index a menu or list key moves to; null for a key that does not move. */
export function listKeyIndex(key: string, count: number, current: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return current < 0 ? 0 : (current + 1) % count;
    case 'ArrowUp':
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** Whether the element is a text field that takes typed keys. */
export function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}

/** Focus goes back to `previous` when it still exists and focus is inside `container` or nowhere. */
export function restoreFocus(previous: Element | null, container: Element | null): void {
  if (!previous || !(previous instanceof HTMLElement) || !previous.isConnected) return;
  const doc = previous.ownerDocument;
  const active = doc.activeElement;
  const nowhere = !active || active === doc.body || active === doc.documentElement;
  if (nowhere || (container && container.contains(active))) previous.focus({ preventScroll: true });
}
