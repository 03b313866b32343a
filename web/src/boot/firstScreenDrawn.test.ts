// When the app's start waits for the painted first screen: only while a painted screen is not drawn yet, or a little
// while the answer may still be painted, and never for longer than the bounds (a page that is not shown draws no
// frames; a slow answer must not hold the app back).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ANSWER_WAIT_MS, DATES_WAIT_MS, FIRST_SCREEN_WAIT_MS, datesSetUp, firstScreenDrawn } from './firstScreenDrawn';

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
    ['nothing will be painted (another page, the compact layout)', { base: 'b', token: 't', state: never }],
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

  /** A painter that has not decided yet: `decide` paints (setting `painted`, drawn when `draw` is called) or not. */
  function pendingPainter() {
    let decide!: (painted: boolean) => void;
    let draw!: () => void;
    const early: NonNullable<Window['__TOVRIN_FIRST_STATE__']> = { base: 'b', token: 't', state: never };
    early.painting = new Promise<boolean>((resolve) => (decide = resolve));
    const paint = (painted: boolean) => {
      if (painted) early.painted = new Promise<void>((resolve) => (draw = resolve));
      decide(painted);
    };
    return { early, paint, draw: () => draw() };
  }

  it('waits for an answer painted soon after the script ran, then for its frame', async () => {
    const painter = pendingPainter();
    const wait = firstScreenDrawn(winWith(painter.early))!;
    expect(await settledAfter(wait, ANSWER_WAIT_MS - 5)).toBe(false);
    painter.paint(true);
    expect(await settledAfter(wait, FIRST_SCREEN_WAIT_MS - 10)).toBe(false);
    painter.draw();
    expect(await settledAfter(wait, 0)).toBe(true);
  });

  it('starts as soon as the painter paints nothing', async () => {
    const painter = pendingPainter();
    const wait = firstScreenDrawn(winWith(painter.early))!;
    painter.paint(false);
    expect(await settledAfter(wait, 0)).toBe(true);
  });

  it('waits no longer than its bound for an answer that has not come', async () => {
    const wait = firstScreenDrawn(winWith(pendingPainter().early))!;
    expect(await settledAfter(wait, ANSWER_WAIT_MS - 1)).toBe(false);
    expect(await settledAfter(wait, 1)).toBe(true);
  });
});

describe("the app's start waits for the worker that sets up the date data", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('until it is done, and no longer than its bound; not at all where there is none', async () => {
    let done!: () => void;
    const dates = new Promise<void>((resolve) => (done = resolve));
    const wait = datesSetUp(winWith({ base: 'b', token: 't', state: never, dates }));
    expect(await settledAfter(wait, 10)).toBe(false);
    done();
    expect(await settledAfter(wait, 0)).toBe(true);

    const slow = datesSetUp(winWith({ base: 'b', token: 't', state: never, dates: never as Promise<void> }));
    expect(await settledAfter(slow, DATES_WAIT_MS - 1)).toBe(false);
    expect(await settledAfter(slow, 1)).toBe(true);

    expect(await settledAfter(datesSetUp(winWith({ base: 'b', token: 't', state: never })), 0)).toBe(true);
  });
});
