// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { FIRST_FRAME_WAIT_MS, useAfterFirstFrame } from './afterFirstFrame';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Chrome() {
  return <p>{useAfterFirstFrame() ? 'sidebar' : 'empty'}</p>;
}

describe('what waits for the first frame', () => {
  let frames: FrameRequestCallback[];
  let root: Root;
  let container: HTMLElement;
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    container = document.createElement('div');
    root = createRoot(container);
    act(() => root.render(<Chrome />));
  });
  afterEach(() => {
    act(() => root.unmount());
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('is drawn in the task after the first frame, not in the first render', () => {
    expect(container.textContent).toBe('empty');
    act(() => frames.splice(0).forEach((cb) => cb(0)));
    expect(container.textContent).toBe('empty');
    act(() => vi.advanceTimersByTime(0));
    expect(container.textContent).toBe('sidebar');
  });

  it('is drawn all the same in a page that paints no frames', () => {
    act(() => vi.advanceTimersByTime(FIRST_FRAME_WAIT_MS - 1));
    expect(container.textContent).toBe('empty');
    act(() => vi.advanceTimersByTime(1));
    expect(container.textContent).toBe('sidebar');
  });
});
