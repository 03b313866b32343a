// Page-wide behaviour set up once at the module's top level: platform attributes, the keyboard inset, press
// feedback for touch and pen, and blurring a field by swiping the content.

export const PHONE_VIEWPORT =
  'width=device-width, initial-scale=1, minimum-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover';

export function applyPlatformAttributes(doc: Document, phone: boolean): void {
  doc.documentElement.dataset.platform = phone ? 'phone' : 'web';
  if (phone) {
    const meta = doc.querySelector<HTMLMetaElement>('meta[name="viewport"]');
    meta?.setAttribute('content', PHONE_VIEWPORT);
  }
}

/** The on-screen keyboard's height from the visual viewport (0 while zoomed or without one). */
export function keyboardInset(innerHeight: number, vv: { height: number; offsetTop: number; scale: number } | null) {
  if (!vv || vv.scale !== 1) return 0;
  return Math.max(0, innerHeight - vv.height - vv.offsetTop);
}

export function trackKeyboardInset(win: Window): () => void {
  let open = false;
  const update = () => {
    const inset = keyboardInset(win.innerHeight, win.visualViewport ?? null);
    const root = win.document.documentElement;
    root.style.setProperty('--keyboard-inset', `${inset}px`);
    const nowOpen = inset > 100;
    root.dataset.keyboard = nowOpen ? 'open' : 'closed';
    if (nowOpen && !open) {
      const focused = win.document.activeElement;
      if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) {
        win.requestAnimationFrame(() => focused.scrollIntoView({ block: 'nearest' }));
      }
    }
    open = nowOpen;
  };
  update();
  const vv = win.visualViewport;
  vv?.addEventListener('resize', update);
  vv?.addEventListener('scroll', update);
  return () => {
    vv?.removeEventListener('resize', update);
    vv?.removeEventListener('scroll', update);
  };
}

const PRESSABLE = 'button, a[href], summary';

export function installPressFeedback(win: Window): () => void {
  let pressed: { el: Element; x: number; y: number; id: number } | null = null;
  const clear = () => {
    pressed?.el.removeAttribute('data-pressed');
    pressed = null;
  };
  const down = (e: PointerEvent) => {
    clear();
    if (e.pointerType === 'mouse' || !e.isPrimary || e.button !== 0) return;
    const el = (e.target as Element | null)?.closest?.(PRESSABLE);
    if (!el) return;
    if ((el as HTMLButtonElement).disabled || el.getAttribute('aria-disabled') === 'true' || el.closest('[inert]')) {
      return;
    }
    el.setAttribute('data-pressed', '');
    pressed = { el, x: e.clientX, y: e.clientY, id: e.pointerId };
  };
  const move = (e: PointerEvent) => {
    if (!pressed || e.pointerId !== pressed.id) return;
    const r = pressed.el.getBoundingClientRect();
    const outside = e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    if (Math.hypot(e.clientX - pressed.x, e.clientY - pressed.y) > 10 || outside) clear();
  };
  const options = { capture: true, passive: true } as const;
  const ends: [EventTarget, string][] = [
    [win, 'pointerup'],
    [win, 'pointercancel'],
    [win, 'scroll'],
    [win.document, 'visibilitychange'],
    [win, 'blur'],
  ];
  win.addEventListener('pointerdown', down, options);
  win.addEventListener('pointermove', move, options);
  for (const [target, name] of ends) target.addEventListener(name, clear, options);
  return () => {
    win.removeEventListener('pointerdown', down, options);
    win.removeEventListener('pointermove', move, options);
    for (const [target, name] of ends) target.removeEventListener(name, clear, options);
  };
}

const FIELD = 'input, textarea, select, [contenteditable="true"]';
const SCROLLERS = '.scroll, .ui-sheet-body, .inspector-body, .modal, .palette-body, .setup-screen';

export function installTouchBlur(win: Window): () => void {
  let track: { id: number; x: number; y: number; field: Element } | null = null;
  const doc = win.document;
  const collapsed = () => win.getSelection()?.isCollapsed ?? true;
  const start = (e: TouchEvent) => {
    track = null;
    if (e.touches.length !== 1) return;
    const field = doc.activeElement;
    if (!field || !field.matches(FIELD)) return;
    const target = e.target as Element | null;
    if (!target?.closest) return;
    if (target.closest(FIELD) || target.closest('.ui-sheet-handle') || target.closest('[role="slider"]')) return;
    if (!target.closest(SCROLLERS) || !collapsed()) return;
    const t = e.touches[0];
    track = { id: t.identifier, x: t.clientX, y: t.clientY, field };
  };
  const move = (e: TouchEvent) => {
    if (!track) return;
    const t = e.touches[0];
    if (e.touches.length !== 1 || t.identifier !== track.id || doc.activeElement !== track.field || !collapsed()) {
      return;
    }
    const dy = Math.abs(t.clientY - track.y);
    const dx = Math.abs(t.clientX - track.x);
    if (dy >= 16 && dy > 1.25 * dx) {
      (track.field as HTMLElement).blur();
      track = null;
    }
  };
  const stop = () => {
    track = null;
  };
  const options = { capture: true, passive: true } as const;
  win.addEventListener('touchstart', start, options);
  win.addEventListener('touchmove', move, options);
  win.addEventListener('touchend', stop, options);
  win.addEventListener('touchcancel', stop, options);
  win.addEventListener('blur', stop, options);
  return () => {
    win.removeEventListener('touchstart', start, options);
    win.removeEventListener('touchmove', move, options);
    win.removeEventListener('touchend', stop, options);
    win.removeEventListener('touchcancel', stop, options);
    win.removeEventListener('blur', stop, options);
  };
}
