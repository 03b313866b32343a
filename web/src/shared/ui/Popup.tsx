// Positioned popups and menus: viewport-bound placement, outside dismissal, focus return and menu keys.
import { Check } from 'lucide-react';
import {
  forwardRef,
  useCallback,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { Button, type ButtonProps } from './controls';
import { cx } from './classes';
import { isTyping, listKeyIndex, restoreFocus } from './focus';
import { menuPosition, placePopup, type Box } from './placement';

export interface PopupProps {
  label?: string;
  anchor?: HTMLElement | null;
  onClose: () => void;
  className?: string;
  style?: CSSProperties;
  role?: string;
  /** Where the popup wants to be before it is kept inside the viewport. */
  position?: (size: { width: number; height: number }) => { left: number; top: number };
  children?: ReactNode;
}

const menuItemSelector = 'button:not(:disabled):not([aria-disabled="true"]), a[href]';
const firstFocusSelector = 'button:not(:disabled), input:not(:disabled), a[href]';

function boxOf(el: Element): Box {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

function visualViewport(win: Window) {
  const vv = win.visualViewport;
  return vv
    ? { left: vv.offsetLeft, top: vv.offsetTop, width: vv.width, height: vv.height }
    : { left: 0, top: 0, width: win.innerWidth, height: win.innerHeight };
}

function scrollParents(el: Element | null | undefined): Element[] {
  const out: Element[] = [];
  for (let p = el?.parentElement; p; p = p.parentElement) {
    const s = p.ownerDocument.defaultView?.getComputedStyle(p);
    if (s && /(auto|scroll|overlay)/.test(`${s.overflow}${s.overflowX}${s.overflowY}`)) out.push(p);
  }
  return out;
}

/** Moves focus within a menu by key; returns whether the key was used. */
export function moveMenuFocus(container: HTMLElement, key: string): boolean {
  const items = Array.from(container.querySelectorAll<HTMLElement>(menuItemSelector));
  const at = items.indexOf(container.ownerDocument.activeElement as HTMLElement);
  const next = listKeyIndex(key, items.length, at);
  if (next === null) return false;
  items[next].focus();
  items[next].scrollIntoView?.({ block: 'nearest' });
  return true;
}

export const Popup = forwardRef<HTMLDivElement, PopupProps>(function Popup(
  { label, anchor, onClose, className = 'menu', style, role = 'menu', position, children },
  forwarded,
) {
  const ref = useRef<HTMLDivElement | null>(null);
  // Transparent (not hidden) until placed: a hidden element could not take the initial focus. The placement is
  // applied before the first paint, so the unplaced popup is never seen.
  const [placed, setPlaced] = useState<CSSProperties>({ opacity: 0 });
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const closedByPointer = useRef(false);

  const setRef = useCallback(
    (el: HTMLDivElement | null) => {
      ref.current = el;
      if (typeof forwarded === 'function') forwarded(el);
      else if (forwarded) forwarded.current = el;
    },
    [forwarded],
  );

  const place = useCallback(() => {
    const el = ref.current;
    const win = el?.ownerDocument.defaultView;
    if (!el || !win) return;
    const size = { width: el.offsetWidth, height: el.offsetHeight };
    const anchorBox = anchor ? boxOf(anchor) : undefined;
    const wanted = position
      ? position(size)
      : anchorBox
        ? { left: anchorBox.left, top: anchorBox.top + anchorBox.height + 6 }
        : { left: 8, top: 8 };
    const p = placePopup(wanted, size, visualViewport(win), anchorBox);
    setPlaced({ left: p.left, top: p.top, maxWidth: p.maxWidth, maxHeight: p.maxHeight });
  }, [anchor, position]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const doc = el.ownerDocument;
    const win = doc.defaultView!;
    const previous = doc.activeElement;
    place();
    if (!el.contains(doc.activeElement)) el.querySelector<HTMLElement>(firstFocusSelector)?.focus({ preventScroll: true });

    const close = () => onCloseRef.current();
    const outside = (target: EventTarget | null) =>
      target instanceof Node && !el.contains(target) && !(anchor && anchor.contains(target));
    const onPointerDown = (e: PointerEvent) => {
      if (outside(e.target)) {
        closedByPointer.current = true;
        close();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (outside(e.target)) close();
    };
    const parents = scrollParents(anchor);
    const noted = parents.map((p) => [p.scrollTop, p.scrollLeft]);
    const onScroll = (e: Event) => {
      const i = parents.indexOf(e.target as Element);
      if (i >= 0 && (parents[i].scrollTop !== noted[i][0] || parents[i].scrollLeft !== noted[i][1])) close();
    };
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => place()) : null;
    ro?.observe(el);
    doc.addEventListener('pointerdown', onPointerDown, true);
    doc.addEventListener('focusin', onFocusIn);
    doc.addEventListener('scroll', onScroll, true);
    win.addEventListener('resize', place);
    win.visualViewport?.addEventListener('resize', place);
    return () => {
      ro?.disconnect();
      doc.removeEventListener('pointerdown', onPointerDown, true);
      doc.removeEventListener('focusin', onFocusIn);
      doc.removeEventListener('scroll', onScroll, true);
      win.removeEventListener('resize', place);
      win.visualViewport?.removeEventListener('resize', place);
      if (!closedByPointer.current) restoreFocus(previous, el);
    };
  }, [anchor, place]);

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    e.stopPropagation();
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
      return;
    }
    if (role === 'menu' && !isTyping(e.target as Element) && moveMenuFocus(e.currentTarget, e.key)) e.preventDefault();
  };

  return (
    <div
      ref={setRef}
      className={className}
      role={role}
      aria-label={label}
      style={{ position: 'fixed', ...placed, ...style }}
      onKeyDown={onKeyDown}
    >
      {children}
    </div>
  );
});

export interface MenuProps {
  label?: string;
  anchor: HTMLElement | null;
  onClose: () => void;
  align?: 'start' | 'end';
  role?: string;
  className?: string;
  width?: number;
  children?: ReactNode;
}

/** A popup placed under its anchor and rendered at the end of the document body. */
export function Menu({ label, anchor, onClose, align = 'start', role, className, width, children }: MenuProps) {
  const position = useCallback(
    (size: { width: number; height: number }) =>
      anchor ? menuPosition(boxOf(anchor), size.width, align) : { left: 8, top: 8 },
    [anchor, align],
  );
  if (typeof document === 'undefined') return null;
  const overModal = !!anchor?.closest('[role="dialog"][aria-modal="true"]');
  return createPortal(
    <Popup
      label={label}
      anchor={anchor}
      onClose={onClose}
      role={role}
      className={cx('ui-menu', overModal && 'over-modal', className)}
      style={width ? { width } : undefined}
      position={position}
    >
      {children}
    </Popup>,
    document.body,
  );
}

export interface MenuItemProps extends ButtonProps {
  icon?: ReactNode;
  hint?: ReactNode;
  checked?: boolean;
  danger?: boolean;
}

export const MenuItem = forwardRef<HTMLButtonElement, MenuItemProps>(function MenuItem(
  { icon, hint, checked, danger, className, children, ...rest },
  ref,
) {
  const role = checked === undefined ? { role: 'menuitem' } : { role: 'menuitemcheckbox', 'aria-checked': checked };
  return (
    <Button ref={ref} className={cx('ui-menu-item', danger && 'danger', className)} {...role} {...rest}>
      {icon != null ? <span className="ui-menu-icon">{icon}</span> : null}
      <span className="ui-menu-label">{children}</span>
      {hint != null ? <span className="ui-menu-hint">{hint}</span> : null}
      {checked ? <Check className="ui-menu-check" size={15} aria-hidden="true" /> : null}
    </Button>
  );
});

export function MenuSeparator() {
  return <div className="ui-menu-sep" role="separator" />;
}
