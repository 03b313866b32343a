// `DesignTokens`: the object the code reads (animation durations, layout widths, the theme colours in rgba).
import { mapColours, toRgba } from './colour';
import {
  compactType,
  controlHeight,
  fonts,
  layers,
  layout,
  motion,
  radius,
  space,
  themeNames,
  themeSource,
  type,
  type ColorToken,
  type ThemeName,
} from './tokens';

function rgbaTheme(theme: ThemeName): Record<ColorToken, string> {
  const out = {} as Record<ColorToken, string>;
  for (const [k, v] of Object.entries(themeSource[theme]) as [ColorToken, string][]) out[k] = mapColours(v, toRgba);
  return out;
}

export const DesignTokens = {
  fonts,
  space,
  radius,
  controlHeight,
  layers,
  layout,
  type,
  compactType,
  motion,
  themeNames,
  colors: { light: rgbaTheme('light'), dark: rgbaTheme('dark') },
} as const;

/** A duration token in seconds, the unit of the animation library. */
export function seconds(name: keyof typeof motion.duration): number {
  return motion.duration[name] / 1000;
}
