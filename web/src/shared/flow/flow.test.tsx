// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { $, $$, cleanup, click, key, render } from '../ui/testRender';
import { Flow } from './Flow';
import { closeDecision, dotStates, slideDirection } from './flowLogic';
import { FlowStep } from './FlowStep';
import { useAutoAdvance } from './pieces';

afterEach(() => cleanup());

const DOTS = [
  { id: 'one', label: 'Name' },
  { id: 'two', label: 'Code' },
  { id: 'three', label: 'Done' },
];

describe('flow rules', () => {
  it.each([
    ['first show', null, 'one', 1],
    ['forward', 'one', 'two', 1],
    ['from the third dot back to the second', 'three', 'two', -1],
    ['to a step without a dot', 'two', 'elsewhere', 1],
  ] as const)('slides %s', (_name, from, to, want) => {
    expect(slideDirection(DOTS, from, to)).toBe(want);
  });

  it('marks the dots before the current one done', () => {
    expect(dotStates(DOTS, 'two')).toEqual(['done', 'now', 'next']);
  });

  it.each([
    ['no close at all', false, null, 'ignore'],
    ['a busy step', true, { busy: true, guard: { title: 'Leave?' } }, 'ignore'],
    ['a guarded step', true, { guard: { title: 'Leave?' } }, 'ask'],
    ['a plain step', true, {}, 'leave'],
  ] as const)('a close request with %s', (_name, closable, step, want) => {
    expect(closeDecision(closable, step)).toBe(want);
  });
});

function Steps({ onClose, busy = false, guard }: { onClose?: () => void; busy?: boolean; guard?: { title: string; line?: string; leave?: string } }) {
  const [at, setAt] = useState('one');
  const onLeave = vi.fn();
  return (
    <Flow label="Set up" onClose={onClose}>
      <FlowStep
        id={at}
        dots={DOTS}
        title={`Step ${at}`}
        busy={busy}
        guard={guard}
        onLeave={onLeave}
        primary={
          <button type="button" onClick={() => setAt(at === 'one' ? 'two' : at === 'two' ? 'three' : 'two')}>
            Next
          </button>
        }
      >
        {at === 'two' ? <input aria-label="Code" autoFocus /> : null}
      </FlowStep>
    </Flow>
  );
}

describe('Flow', () => {
  it('ignores Escape while the step is busy', () => {
    const onClose = vi.fn();
    render(<Steps onClose={onClose} busy />);
    key($('.flow'), 'Escape');
    expect(onClose).not.toHaveBeenCalled();
    expect(($('.flow-close') as HTMLButtonElement).disabled).toBe(true);
  });

  it('asks before leaving a guarded step; Escape in the question stays', () => {
    const onClose = vi.fn();
    render(<Steps onClose={onClose} guard={{ title: 'Stop setting up?', leave: 'Stop' }} />);
    key($('.flow'), 'Escape');
    const guard = $('.flow-guard');
    expect(guard.textContent).toContain('Stop setting up?');
    expect($$('button', guard).map((b) => b.textContent)).toEqual(['Stay', 'Stop']);
    key(guard, 'Escape');
    expect($$('.flow-guard')).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    click($('.flow-close'));
    click($$('.flow-guard button')[1]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows no close button and ignores Escape without onClose', () => {
    render(<Steps />);
    expect($$('.flow-close')).toEqual([]);
    key($('.flow'), 'Escape');
    expect($('.flow')).toBeTruthy();
  });

  it('moves focus to the new title on a step change, unless a field of the new step has it', async () => {
    render(<Steps onClose={() => {}} />);
    expect($('.flow-dots').getAttribute('aria-label')).toBe('Steps');
    click($('.flow-primary button'));
    await act(async () => {});
    // Step two focuses its own field.
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Code');
    click($('.flow-primary button'));
    await act(async () => {});
    const titles = $$('.flow-title');
    expect(document.activeElement).toBe(titles[titles.length - 1]);
    expect(document.activeElement?.textContent).toBe('Step three');
    expect($$('.flow-dots li').map((li) => li.className)).toEqual(['flow-dot-done', 'flow-dot-done', 'flow-dot-now']);
    expect($('.flow-dot-done').textContent).toBe('Name, done');
  });

  it('refuses a step outside a flow', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<FlowStep id="one" title="Lost" />)).toThrow('FlowStep belongs in a Flow');
  });
});

describe('useAutoAdvance', () => {
  it('runs the latest action after the delay, and not once the flag clears', () => {
    vi.useFakeTimers();
    try {
      const first = vi.fn();
      const latest = vi.fn();
      function Probe({ flag, action }: { flag: boolean; action: () => void }) {
        useAutoAdvance(flag, action);
        return null;
      }
      const r = render(<Probe flag action={first} />);
      r.rerender(<Probe flag action={latest} />);
      act(() => vi.advanceTimersByTime(899));
      expect(latest).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(latest).toHaveBeenCalledTimes(1);
      expect(first).not.toHaveBeenCalled();
      r.rerender(<Probe flag={false} action={latest} />);
      r.rerender(<Probe flag action={latest} />);
      r.rerender(<Probe flag={false} action={latest} />);
      act(() => vi.advanceTimersByTime(2000));
      expect(latest).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
