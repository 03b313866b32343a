// Page transitions: each new page enters by the move that navigation chose.
import { m, useReducedMotion } from 'motion/react';
import { useRef, type ReactNode } from 'react';
import type { Motion } from '../router/navigation';
import type { Layout } from '../lib/layout';
import { pageEntrance } from './frameLogic';

function fieldFocusedIn(el: HTMLElement | null): boolean {
  const active = el?.ownerDocument.activeElement;
  return !!active && !!el?.contains(active) && active.matches('input, textarea, select, [contenteditable="true"]');
}

function keyboardOpen(): boolean {
  return typeof document !== 'undefined' && document.documentElement.dataset.keyboard === 'open';
}

export interface PageMotionProps {
  /** The content's identity; a change starts the new page's entrance. */
  identity: string;
  motion: Motion;
  layout: Layout;
  children?: ReactNode;
}

export function PageMotion({ identity, motion, layout, children }: PageMotionProps) {
  const reduced = useReducedMotion() ?? false;
  const ref = useRef<HTMLDivElement>(null);
  const last = useRef<string | null>(null);
  const decided = useRef<{ identity: string; animate: boolean } | null>(null);
  if (decided.current?.identity !== identity) {
    const first = last.current === null;
    const animate =
      !first &&
      last.current !== identity &&
      !fieldFocusedIn(ref.current) &&
      !(layout === 'compact' && motion === 'tab') &&
      !keyboardOpen();
    decided.current = { identity, animate };
    last.current = identity;
  }
  const entrance = pageEntrance({ motion, layout, reduced, animate: decided.current.animate });
  return (
    <m.div
      key={identity}
      ref={ref}
      className="page-motion"
      data-motion={decided.current.animate ? motion : 'none'}
      initial={entrance.initial}
      animate={entrance.animate}
      transition={entrance.transition}
    >
      {children}
    </m.div>
  );
}
