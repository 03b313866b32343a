// The frame's layouts and the media queries that choose them (kept apart from the hooks, so that the page's first
// screen can read them before React has loaded).

export type Layout = 'compact' | 'medium' | 'wide';

export const layoutQueries = {
  compact: '(max-width: 1100px)',
  phone: '(max-width: 699.98px), (pointer: coarse) and (max-height: 499.98px)',
} as const;

/** The frame's layout: compact when the phone query matches, medium when the compact query matches, else wide. */
export function layoutFor(phone: boolean, compact: boolean): Layout {
  return phone ? 'compact' : compact ? 'medium' : 'wide';
}
