import { describe, expect, it } from 'vitest';
import { dayAfter, review, type Grade } from './reviewScheduler';

const TODAY = new Date(2026, 11, 30, 23, 30);

describe('the review rule', () => {
  it.each<[string, { interval?: number; ease?: number; reviews?: number }, Grade, { interval: number; ease: number; reviews: number }]>([
    ['good on a new card', {}, 'good', { interval: 1, ease: 2.5, reviews: 1 }],
    ['good at one day', { interval: 1, reviews: 1 }, 'good', { interval: 3, ease: 2.5, reviews: 2 }],
    ['good at ten days', { interval: 10, ease: 2.5, reviews: 4 }, 'good', { interval: 25, ease: 2.5, reviews: 5 }],
    ['again never lowers the ease below 1.3', { interval: 10, ease: 1.4 }, 'again', { interval: 1, ease: 1.3, reviews: 1 }],
    ['again', { interval: 10, ease: 2.5, reviews: 2 }, 'again', { interval: 1, ease: 2.3, reviews: 3 }],
    ['hard on a new card', {}, 'hard', { interval: 1, ease: 2.35, reviews: 1 }],
    ['hard rounds halves up', { interval: 5, ease: 1.35 }, 'hard', { interval: 6, ease: 1.3, reviews: 1 }],
    ['easy on a new card', {}, 'easy', { interval: 4, ease: 2.65, reviews: 1 }],
    ['easy at ten days', { interval: 10, ease: 2.5 }, 'easy', { interval: 33, ease: 2.65, reviews: 1 }],
  ])('%s', (_, card, grade, want) => {
    const got = review(card, grade, TODAY);
    expect({ interval: got.interval, ease: got.ease, reviews: got.reviews }).toEqual(want);
    expect(got.due).toBe(dayAfter(TODAY, want.interval));
  });

  it('counts due days on the local calendar, across a year', () => {
    expect(dayAfter(TODAY, 0)).toBe('2026-12-30');
    expect(dayAfter(TODAY, 3)).toBe('2027-01-02');
    expect(review({ interval: 1 }, 'good', TODAY).due).toBe('2027-01-02');
  });
});
