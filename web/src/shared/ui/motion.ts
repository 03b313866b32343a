// Motion presets for the animation library, built from the design tokens (durations in seconds).
import type { TargetAndTransition, Transition } from 'motion/react';
import { motion as tokens } from '../design/tokens';

const s = (ms: number) => ms / 1000;
const ease = tokens.easeOut as unknown as [number, number, number, number];
const instant: Transition = { duration: 0 };

export interface Preset {
  initial: TargetAndTransition;
  animate: TargetAndTransition;
  exit: TargetAndTransition;
  transition: Transition;
}

export type PresenceKind = 'scrim' | 'sheet' | 'toast' | 'dialog';

export const quickFade: Preset = {
  initial: { opacity: 0 },
  animate: { opacity: 1 },
  exit: { opacity: 0 },
  transition: { duration: s(tokens.duration.quick), ease },
};

/** Enter and leave motion of a surface by kind; a plain (or, with reduced motion, instant) fade for a scrim. */
export function presence(kind: PresenceKind | string, reduced: boolean): Preset {
  if (reduced || kind === 'scrim') {
    return {
      initial: { opacity: 0 },
      animate: { opacity: 1 },
      exit: { opacity: 0 },
      transition: reduced ? instant : { duration: s(tokens.duration.standard), ease },
    };
  }
  if (kind === 'sheet') {
    return {
      initial: { y: '100%' },
      animate: { y: 0, transition: { duration: s(tokens.duration.sheet), ease } },
      exit: { y: '100%', transition: { duration: s(tokens.duration.standard), ease } },
      transition: { duration: s(tokens.duration.sheet), ease },
    };
  }
  if (kind === 'toast') {
    return {
      initial: { opacity: 0, y: 8 },
      animate: { opacity: 1, y: 0 },
      exit: { opacity: 0, y: 8 },
      transition: { duration: s(tokens.duration.standard), ease },
    };
  }
  return {
    initial: { opacity: 0, scale: 0.98 },
    animate: { opacity: 1, scale: 1 },
    exit: { opacity: 0, scale: 0.98 },
    transition: { duration: s(tokens.duration.standard), ease },
  };
}

/** A page pushed in from the right; a fade with reduced motion. */
export function push(reduced: boolean): Preset {
  if (reduced) return { ...quickFade, transition: instant };
  return {
    initial: { x: '100%' },
    animate: { x: 0 },
    exit: { x: '100%' },
    transition: { duration: s(tokens.duration.sheet), ease },
  };
}

/** Height from 0 to auto with a fade over the list duration; a plain fade with reduced motion. */
export function collapse(reduced: boolean): Preset {
  if (reduced) return { ...quickFade, transition: instant };
  return {
    initial: { height: 0, opacity: 0 },
    animate: { height: 'auto', opacity: 1 },
    exit: { height: 0, opacity: 0 },
    transition: { duration: s(tokens.duration.list), ease },
  };
}

/** `collapse` on the small spring. */
export function collapseSpring(reduced: boolean): Preset {
  if (reduced) return { ...quickFade, transition: instant };
  return { ...collapse(false), transition: { type: 'spring', ...tokens.spring.small } };
}

/** The default transition of the root animation provider. */
export const defaultTransition: Transition = { duration: s(tokens.duration.standard), ease };
