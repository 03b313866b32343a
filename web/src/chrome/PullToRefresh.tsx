// The plugin lists' refresh control: a button, and on the phone host a pull from the top of the nearest scroller.
import { RefreshCw } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { hostFlags } from '../host/host';
import { Button } from '../shared/ui/controls';
import { pullHint, pullStep, type PullState } from './frameLogic';

export interface PullToRefreshProps {
  refresh: () => void | Promise<unknown>;
  busy?: boolean;
  /** The phone host; tests pass it. */
  phone?: boolean;
}

function nearestScroller(el: HTMLElement | null): HTMLElement | null {
  for (let at = el?.parentElement ?? null; at; at = at.parentElement) {
    const style = getComputedStyle(at);
    if (/(auto|scroll)/.test(style.overflowY)) return at;
  }
  return null;
}

export function PullToRefresh({ refresh, busy = false, phone = hostFlags.phone }: PullToRefreshProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<PullState>({ phase: 'idle' });
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    if (!phone) return;
    const scroller = nearestScroller(ref.current);
    if (!scroller) return;
    let current: PullState = { phase: 'idle' };
    const step = (input: Parameters<typeof pullStep>[1], e?: TouchEvent) => {
      const out = pullStep(current, input);
      if (out.prevent) e?.preventDefault();
      current = out.state;
      setState(out.state);
      if (out.refresh) void refreshRef.current();
    };
    const onStart = (e: TouchEvent) => {
      const t = e.touches[0];
      step({ type: 'start', x: t?.clientX ?? 0, y: t?.clientY ?? 0, touches: e.touches.length, atTop: scroller.scrollTop <= 0 });
    };
    const onMove = (e: TouchEvent) => {
      const t = e.touches[0];
      if (t) step({ type: 'move', x: t.clientX, y: t.clientY, cancelable: e.cancelable }, e);
    };
    const onEnd = () => step({ type: 'end' });
    scroller.addEventListener('touchstart', onStart, { passive: true });
    scroller.addEventListener('touchmove', onMove, { passive: false });
    scroller.addEventListener('touchend', onEnd);
    scroller.addEventListener('touchcancel', onEnd);
    return () => {
      scroller.removeEventListener('touchstart', onStart);
      scroller.removeEventListener('touchmove', onMove);
      scroller.removeEventListener('touchend', onEnd);
      scroller.removeEventListener('touchcancel', onEnd);
    };
  }, [phone]);

  const hint = phone ? pullHint(state, busy) : null;
  return (
    <div ref={ref} className="page-pull" data-phase={state.phase}>
      {hint ? (
        <div className="page-pull-hint" role="status">
          {hint}
        </div>
      ) : null}
      <Button
        variant="ghost"
        className="page-pull-button"
        aria-label={busy ? 'Refreshing plugins' : 'Refresh plugins'}
        aria-busy={busy || undefined}
        disabled={busy}
        onClick={() => void refresh()}
      >
        <RefreshCw size={15} aria-hidden="true" />
        {phone ? null : <span>{busy ? 'Refreshing…' : 'Refresh'}</span>}
      </Button>
    </div>
  );
}
