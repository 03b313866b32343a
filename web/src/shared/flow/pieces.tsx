// The small pieces flow steps are made of: a drawn check mark, live status, errors, learn-more, choices and rows.
import { Check, ChevronDown, ChevronRight } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { motion as tokens } from '../design/tokens';
import { Spinner } from '../feedback/Spinner';
import { cx } from '../ui/classes';
import { AUTO_ADVANCE_DELAY } from './flowLogic';

const ease = tokens.easeOut as unknown as [number, number, number, number];

/** A circle and a check mark drawn one after the other; complete at once with reduced motion. */
export function FlowCheck() {
  const reduced = useReducedMotion() ?? false;
  const draw = (delay: number) =>
    reduced
      ? { initial: { pathLength: 1 }, animate: { pathLength: 1 }, transition: { duration: 0 } }
      : { initial: { pathLength: 0 }, animate: { pathLength: 1 }, transition: { duration: 0.36, ease, delay } };
  return (
    <svg className="flow-check" width="48" height="48" viewBox="0 0 48 48" aria-hidden="true">
      <m.circle cx="24" cy="24" r="21" fill="none" stroke="currentColor" strokeWidth="2.5" {...draw(0)} />
      <m.path
        d="M15 24.5l6 6 12-13"
        fill="none"
        stroke="currentColor"
        strokeWidth="2.5"
        strokeLinecap="round"
        strokeLinejoin="round"
        {...draw(0.22)}
      />
    </svg>
  );
}

/** Once the flag is set, runs the latest action after the delay; cancelled when the flag clears or on unmount. */
export function useAutoAdvance(flag: boolean, action: () => void, delay = AUTO_ADVANCE_DELAY): void {
  const latest = useRef(action);
  latest.current = action;
  useEffect(() => {
    if (!flag) return;
    const timer = setTimeout(() => latest.current(), delay);
    return () => clearTimeout(timer);
  }, [flag, delay]);
}

export type LiveTone = 'wait' | 'done' | (string & {});

/** A polite status line: a spinner while waiting, a check when done, a dot otherwise. */
export function LiveStatus({ tone = 'wait', children }: { tone?: LiveTone; children?: ReactNode }) {
  return (
    <p className={cx('flow-live', tone)} role="status" aria-live="polite">
      {tone === 'wait' ? <Spinner /> : tone === 'done' ? <Check size={14} aria-hidden="true" /> : <span className="flow-live-dot" aria-hidden="true" />}
      <span>{children}</span>
    </p>
  );
}

export function FlowError({ action, children }: { action?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flow-error" role="alert">
      <span>{children}</span>
      {action}
    </div>
  );
}

/** A link-style toggle with a turning chevron and a collapsible body. */
export function LearnMoreLink({ label = 'Learn more', children }: { label?: ReactNode; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const reduced = useReducedMotion() ?? false;
  const transition = reduced ? { duration: 0 } : { duration: tokens.duration.quick / 1000, ease };
  return (
    <div className="flow-learn">
      <button type="button" className="flow-learn-toggle" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <span>{label}</span>
        <ChevronDown className={cx('flow-turn', open && 'on')} size={14} aria-hidden="true" />
      </button>
      <AnimatePresence initial={false}>
        {open ? (
          <m.div
            key="body"
            id={id}
            className="learn-body"
            initial={{ height: 0, opacity: 0 }}
            animate={{ height: 'auto', opacity: 1 }}
            exit={{ height: 0, opacity: 0 }}
            transition={transition}
          >
            {children}
          </m.div>
        ) : null}
      </AnimatePresence>
    </div>
  );
}

export interface FlowChoice {
  value: string;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}

export interface FlowChoicesProps {
  name: string;
  label: string;
  value: string | null;
  options: readonly FlowChoice[];
  onChange: (value: string) => void;
  disabled?: boolean;
}

/** One choice among several, as radio inputs dressed as rows. */
export function FlowChoices({ name, label, value, options, onChange, disabled }: FlowChoicesProps) {
  return (
    <fieldset className="flow-group flow-choices" disabled={disabled}>
      <legend className="flow-hidden">{label}</legend>
      {options.map((o) => {
        const on = o.value === value;
        return (
          <label key={o.value} className={cx('flow-choice', on && 'on', o.disabled && 'off')}>
            <input
              className="flow-hidden"
              type="radio"
              name={name}
              value={o.value}
              checked={on}
              disabled={o.disabled}
              onChange={() => onChange(o.value)}
            />
            <span className="flow-choice-text">
              <span className="flow-choice-label">{o.label}</span>
              {o.hint != null ? <span className="flow-choice-hint">{o.hint}</span> : null}
            </span>
            <Check className="flow-choice-check" size={16} aria-hidden="true" />
          </label>
        );
      })}
    </fieldset>
  );
}

export function FlowGroup({ className, children }: { className?: string; children?: ReactNode }) {
  return <div className={cx('flow-group', className)}>{children}</div>;
}

export interface FlowRowProps {
  label: ReactNode;
  value?: ReactNode;
  icon?: ReactNode;
  onClick?: () => void;
  children?: ReactNode;
}

export function FlowRow({ label, value, icon, onClick, children }: FlowRowProps) {
  const content = (
    <>
      {icon != null ? <span className="flow-row-icon">{icon}</span> : null}
      <span className="flow-row-label">{label}</span>
      {value != null ? <span className="flow-row-value">{value}</span> : null}
      {children}
    </>
  );
  if (onClick) {
    return (
      <button type="button" className="flow-row" onClick={onClick}>
        {content}
        <ChevronRight className="flow-row-chevron" size={16} aria-hidden="true" />
      </button>
    );
  }
  return <div className="flow-row">{content}</div>;
}
