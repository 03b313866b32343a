// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '../shared/ui/testRender';
import { useSwipe } from './SpaceSetupFlow';

function touch(type: 'touchstart' | 'touchend', x: number, y: number) {
  const point = { clientX: x, clientY: y };
  const e = Object.assign(new Event(type), type === 'touchstart' ? { touches: [point], changedTouches: [point] } : { touches: [], changedTouches: [point] });
  act(() => {
    window.dispatchEvent(e);
  });
}

let bump: () => void = () => {};
const steps: number[] = [];

function Swiped({ label }: { label: string }) {
  const [n, setN] = useState(0);
  bump = () => setN((v) => v + 1);
  useSwipe((step) => steps.push(step));
  return (
    <p>
      {label} {n}
    </p>
  );
}

afterEach(() => {
  cleanup();
  steps.length = 0;
});

describe('the tour swipe', () => {
  it('takes a swipe whose finger moved while the page redrew', () => {
    const r = render(<Swiped label="a" />);
    touch('touchstart', 300, 400);
    act(() => bump());
    r.rerender(<Swiped label="b" />);
    touch('touchend', 200, 404);
    touch('touchstart', 100, 400);
    act(() => bump());
    touch('touchend', 180, 400);
    // Too short: no step, and the next touch starts afresh.
    touch('touchstart', 100, 400);
    touch('touchend', 130, 400);
    touch('touchend', 300, 400);
    expect(steps).toEqual([1, -1]);
  });
});
