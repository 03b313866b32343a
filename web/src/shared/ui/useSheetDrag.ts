// Dragging a sheet by its handle: follows the pointer, then closes, settles or changes detent on release.
import { useEffect, useRef, type RefObject } from 'react';
import { dragOutcome, type Detent } from './sheetDrag';

export interface SheetDetents {
  detent: Detent;
  onDetent: (d: Detent) => void;
}

export interface SheetDragOptions {
  sheet: RefObject<HTMLElement | null>;
  handle: RefObject<HTMLElement | null>;
  onClose: () => void;
  enabled?: boolean;
  detents?: SheetDetents;
}

const controlSelector = 'button, a[href], input, select, textarea, [role="button"], [role="tab"]';

export function useSheetDrag({ sheet, handle, onClose, enabled = true, detents }: SheetDragOptions): void {
  const latest = useRef({ onClose, detents });
  latest.current = { onClose, detents };

  useEffect(() => {
    const h = handle.current;
    const s = sheet.current;
    if (!enabled || !h || !s) return;
    const win = h.ownerDocument.defaultView!;
    let drag: { id: number; startY: number; lastY: number; lastT: number; velocity: number } | null = null;

    const reset = () => {
      s.removeAttribute('data-dragging');
      s.style.removeProperty('--sheet-offset');
    };
    const cancel = () => {
      if (!drag) return;
      if (h.hasPointerCapture?.(drag.id)) h.releasePointerCapture(drag.id);
      drag = null;
      reset();
    };
    const onDown = (e: PointerEvent) => {
      if (!e.isPrimary || e.button !== 0) return;
      const target = e.target as Element | null;
      if (target?.closest(controlSelector) && h.contains(target.closest(controlSelector))) return;
      h.setPointerCapture?.(e.pointerId);
      drag = { id: e.pointerId, startY: e.clientY, lastY: e.clientY, lastT: e.timeStamp, velocity: 0 };
      s.setAttribute('data-dragging', '');
    };
    const onMove = (e: PointerEvent) => {
      if (!drag || e.pointerId !== drag.id) return;
      const dt = e.timeStamp - drag.lastT;
      if (dt > 0) drag.velocity = (e.clientY - drag.lastY) / dt;
      drag.lastY = e.clientY;
      drag.lastT = e.timeStamp;
      s.style.setProperty('--sheet-offset', `${Math.max(0, e.clientY - drag.startY)}px`);
    };
    const onUp = (e: PointerEvent) => {
      if (!drag || e.pointerId !== drag.id) return;
      const d = drag;
      cancel();
      const { onClose: close, detents: det } = latest.current;
      const outcome = dragOutcome({
        distance: e.clientY - d.startY,
        velocity: d.velocity,
        sinceLastMove: e.timeStamp - d.lastT,
        height: s.getBoundingClientRect().height,
        detent: det?.detent,
      });
      if (outcome === 'close') close();
      else if (outcome === 'half' || outcome === 'full') det?.onDetent(outcome);
    };
    const onVisibility = () => cancel();
    h.addEventListener('pointerdown', onDown);
    h.addEventListener('pointermove', onMove);
    h.addEventListener('pointerup', onUp);
    h.addEventListener('pointercancel', cancel);
    win.addEventListener('blur', cancel);
    win.addEventListener('resize', cancel);
    win.document.addEventListener('visibilitychange', onVisibility);
    return () => {
      cancel();
      h.removeEventListener('pointerdown', onDown);
      h.removeEventListener('pointermove', onMove);
      h.removeEventListener('pointerup', onUp);
      h.removeEventListener('pointercancel', cancel);
      win.removeEventListener('blur', cancel);
      win.removeEventListener('resize', cancel);
      win.document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [enabled, handle, sheet]);
}
