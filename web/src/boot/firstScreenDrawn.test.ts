// When the app's start waits for the painted first screen: only while a painted screen is not drawn yet, and never for
// longer than the bound (a page that is not shown draws no frames).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_SCREEN_WAIT_MS, firstScreenDrawn } from './firstScreenDrawn';

const never = new Promise<unknown>(() => {});
const winWith = (early?: Window['__TOVRIN_FIRST_STATE__']) =>
  ({ __TOVRIN_FIRST_STATE__: early, setTimeout: (f: () => void, ms: number) => setTimeout(f, ms) }) as unknown as Window;

/** Whether `p` has settled once the pending timers up to `ms` have run. */
async function settledAfter(p: Promise<void>, ms: number): Promise<boolean> {
  let done = false;
  void p.then(() => (done = true));
  await vi.advanceTimersByTimeAsync(ms);
  return done;
}

describe('the app waits for the painted first screen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['no early request (another host, or the browser build)', undefined],
    ['the answer has not come yet, or came and nothing was painted', { base: 'b', token: 't', state: never }],
  ])('starts at once: %s', (_name, early) => {
    expect(firstScreenDrawn(winWith(early))).toBeNull();
  });

  it('starts once the painted screen has been drawn', async () => {
    let drawn!: () => void;
    const painted = new Promise<void>((resolve) => (drawn = resolve));
    const wait = firstScreenDrawn(winWith({ base: 'b', token: 't', state: never, painted }))!;
    expect(await settledAfter(wait, 10)).toBe(false);
    drawn();
    expect(await settledAfter(wait, 0)).toBe(true);
  });

  it('starts after the bound when no frame comes', async () => {
    const wait = firstScreenDrawn(winWith({ base: 'b', token: 't', state: never, painted: never as Promise<void> }))!;
    expect(await settledAfter(wait, FIRST_SCREEN_WAIT_MS - 1)).toBe(false);
    expect(await settledAfter(wait, 1)).toBe(true);
  });
});
