// The chrome's decisions that need no browser: when the sidebar shows and how, what the page bar leads with, when
// its title shows, how a page enters, and the pull-to-refresh gesture.
import type { Transition, TargetAndTransition } from 'motion/react';
import type { Motion } from '../router/navigation';
import { motion as tokens } from '../shared/design/tokens';
import type { Layout } from '../lib/layout';

export interface SidebarInput {
  layout: Layout;
  hasNav: boolean;
  navOpen: boolean;
  navPinned: boolean;
}

export interface SidebarState {
  /** The sidebar covers the main column (medium layout, not pinned). */
  overlay: boolean;
  shows: boolean;
  /** Whether the page bar may offer the sidebar button. */
  canToggle: boolean;
}

export function sidebarState({ layout, hasNav, navOpen, navPinned }: SidebarInput): SidebarState {
  const overlay = layout === 'medium' && !navPinned;
  const shows = layout !== 'compact' && hasNav && (navOpen || (layout === 'medium' && navPinned));
  const canToggle = layout !== 'compact' && hasNav && !(layout === 'medium' && navPinned);
  return { overlay, shows, canToggle };
}

export type TitleState = 'visible' | 'under' | 'none';

/** Whether the page bar shows the title. */
export function barTitleShown(opts: {
  titleAlways: boolean;
  title: TitleState;
  layout: Layout;
  hasLeading: boolean;
}): boolean {
  if (opts.layout === 'compact' && opts.hasLeading) return false;
  return opts.titleAlways || opts.title === 'under' || opts.title === 'none';
}

export interface SidebarButton {
  label: 'Show sidebar' | 'Hide sidebar';
  /** The expanded state, given in the medium layout. */
  expanded?: boolean;
}

/** The page bar's sidebar button: shown while the sidebar is closed, and always in the medium layout. */
export function sidebarButton(layout: Layout, canToggle: boolean, navOpen: boolean): SidebarButton | null {
  if (layout === 'compact' || !canToggle) return null;
  if (layout === 'medium') return { label: 'Show sidebar', expanded: navOpen };
  return navOpen ? null : { label: 'Show sidebar' };
}

const s = (ms: number) => ms / 1000;
const ease = tokens.easeOut as unknown as [number, number, number, number];

export interface PageEntrance {
  initial: TargetAndTransition | false;
  animate: TargetAndTransition;
  transition: Transition;
}

const still: PageEntrance = { initial: false, animate: { opacity: 1, x: 0, y: 0 }, transition: { duration: 0 } };

/**
 * How a new page enters. `animate` is false when the page simply shows: the identity is the same, a field inside the
 * page has focus, a compact tab move, or the on-screen keyboard is open.
 */
export function pageEntrance(opts: {
  motion: Motion;
  layout: Layout;
  reduced: boolean;
  animate: boolean;
}): PageEntrance {
  if (!opts.animate) return still;
  if (opts.reduced) {
    return { initial: { opacity: 0 }, animate: { opacity: 1 }, transition: { duration: s(tokens.duration.quick) } };
  }
  if (opts.layout === 'compact') {
    if (opts.motion === 'tab') return still;
    const sheet = { duration: s(tokens.duration.sheet), ease };
    return opts.motion === 'forward'
      ? { initial: { x: '100%' }, animate: { x: 0 }, transition: sheet }
      : { initial: { x: '-25%', opacity: 0.6 }, animate: { x: 0, opacity: 1 }, transition: sheet };
  }
  if (opts.motion === 'tab') {
    return { initial: { opacity: 0 }, animate: { opacity: 1 }, transition: { duration: s(tokens.duration.quick), ease } };
  }
  return {
    initial: { opacity: 0, y: tokens.distance.page },
    animate: { opacity: 1, y: 0 },
    transition: { duration: s(tokens.duration.push), ease },
  };
}

// ---- Pull to refresh ----

export const PULL_START = 6;
export const PULL_RELEASE = 64;

export type PullState =
  | { phase: 'idle' }
  | { phase: 'pending'; x: number; y: number }
  | { phase: 'pulling'; x: number; y: number; distance: number };

export type PullInput =
  | { type: 'start'; x: number; y: number; touches: number; atTop: boolean }
  | { type: 'move'; x: number; y: number; cancelable: boolean }
  | { type: 'end' };

export interface PullStep {
  state: PullState;
  /** Prevent the scroll this move would make. */
  prevent: boolean;
  refresh: boolean;
}

const idle: PullState = { phase: 'idle' };

/** One step of the pull gesture. */
export function pullStep(state: PullState, input: PullInput): PullStep {
  const quiet = (next: PullState): PullStep => ({ state: next, prevent: false, refresh: false });
  if (input.type === 'start') {
    return quiet(input.touches === 1 && input.atTop ? { phase: 'pending', x: input.x, y: input.y } : idle);
  }
  if (input.type === 'end') {
    const refresh = state.phase === 'pulling' && state.distance >= PULL_RELEASE;
    return { state: idle, prevent: false, refresh };
  }
  if (state.phase === 'idle') return quiet(idle);
  const dx = input.x - state.x;
  const dy = input.y - state.y;
  if (state.phase === 'pending' && Math.hypot(dx, dy) < PULL_START) return quiet(state);
  if (dy <= 0 || Math.abs(dx) >= dy || !input.cancelable) return quiet(idle);
  return { state: { phase: 'pulling', x: state.x, y: state.y, distance: dy }, prevent: true, refresh: false };
}

/** The hint under the pulled scroller. */
export function pullHint(state: PullState, busy: boolean): string | null {
  if (busy) return 'Refreshing…';
  if (state.phase !== 'pulling') return null;
  return state.distance >= PULL_RELEASE ? 'Release to refresh' : 'Pull to refresh';
}
