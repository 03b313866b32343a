import { describe, expect, it } from 'vitest';
import { cycleIndex, listKeyIndex } from './focus';
import { deviceWord, isApple, layoutFor, shortcutText, timeLeft } from '../../lib/layout';
import { collapse, collapseSpring, presence, push, quickFade } from './motion';
import { menuPosition, placePopup } from './placement';
import { platformIconKind } from './PlatformIcon';
import { dragOutcome, dragThreshold } from './sheetDrag';
import { skeletonWidths } from './skeleton';

const viewport = { left: 0, top: 0, width: 800, height: 600 };

describe('popup placement', () => {
  const anchor = { left: 100, top: 560, width: 80, height: 28 };

  it('opens above its button near the bottom of the window, with a 6 px gap', () => {
    const wanted = menuPosition(anchor, 200, 'start');
    const p = placePopup(wanted, { width: 200, height: 150 }, viewport, anchor);
    expect(p.top).toBe(560 - 150 - 6);
    expect(p.left).toBe(100);
  });

  it('stays 8 px inside the right edge', () => {
    const right = { left: 760, top: 40, width: 30, height: 28 };
    const p = placePopup(menuPosition(right, 200, 'start'), { width: 200, height: 100 }, viewport, right);
    expect(p.left).toBe(800 - 8 - 200);
    expect(p.top).toBe(40 + 28 + 6);
  });

  it('moves up inside the window when there is no room above the anchor either', () => {
    const low = { left: 10, top: 100, width: 30, height: 28 };
    const p = placePopup({ left: 10, top: 480 }, { width: 100, height: 200 }, viewport, low);
    expect(p.top).toBe(600 - 8 - 200);
  });

  it('limits its size to the viewport less 16 px and never leaves the top-left margin', () => {
    const p = placePopup({ left: -50, top: -20 }, { width: 2000, height: 2000 }, viewport);
    expect(p).toEqual({ left: 8, top: 8, maxWidth: 784, maxHeight: 584 });
  });

  it('follows a scrolled visual viewport', () => {
    const vv = { left: 0, top: 300, width: 400, height: 300 };
    const p = placePopup({ left: 10, top: 250 }, { width: 100, height: 50 }, vv);
    expect(p.top).toBe(308);
  });

  it.each([
    ['start', 100, 100],
    ['end', 300, 300 + 80 - 200],
    ['start', 2, 8],
    ['end', 20, 8],
  ] as const)('menu aligned to %s from x=%i starts at %i', (align, x, left) => {
    expect(menuPosition({ left: x, top: 10, width: 80, height: 20 }, 200, align)).toEqual({ left, top: 36 });
  });
});

describe('keyboard movement in lists and the focus trap', () => {
  it.each([
    ['ArrowDown', 5, 4, 0],
    ['ArrowDown', 5, -1, 0],
    ['ArrowUp', 5, 0, 4],
    ['ArrowUp', 5, -1, 4],
    ['Home', 5, 3, 0],
    ['End', 5, 1, 4],
    ['ArrowDown', 0, -1, null],
    ['a', 5, 1, null],
    ['Tab', 5, 1, null],
  ])('%s among %i from %i goes to %s', (key, count, at, next) => {
    expect(listKeyIndex(key, count, at)).toBe(next);
  });

  it.each([
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, -1, false, 0],
    [3, -1, true, 2],
    [0, -1, false, null],
  ])('Tab among %i from %i (shift %s) goes to %s', (count, at, back, next) => {
    expect(cycleIndex(count, at, back)).toBe(next);
  });
});

describe('sheet drag release', () => {
  const end = { velocity: 0, sinceLastMove: 0, height: 400 };

  it.each([
    [0, 400],
    [200, 60],
    [400, 100],
    [480, 120],
    [1000, 160],
    [-1, 400],
  ])('threshold of a %i px sheet is %i', (height, threshold) => {
    expect(dragThreshold(height)).toBe(threshold);
  });

  it.each([
    ['a quick 40 px flick down closes', { distance: 40, velocity: 1, sinceLastMove: 20 }, undefined, 'close'],
    ['a slow 40 px pull settles back', { distance: 40, velocity: 0.2, sinceLastMove: 20 }, undefined, 'settle'],
    ['a fast move long ago is no fling', { distance: 40, velocity: 1, sinceLastMove: 150 }, undefined, 'settle'],
    ['a 30 px flick is too short', { distance: 30, velocity: 2, sinceLastMove: 10 }, undefined, 'settle'],
    ['past the threshold closes', { distance: 101 }, undefined, 'close'],
    ['half: up 49 px goes full', { distance: -49 }, 'half', 'full'],
    ['half: up 48 px settles', { distance: -48 }, 'half', 'settle'],
    ['half: an upward fling goes full', { distance: -40, velocity: -1, sinceLastMove: 10 }, 'half', 'full'],
    ['half: past the threshold closes', { distance: 120 }, 'half', 'close'],
    ['full: past the threshold goes half', { distance: 120 }, 'full', 'half'],
    ['full: a downward fling goes half', { distance: 40, velocity: 1, sinceLastMove: 10 }, 'full', 'half'],
    ['full: down more than 60 % closes', { distance: 241 }, 'full', 'close'],
    ['full: a small pull settles', { distance: 50 }, 'full', 'settle'],
  ] as const)('%s', (_name, move, detent, outcome) => {
    expect(dragOutcome({ ...end, ...move, detent })).toBe(outcome);
  });

  it('uses 400 px as the threshold when the height cannot be read', () => {
    expect(dragOutcome({ ...end, height: 0, distance: 399 })).toBe('settle');
    expect(dragOutcome({ ...end, height: 0, distance: 401 })).toBe('close');
  });
});

describe('timeLeft', () => {
  const now = 1_000_000;
  it.each([
    [-5_000, '0 s left'],
    [0, '0 s left'],
    [59_400, '59 s left'],
    [59_600, '1 min left'],
    [61_000, '2 min left'],
    [3_540_000, '59 min left'],
    [3_541_000, '1 h 0 min left'],
    [3_600_000 * 2 + 60_000 * 5, '2 h 5 min left'],
    [3_600_000 * 47 + 60_000 * 59, '47 h 59 min left'],
    [3_600_000 * 48, '2 d 0 h left'],
    [3_600_000 * 75, '3 d 3 h left'],
  ])('%i ms before the deadline reads %j', (ms, text) => expect(timeLeft(now + ms, now)).toBe(text));
});

describe('platform words', () => {
  it.each([
    ['MacIntel', '', true],
    ['', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', true],
    ['iPad', '', true],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', false],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', false],
  ])('isApple(%j, %j) is %s', (platform, ua, apple) => expect(isApple(platform, ua)).toBe(apple));

  it('writes shortcuts for the platform', () => {
    expect(shortcutText('K', true)).toBe('⌘K');
    expect(shortcutText('K', false)).toBe('Ctrl K');
  });

  it('names the device and picks its icon', () => {
    expect(deviceWord(true)).toBe('iPhone');
    expect(deviceWord(false)).toBe('computer');
    const kinds = ['ios', 'android', 'ipados', 'windows', 'macos', 'darwin', 'linux', 'plan9', '', null].map(
      platformIconKind,
    );
    expect(kinds).toEqual(['phone', 'phone', 'tablet', 'computer', 'computer', 'computer', 'computer', 'device', 'device', 'device']);
  });

  it.each([
    [true, true, 'compact'],
    [true, false, 'compact'],
    [false, true, 'medium'],
    [false, false, 'wide'],
  ] as const)('phone %s, compact %s is the %s layout', (phone, compact, layout) => {
    expect(layoutFor(phone, compact)).toBe(layout);
  });
});

describe('motion presets', () => {
  it('fades instantly with reduced motion, whatever the kind', () => {
    for (const kind of ['sheet', 'toast', 'dialog', 'scrim']) {
      const p = presence(kind, true);
      expect(p.initial).toEqual({ opacity: 0 });
      expect(p.transition).toEqual({ duration: 0 });
    }
    for (const preset of [push(true), collapse(true), collapseSpring(true)]) {
      expect(preset.initial).toEqual({ opacity: 0 });
      expect(preset.transition).toEqual({ duration: 0 });
    }
  });

  it('moves each kind its own way', () => {
    expect(presence('scrim', false).initial).toEqual({ opacity: 0 });
    expect(presence('sheet', false).initial).toEqual({ y: '100%' });
    expect(presence('toast', false).initial).toEqual({ opacity: 0, y: 8 });
    expect(presence('dialog', false).initial).toEqual({ opacity: 0, scale: 0.98 });
    expect(push(false).initial).toEqual({ x: '100%' });
    expect(push(false).transition).toMatchObject({ duration: 0.3 });
    expect(collapse(false).animate).toEqual({ height: 'auto', opacity: 1 });
    expect(collapse(false).transition).toMatchObject({ duration: 0.18 });
    expect(collapseSpring(false).transition).toEqual({ type: 'spring', stiffness: 600, damping: 44 });
    expect(quickFade.transition).toMatchObject({ duration: 0.12, ease: [0.16, 1, 0.3, 1] });
  });
});

it('skeleton rows vary their widths', () => {
  expect([0, 1, 2, 5].map(skeletonWidths)).toEqual([
    { title: 38, text: 66 },
    { title: 55, text: 77 },
    { title: 44, text: 88 },
    { title: 39, text: 73 },
  ]);
});
