// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { restoreScrollTop } from './scroll';

function scroller(height: { value: number }) {
  const el = document.createElement('div');
  Object.defineProperty(el, 'scrollHeight', { get: () => height.value });
  Object.defineProperty(el, 'clientHeight', { get: () => 500 });
  let top = 0;
  Object.defineProperty(el, 'scrollTop', { get: () => top, set: (v: number) => (top = v) });
  document.body.append(el);
  return el;
}

const observers: { fire: () => void }[] = [];
class FakeResizeObserver {
  constructor(private cb: () => void) {
    observers.push({ fire: () => this.cb() });
  }
  observe() {}
  disconnect() {}
}

afterEach(() => {
  observers.length = 0;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('scroll restoration', () => {
  it('waits until the content is tall enough, then sets the saved top', () => {
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
    const height = { value: 600 };
    const el = scroller(height);
    restoreScrollTop(el, 900);
    expect(el.scrollTop).toBe(0);
    height.value = 1399; // 1399 - 500 + 1 = 900
    observers.forEach((o) => o.fire());
    expect(el.scrollTop).toBe(900);
  });

  it.each<[string, (el: HTMLElement) => void]>([
    ['a wheel turn', (el) => el.dispatchEvent(new Event('wheel'))],
    ['a key', (el) => el.dispatchEvent(new Event('keydown'))],
    ['focus inside', (el) => el.dispatchEvent(new Event('focusin'))],
    ['1.5 s passing', () => vi.advanceTimersByTime(1500)],
  ])('stops watching at %s', (_n, interrupt) => {
    vi.useFakeTimers();
    vi.stubGlobal('ResizeObserver', FakeResizeObserver);
    const height = { value: 600 };
    const el = scroller(height);
    restoreScrollTop(el, 900);
    interrupt(el);
    height.value = 5000;
    observers.forEach((o) => o.fire());
    expect(el.scrollTop).toBe(0);
  });
});
