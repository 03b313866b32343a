// The frame's details pane: a side panel in the wide layout, a modal panel in the medium layout and a draggable
// sheet with half and full detents in the compact layout.
import { X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { motion as tokens } from '../design/tokens';
import { IconButton } from './controls';
import { cx } from './classes';
import type { Layout } from '../../lib/layout';
import type { Detent } from './sheetDrag';
import { useFocusTrap } from './useFocusTrap';
import { useSheetDrag } from './useSheetDrag';

/** How long content stays mounted after closing: the longer closing transition plus a margin. */
export const detailUnmountDelay = Math.max(tokens.duration.standard, tokens.duration.sheet) + 60;

export interface DetailPaneProps {
  open: boolean;
  layout: Layout;
  title: ReactNode;
  label: string;
  onClose: () => void;
  tabs?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/** Keeps `open` content mounted until `delay` ms after it closes. */
export function useLingering(open: boolean, delay: number): boolean {
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    const id = setTimeout(() => setMounted(false), delay);
    return () => clearTimeout(id);
  }, [open, delay]);
  return open || mounted;
}

export function DetailPane({ open, layout, title, label, onClose, tabs, className, children }: DetailPaneProps) {
  const pane = useRef<HTMLElement | null>(null);
  const head = useRef<HTMLElement | null>(null);
  const [detent, setDetent] = useState<Detent>('half');
  const compact = layout === 'compact';
  const modal = layout !== 'wide';
  const mounted = useLingering(open, detailUnmountDelay);

  useEffect(() => {
    if (open) setDetent('half');
  }, [open]);

  useFocusTrap(pane, open && modal);
  useSheetDrag({
    sheet: pane,
    handle: head,
    onClose,
    enabled: open && compact,
    detents: { detent, onDetent: setDetent },
  });

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape' && !e.defaultPrevented && !e.nativeEvent.isComposing) {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  const dialogProps = modal ? { role: 'dialog', 'aria-modal': open ? true : undefined } : { role: 'complementary' };

  return (
    <>
      {modal ? (
        <div className="detail-scrim" data-open={open ? 'true' : 'false'} onClick={open ? onClose : undefined} aria-hidden="true" />
      ) : null}
      <aside
        ref={pane}
        className={cx('frame-detail ui-draggable-sheet', className)}
        aria-label={label}
        data-open={open ? 'true' : 'false'}
        data-layout={layout}
        data-detent={compact ? detent : undefined}
        inert={!open || undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        {...dialogProps}
      >
        <header className="detail-head" ref={head}>
          {compact ? <span className="ui-sheet-grab" aria-hidden="true" /> : null}
          <h2 className="detail-title">{title}</h2>
          {tabs}
          <IconButton label="Close details" variant="ghost" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        </header>
        <div className="detail-body inspector-body ui-sheet-body">{mounted ? children : null}</div>
      </aside>
    </>
  );
}
