// Texts that stay folded until asked for: a learn-more row and a disclosure group.
import { ChevronRight } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { useId, useState, type ReactNode } from 'react';
import { cx } from '../ui/classes';
import { collapseSpring } from '../ui/motion';
import { SettingsGroup } from './rows';

function Toggle({ label, open, onToggle, controls }: { label: ReactNode; open: boolean; onToggle: () => void; controls: string }) {
  return (
    <button
      type="button"
      className="st-row st-learn"
      aria-expanded={open}
      aria-controls={controls}
      data-ui-row=""
      onClick={onToggle}
    >
      <span className="st-text">
        <span className="st-lab">{label}</span>
      </span>
      <span className="st-right">
        <ChevronRight className={cx('st-chevron st-turn', open && 'on')} size={16} aria-hidden="true" />
      </span>
    </button>
  );
}

/** A row with a chevron that opens a collapsible text. */
export function LearnMore({ label, children }: { label: ReactNode; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const reduced = useReducedMotion() ?? false;
  const preset = collapseSpring(reduced);
  return (
    <>
      <Toggle label={label} open={open} onToggle={() => setOpen(!open)} controls={id} />
      <AnimatePresence initial={false}>
        {open ? (
          <m.div
            key="body"
            id={id}
            className="st-learn-body"
            initial={preset.initial}
            animate={preset.animate}
            exit={preset.exit}
            transition={preset.transition}
          >
            {children}
          </m.div>
        ) : null}
      </AnimatePresence>
    </>
  );
}

/** A group holding one disclosure row; while open, the content follows the group. */
export function Disclosure({ label, children }: { label: ReactNode; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <>
      <SettingsGroup>
        <Toggle label={label} open={open} onToggle={() => setOpen(!open)} controls={id} />
      </SettingsGroup>
      {open ? (
        <div className="st-disclosed" id={id}>
          {children}
        </div>
      ) : null}
    </>
  );
}
