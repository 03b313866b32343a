// A button that runs an async action, ignores clicks while it runs and shows a pending label.
import { forwardRef, useEffect, useRef, useState, type ReactNode } from 'react';
import { Button, type ButtonProps } from '../ui/controls';
import { Spinner } from './Spinner';

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message || String(error);
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  return String(error);
}

export interface AsyncButtonProps extends Omit<ButtonProps, 'onClick' | 'action' | 'onError'> {
  action: () => Promise<unknown> | unknown;
  pendingLabel?: ReactNode;
  onError?: (message: string) => void;
}

export const AsyncButton = forwardRef<HTMLButtonElement, AsyncButtonProps>(function AsyncButton(
  { action, pendingLabel = 'Working…', onError, disabled, children, ...rest },
  ref,
) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await action();
    } catch (e) {
      onError?.(failureText(e));
    } finally {
      running.current = false;
      if (alive.current) setBusy(false);
    }
  };

  return (
    <Button ref={ref} {...rest} disabled={disabled || busy} aria-busy={busy || undefined} onClick={() => void run()}>
      {busy ? (
        <>
          <Spinner />
          {pendingLabel}
        </>
      ) : (
        children
      )}
    </Button>
  );
});
