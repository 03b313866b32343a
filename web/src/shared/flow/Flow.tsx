// The window of a multi-step flow: sized to the layout, refusing to close while a step is busy, asking first when
// the step has a guard.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { cx } from '../ui/classes';
import { Button } from '../ui/controls';
import { useLayout, type Layout } from '../../lib/layout';
import { Modal, ModalPresence } from '../ui/Modal';
import { closeDecision, type FlowGuard, type StepRegistration } from './flowLogic';

export interface FlowContextValue {
  /** Asks to close the flow. */
  close: () => void;
  closable: boolean;
  size: Layout;
  /** Registers the current step's guard, busy flag and leave action. */
  register: (step: StepRegistration) => void;
}

const FlowContext = createContext<FlowContextValue | null>(null);

export function useFlow(): FlowContextValue | null {
  return useContext(FlowContext);
}

export interface FlowProps {
  label: string;
  onClose?: () => void;
  className?: string;
  children?: ReactNode;
}

export function Flow({ label, onClose, className, children }: FlowProps) {
  const size = useLayout();
  const step = useRef<StepRegistration | null>(null);
  const [asking, setAsking] = useState<FlowGuard | null>(null);
  const closable = !!onClose;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const leave = useCallback(() => {
    setAsking(null);
    step.current?.onLeave?.();
    onCloseRef.current?.();
  }, []);

  const close = useCallback(() => {
    const decision = closeDecision(!!onCloseRef.current, step.current);
    if (decision === 'ask') setAsking(step.current!.guard!);
    else if (decision === 'leave') leave();
  }, [leave]);

  const register = useCallback((next: StepRegistration) => {
    step.current = next;
  }, []);

  const value = useMemo<FlowContextValue>(() => ({ close, closable, size, register }), [close, closable, size, register]);

  return (
    <FlowContext.Provider value={value}>
      <Modal
        label={label}
        onClose={closable ? close : undefined}
        className={cx('flow', `flow-${size}`, className)}
        backdropClassName={cx('flow-backdrop', `flow-backdrop-${size}`)}
      >
        {children}
      </Modal>
      <ModalPresence open={asking !== null}>
        {asking ? <GuardDialog guard={asking} onStay={() => setAsking(null)} onLeave={leave} /> : null}
      </ModalPresence>
    </FlowContext.Provider>
  );
}

function GuardDialog({ guard, onStay, onLeave }: { guard: FlowGuard; onStay: () => void; onLeave: () => void }) {
  return (
    <Modal label={guard.title} onClose={onStay} className="modal flow-guard">
      <h3 className="flow-guard-title">{guard.title}</h3>
      {guard.line ? <p className="flow-line">{guard.line}</p> : null}
      <div className="flow-guard-foot">
        <Button variant="ghost" onClick={onStay}>
          Stay
        </Button>
        <Button variant="primary" className="flow-danger" onClick={onLeave}>
          {guard.leave ?? 'Leave'}
        </Button>
      </div>
    </Modal>
  );
}
