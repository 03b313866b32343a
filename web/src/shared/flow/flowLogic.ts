// The decisions of the flow kit that need no browser: dot states, slide direction and what a close request does.

export interface FlowDot {
  id: string;
  label: string;
}

export type DotState = 'done' | 'now' | 'next';

/** The state of each dot: those before the current one are done, the current one is now, the rest next. */
export function dotStates(dots: readonly FlowDot[], at: string): DotState[] {
  const i = dots.findIndex((d) => d.id === at);
  return dots.map((_, k) => (i < 0 ? 'next' : k < i ? 'done' : k === i ? 'now' : 'next'));
}

export type Direction = 1 | -1;

/** Forward, unless the new step's dot lies before the previous step's dot. */
export function slideDirection(dots: readonly FlowDot[], from: string | null, to: string): Direction {
  if (from === null) return 1;
  const a = dots.findIndex((d) => d.id === from);
  const b = dots.findIndex((d) => d.id === to);
  return a >= 0 && b >= 0 && b < a ? -1 : 1;
}

export interface FlowGuard {
  title: string;
  line?: string;
  leave?: string;
}

export interface StepRegistration {
  guard?: FlowGuard | null;
  busy?: boolean;
  onLeave?: () => void;
}

/** What a close request does: nothing while the step is busy, ask when it has a guard, else leave. */
export function closeDecision(closable: boolean, step: StepRegistration | null): 'ignore' | 'ask' | 'leave' {
  if (!closable || step?.busy) return 'ignore';
  return step?.guard ? 'ask' : 'leave';
}

/** The default delay of `useAutoAdvance`: the progress duration less 100 ms. */
export const AUTO_ADVANCE_DELAY = 900;
