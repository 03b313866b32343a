// The decision a sheet makes when a drag of its handle ends.

export type Detent = 'half' | 'full';
export type DragOutcome = 'close' | 'settle' | 'half' | 'full';

export interface DragEnd {
  /** Downward distance of the whole drag in px (negative when pulled up). */
  distance: number;
  /** Velocity of the last movement in px per ms (positive downwards). */
  velocity: number;
  /** How long ago the last movement was, in ms. */
  sinceLastMove: number;
  /** The sheet's height, or 0 when it cannot be read. */
  height: number;
  /** The current detent, when the sheet has detents. */
  detent?: Detent;
}

export function dragThreshold(height: number): number {
  if (!(height > 0)) return 400;
  return Math.min(160, Math.max(60, height * 0.25));
}

/** A fling: more than 32 px at more than 0.6 px/ms, with the last movement under 100 ms ago. */
export function flingDirection(end: DragEnd): 'down' | 'up' | null {
  if (Math.abs(end.distance) <= 32 || Math.abs(end.velocity) <= 0.6 || end.sinceLastMove >= 100) return null;
  if (end.distance > 0 && end.velocity > 0) return 'down';
  if (end.distance < 0 && end.velocity < 0) return 'up';
  return null;
}

export function dragOutcome(end: DragEnd): DragOutcome {
  const threshold = dragThreshold(end.height);
  const fling = flingDirection(end);
  const pastThreshold = end.distance > threshold;
  if (!end.detent) return pastThreshold || fling === 'down' ? 'close' : 'settle';
  if (end.detent === 'half') {
    if (end.distance < -48 || fling === 'up') return 'full';
    if (pastThreshold || fling === 'down') return 'close';
    return 'settle';
  }
  if (end.height > 0 && end.distance > end.height * 0.6) return 'close';
  if (pastThreshold || fling === 'down') return 'half';
  return 'settle';
}
