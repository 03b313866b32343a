// The motion values the root animation provider uses: the standard duration (seconds) and the ease-out curve.
import { motion } from './tokens';

export const motionTokens = {
  standard: motion.duration.standard / 1000,
  easeOut: [...motion.easeOut] as [number, number, number, number],
};
