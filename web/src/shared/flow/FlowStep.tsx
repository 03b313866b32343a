// One step of a flow: head with the mark, progress dots and close button, the step sliding in the direction of
// travel, and the foot with its actions.
import { Check, X } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { motion as tokens } from '../design/tokens';
import { cx } from '../ui/classes';
import { Button, IconButton } from '../ui/controls';
import { useFlow } from './Flow';
import { dotStates, slideDirection, type Direction, type FlowDot, type FlowGuard } from './flowLogic';
import { FlowCheck } from './pieces';

const s = (ms: number) => ms / 1000;
const ease = tokens.easeOut as unknown as [number, number, number, number];
const SLIDE = 24;

export interface FlowStepProps {
  id: string;
  dots?: readonly FlowDot[];
  /** The dot this step stands at; its id by default. */
  at?: string;
  title: ReactNode;
  body?: ReactNode;
  children?: ReactNode;
  primary?: ReactNode;
  secondary?: ReactNode;
  extra?: ReactNode;
  guard?: FlowGuard | null;
  busy?: boolean;
  onLeave?: () => void;
  who?: { email: string; onNotYou?: () => void };
  success?: boolean;
  center?: boolean;
  wide?: boolean;
  art?: ReactNode;
  display?: boolean;
}

/** The flow's mark. */
export function FlowMark() {
  return (
    <svg className="flow-mark" width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M7.5 12.5c2.5-4 6.5-4 9 0" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

export function FlowDots({ dots, at }: { dots: readonly FlowDot[]; at: string }) {
  const states = dotStates(dots, at);
  return (
    <ol className="flow-dots" aria-label="Steps">
      {dots.map((d, i) => (
        <li key={d.id} className={`flow-dot-${states[i]}`} aria-current={states[i] === 'now' ? 'step' : undefined}>
          {states[i] === 'done' ? <Check size={8} strokeWidth={3} aria-hidden="true" /> : null}
          <span className="flow-dot-label">{states[i] === 'done' ? `${d.label}, done` : d.label}</span>
        </li>
      ))}
    </ol>
  );
}

const FIELDS = 'input, textarea, select, [contenteditable="true"]';

export function FlowStep(props: FlowStepProps) {
  const flow = useFlow();
  if (!flow) throw new Error('FlowStep belongs in a Flow');
  const { id, dots = [], at = id, title, body, children, primary, secondary, extra, guard, busy, onLeave, who } = props;
  const { success, center, wide, art, display } = props;
  const reduced = useReducedMotion() ?? false;

  // Registered after every render, so the flow always asks the step on screen.
  useLayoutEffect(() => {
    flow.register({ guard, busy, onLeave });
  });

  // The step on screen, the direction it came from and how many changes there have been, kept from render to render.
  const [track, setTrack] = useState<{ id: string; at: string; direction: Direction; changes: number }>({
    id,
    at,
    direction: 1,
    changes: 0,
  });
  if (track.id !== id) {
    setTrack({ id, at, direction: slideDirection(dots, track.at, at), changes: track.changes + 1 });
  }
  const direction = track.id !== id ? slideDirection(dots, track.at, at) : track.direction;

  const bodyRef = useRef<HTMLDivElement>(null);
  const stepRef = useRef<HTMLElement | null>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const [height, setHeight] = useState<number | 'auto'>('auto');

  useLayoutEffect(() => {
    const el = stepRef.current;
    if (!el) return;
    const measure = () => setHeight(el.offsetHeight);
    measure();
    if (typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [id]);

  // On a step change (not on first show): back to the top, and focus on the new title unless a field of the new
  // step already has it.
  useEffect(() => {
    if (track.changes === 0) return;
    bodyRef.current?.scrollTo?.({ top: 0 });
    const active = document.activeElement;
    const inField = !!active && !!stepRef.current?.contains(active) && active.matches(FIELDS);
    if (!inField) titleRef.current?.focus({ preventScroll: true });
  }, [track.changes]);

  const distance = reduced ? 0 : SLIDE;
  const enter = { duration: s(reduced ? tokens.duration.quick : tokens.duration.standard), ease };
  const leave = { duration: s(tokens.duration.quick), ease };
  const variants = {
    enter: (d: Direction) => ({ x: d * distance, opacity: 0 }),
    shown: { x: 0, opacity: 1, transition: enter },
    // The leaving step is lifted out of the flow so the new one takes its place at once. It is positioned through
    // the element's style object: motion's own "pop" layout would inject a style element the page's policy blocks.
    gone: (d: Direction) => ({ x: -d * distance, opacity: 0, position: 'absolute' as const, top: 0, left: 0, right: 0, transition: leave }),
  };

  return (
    <>
      <header className="flow-head">
        {art != null ? <span className="flow-filler" /> : <FlowMark />}
        {dots.length > 1 ? <FlowDots dots={dots} at={at} /> : null}
        {flow.closable ? (
          <IconButton label="Close" variant="ghost" className="flow-close" disabled={busy} onClick={flow.close}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        ) : null}
      </header>
      {who ? (
        <p className="flow-who">
          <span>{who.email}</span>
          {who.onNotYou ? (
            <Button variant="link" disabled={busy} onClick={who.onNotYou}>
              Not you?
            </Button>
          ) : null}
        </p>
      ) : null}
      <m.div
        ref={bodyRef}
        className="flow-body"
        animate={{ height }}
        transition={reduced ? { duration: 0 } : { duration: s(tokens.duration.standard), ease }}
      >
        <AnimatePresence initial={false} custom={direction}>
          <m.section
            key={id}
            ref={(el: HTMLElement | null) => {
              // The leaving step lets go of its ref after the new one took it.
              if (el) stepRef.current = el;
            }}
            className={cx('flow-step', center && 'flow-centered', wide && 'flow-step-wide')}
            custom={direction}
            variants={variants}
            initial="enter"
            animate="shown"
            exit="gone"
          >
            {success ? <FlowCheck /> : null}
            {art}
            <h2 ref={titleRef} className={cx('flow-title', display && 'flow-display')} tabIndex={-1}>
              {title}
            </h2>
            {body != null ? <p className="flow-line">{body}</p> : null}
            {children != null ? <div className="flow-content">{children}</div> : null}
          </m.section>
        </AnimatePresence>
      </m.div>
      {primary != null || secondary != null || extra != null ? (
        <footer className="flow-foot" key={id}>
          {secondary != null ? <div className="flow-secondary">{secondary}</div> : null}
          {primary != null ? <div className="flow-primary">{primary}</div> : null}
          {extra != null ? <div className="flow-extra">{extra}</div> : null}
        </footer>
      ) : null}
    </>
  );
}
