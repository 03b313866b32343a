// Dialogs and sheets: a scrim with a focus-trapped surface, Escape and outside-click handling.
import { X } from 'lucide-react';
import { AnimatePresence, m, useIsPresent, useReducedMotion } from 'motion/react';
import { useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { IconButton } from './controls';
import { cx } from './classes';
import { List } from './lists';
import { presence, type PresenceKind } from './motion';
import { useFocusTrap } from './useFocusTrap';
import { useSheetDrag } from './useSheetDrag';

export interface ModalProps {
  label: string;
  onClose?: () => void;
  dismissOutside?: boolean;
  kind?: PresenceKind;
  className?: string;
  backdropClassName?: string;
  panelRef?: RefObject<HTMLDivElement | null>;
  onKeyDown?: (e: React.KeyboardEvent<HTMLDivElement>) => void;
  portal?: boolean;
  children?: ReactNode;
}

/** Whether a scrim press (down and up) counts as a click on the scrim. */
export function isScrimClick(
  down: { x: number; y: number; onScrim: boolean; button: number } | null,
  up: { x: number; y: number; onScrim: boolean },
): boolean {
  if (!down || !down.onScrim || !up.onScrim || down.button !== 0) return false;
  return Math.hypot(up.x - down.x, up.y - down.y) < 10;
}

const swallow = (e: React.DragEvent) => {
  e.preventDefault();
  e.stopPropagation();
};

export function Modal({
  label,
  onClose,
  dismissOutside = false,
  kind = 'dialog',
  className = 'modal',
  backdropClassName = 'modal-backdrop',
  panelRef,
  onKeyDown,
  portal = true,
  children,
}: ModalProps) {
  const ownRef = useRef<HTMLDivElement | null>(null);
  const ref = panelRef ?? ownRef;
  const reduced = useReducedMotion() ?? false;
  const present = useIsPresent();
  const down = useRef<{ x: number; y: number; onScrim: boolean; button: number } | null>(null);
  // A surface that is leaving hands the focus back at once; one that comes back before it has left (opened again
  // during its exit) takes the focus again.
  useFocusTrap(ref, present);
  const scrim = presence('scrim', reduced);
  const surface = presence(kind, reduced);

  const keyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    onKeyDown?.(e);
    if (e.key === 'Escape' && !e.defaultPrevented && !e.nativeEvent.isComposing && onClose) {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  const node = (
    <m.div
      className={backdropClassName}
      initial={scrim.initial}
      animate={scrim.animate}
      exit={scrim.exit}
      inert={!present || undefined}
      data-exiting={present ? undefined : ''}
      transition={scrim.transition}
      onPointerDown={(e) => {
        down.current = { x: e.clientX, y: e.clientY, onScrim: e.target === e.currentTarget, button: e.button };
      }}
      onPointerUp={(e) => {
        const click = isScrimClick(down.current, { x: e.clientX, y: e.clientY, onScrim: e.target === e.currentTarget });
        down.current = null;
        if (click && dismissOutside && onClose) onClose();
      }}
    >
      <m.div
        ref={ref}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        initial={surface.initial}
        animate={surface.animate}
        exit={surface.exit}
        transition={surface.transition}
        onKeyDown={keyDown}
        onPaste={(e) => e.stopPropagation()}
        onDragOver={swallow}
        onDrop={swallow}
      >
        {children}
      </m.div>
    </m.div>
  );
  return portal && typeof document !== 'undefined' ? createPortal(node, document.body) : node;
}

/** Wraps a modal so that it animates out; the scrim is inert and marked exiting while it leaves. */
export function ModalPresence({ open, children }: { open: boolean; children: ReactNode }) {
  return <AnimatePresence>{open ? children : null}</AnimatePresence>;
}

export interface DialogProps {
  title: ReactNode;
  /** Accessible name when the title is not plain text. */
  label?: string;
  icon?: ReactNode;
  onClose?: () => void;
  wide?: boolean;
  className?: string;
  dismissOutside?: boolean;
  children?: ReactNode;
}

export function Dialog({ title, label, icon, onClose, wide, className, dismissOutside, children }: DialogProps) {
  return (
    <Modal
      label={label ?? (typeof title === 'string' ? title : 'Dialog')}
      onClose={onClose}
      dismissOutside={dismissOutside}
      className={cx('modal', wide && 'wide', className)}
    >
      <div className="modal-head">
        <h3>
          {icon}
          {title}
        </h3>
        {onClose ? (
          <IconButton label="Close" variant="ghost" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        ) : null}
      </div>
      {children}
    </Modal>
  );
}

export interface SheetProps {
  title: string;
  onClose: () => void;
  className?: string;
  children?: ReactNode;
}

/** A bottom sheet that closes on an outside click or a downward drag of its handle. */
export function Sheet({ title, onClose, className, children }: SheetProps) {
  const panel = useRef<HTMLDivElement | null>(null);
  const handle = useRef<HTMLDivElement | null>(null);
  useSheetDrag({ sheet: panel, handle, onClose, enabled: true });
  return (
    <Modal
      label={title}
      onClose={onClose}
      dismissOutside
      kind="sheet"
      panelRef={panel}
      backdropClassName="ui-sheet-backdrop"
      className={cx('ui-sheet ui-draggable-sheet', className)}
    >
      <div className="ui-sheet-handle" ref={handle}>
        <span className="ui-sheet-grab" aria-hidden="true" />
        <div className="ui-sheet-head">
          <h2 className="ui-sheet-title">{title}</h2>
          <IconButton label={`Close ${title.toLowerCase()}`} variant="ghost" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        </div>
      </div>
      <List className="ui-sheet-body">{children}</List>
    </Modal>
  );
}
