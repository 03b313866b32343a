// A page pushed over the whole window on phones: its own bar with a back button that closes it, and a settings body.
import { ChevronLeft } from 'lucide-react';
import { m, useReducedMotion } from 'motion/react';
import { useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Button } from '../ui/controls';
import { push } from '../ui/motion';
import { useFocusTrap } from '../ui/useFocusTrap';

export interface SettingsPushPageProps {
  title: string;
  back: string;
  onClose: () => void;
  children?: ReactNode;
}

/** The frame the push page covers: the app frame when there is one, else the document body. */
function host(): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  return document.querySelector<HTMLElement>('.app.frame') ?? document.body;
}

export function SettingsPushPage({ title, back, onClose, children }: SettingsPushPageProps) {
  const ref = useRef<HTMLDivElement | null>(null);
  const reduced = useReducedMotion() ?? false;
  const preset = push(reduced);
  useFocusTrap(ref, true);
  const target = host();
  if (!target) return null;
  return createPortal(
    <m.div
      ref={ref}
      className="st-push"
      role="dialog"
      aria-modal="true"
      aria-label={title}
      tabIndex={-1}
      initial={preset.initial}
      animate={preset.animate}
      exit={preset.exit}
      transition={preset.transition}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && !e.defaultPrevented && !e.nativeEvent.isComposing) {
          e.preventDefault();
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <header className="page-bar st-push-bar">
        <div className="page-bar-lead">
          <Button variant="ghost" className="bar-back" aria-label={`Back to ${back}`} onClick={onClose}>
            <ChevronLeft size={22} aria-hidden="true" />
            <span className="bar-back-label">{back}</span>
          </Button>
          <span className="bar-title" data-shown="">
            {title}
          </span>
        </div>
      </header>
      <div className="st-push-body page page-reading st-page">{children}</div>
    </m.div>,
    target,
  );
}
