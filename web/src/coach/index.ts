export { CoachSlot } from './CoachSlot';
export { COACH_KEY, HINTS, currentHint, dismissHint, startCoachMarks, type Hint } from './coach';
