// The spaced-repetition rule of flashcard review: a grade gives a card its next interval, ease and due day.

export type Grade = 'again' | 'hard' | 'good' | 'easy';

/**
 * A card without an interval is new: interval 0. The review page shows the same default, so a card reads as it
 * will be scheduled.
 */
export const DEFAULT_INTERVAL = 0;
export const DEFAULT_EASE = 2.5;
const MIN_EASE = 1.3;

export interface CardSchedule {
  interval?: number | null;
  ease?: number | null;
  reviews?: number | null;
}

export interface Review {
  interval: number;
  ease: number;
  due: string;
  reviews: number;
}

/** Rounds to the nearest whole number, halves up. */
const round = (n: number) => Math.floor(n + 0.5);
const num = (v: number | null | undefined, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** The local calendar date `days` after `today`, as YYYY-MM-DD. */
export function dayAfter(today: Date, days: number): string {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() + days);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The next interval and ease a grade gives. */
export function nextInterval(card: CardSchedule, grade: Grade): { interval: number; ease: number } {
  const interval = num(card.interval, DEFAULT_INTERVAL);
  const ease = num(card.ease, DEFAULT_EASE);
  switch (grade) {
    case 'again':
      return { interval: 1, ease: Math.max(MIN_EASE, ease - 0.2) };
    case 'hard':
      return { interval: Math.max(1, round(interval * 1.2)), ease: Math.max(MIN_EASE, ease - 0.15) };
    case 'good':
      return { interval: interval === 0 ? 1 : interval === 1 ? 3 : round(interval * ease), ease };
    case 'easy':
      return { interval: Math.max(4, round(Math.max(interval, 1) * ease * 1.3)), ease: ease + 0.15 };
  }
}

/** The values a grade sets on a card reviewed on `today`. */
export function review(card: CardSchedule, grade: Grade, today: Date): Review {
  const next = nextInterval(card, grade);
  return {
    interval: next.interval,
    ease: Math.round(next.ease * 100) / 100,
    due: dayAfter(today, next.interval),
    reviews: num(card.reviews, 0) + 1,
  };
}

/** The review spec for a day: the cards due by then or never scheduled, by priority, then due, then reviews. */
export function reviewSpec(today: string) {
  return {
    type: 'core.table',
    title: 'Review',
    settings: {
      type: 'cards/Card',
      where: { any: [{ not: { fact: 'cards/due' } }, { fact: 'cards/due', lte: { param: 'today' } }] },
      sort: [
        { field: 'priority', dir: 'asc' },
        { field: 'due', dir: 'asc' },
        { field: 'reviews', dir: 'asc' },
      ],
      limit: 50,
    },
    params: { today },
  };
}
