// The one source of the page's design tokens. `tokens.css` is generated from this module (see tokenCss.ts) and a
// test fails when the two drift apart; run `UPDATE_TOKENS_CSS=1 npx vitest run src/shared/design` to regenerate.

export type ThemeName = 'light' | 'dark';

/** Human names of the two themes. */
export const themeNames: Record<ThemeName, string> = { light: 'Pearl', dark: 'Black pearl' };

export const fonts = {
  sans: '"Inter Variable", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif',
  mono: '"JetBrains Mono Variable", ui-monospace, "Cascadia Code", Consolas, monospace',
  nativeSans: 'System',
  nativeMono: 'Menlo',
} as const;

/** Spacing steps in px; each is `--space-<n>`. */
export const space = [0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80] as const;

export const radius = { small: 6, control: 8, card: 12, dialog: 16, sheet: 20, pill: 999 } as const;
/** CSS names of the radii that do not follow `--radius-<key>`. */
export const radiusCssNames: Record<keyof typeof radius, string> = {
  small: 'radius-sm',
  control: 'radius',
  card: 'radius-lg',
  dialog: 'radius-dialog',
  sheet: 'radius-sheet',
  pill: 'radius-pill',
};

export const controlHeight = { desktop: 32, touch: 44 } as const;

export const layers = { popover: 60, compose: 61, sheet: 70, welcome: 120, dialog: 130, toast: 150 } as const;

export const layout = {
  nav: 232,
  detail: 340,
  bar: 48,
  barCompact: 52,
  reading: 680,
  list: 760,
  compactMax: 699,
  mediumMax: 1100,
} as const;

export interface TypeRole {
  size: number;
  line: number;
  weight: number;
  /** Letter spacing in em. */
  tracking: number;
}

export const type = {
  display: { size: 32, line: 1.15, weight: 600, tracking: -0.025 },
  title: { size: 26, line: 1.2, weight: 650, tracking: -0.02 },
  'note-title': { size: 24, line: 1.25, weight: 650, tracking: -0.02 },
  heading: { size: 18, line: 1.3, weight: 600, tracking: -0.012 },
  subheading: { size: 15, line: 1.4, weight: 600, tracking: -0.006 },
  body: { size: 14, line: 1.55, weight: 400, tracking: 0 },
  label: { size: 13, line: 1.4, weight: 500, tracking: 0 },
  caption: { size: 12, line: 1.45, weight: 400, tracking: 0 },
  micro: { size: 11, line: 1.3, weight: 550, tracking: 0.04 },
  editor: { size: 16, line: 1.65, weight: 400, tracking: -0.003 },
  code: { size: 12.5, line: 1.6, weight: 400, tracking: 0 },
} as const satisfies Record<string, TypeRole>;

export type TypeRoleName = keyof typeof type;

/** Text sizes used for widths up to the compact maximum and always on the phone host. */
export const compactType: Partial<Record<TypeRoleName, number>> = {
  body: 16,
  label: 15,
  caption: 13,
  editor: 17,
  'note-title': 26,
};

export const motion = {
  /** Durations in ms. */
  duration: {
    quick: 120,
    standard: 200,
    sheet: 300,
    list: 180,
    push: 160,
    feedback: 500,
    progress: 1000,
    attention: 1600,
  },
  easeOut: [0.16, 1, 0.3, 1] as readonly [number, number, number, number],
  spring: {
    surface: { stiffness: 420, damping: 38 },
    small: { stiffness: 600, damping: 44 },
  },
  /** Travel distances in px. */
  distance: { page: 6, dialog: 8, sheet: 32 },
} as const;

export type MotionDuration = keyof typeof motion.duration;

/**
 * Theme colours as written by the design, in hex or rgba; the token object exposes them as rgba and the style
 * sheet as 8-digit hex (see colour.ts). Composite values (shadows, gradients) convert each colour inside them.
 */
const pearl = {
  surface: '#ffffff',
  canvas: '#fbfbfa',
  grouped: '#f4f3f0',
  panel: 'rgba(246, 245, 242, 0.86)',
  'panel-solid': '#f5f4f1',
  hover: 'rgba(30, 28, 40, 0.045)',
  press: 'rgba(30, 28, 40, 0.075)',
  selected: 'rgba(109, 100, 217, 0.07)',
  ink: '#1d1d1f',
  'ink-2': '#3b3a41',
  muted: '#73727a',
  faint: '#a4a3a9',
  hair: 'rgba(28, 27, 36, 0.075)',
  'hair-strong': 'rgba(28, 27, 36, 0.13)',
  accent: '#6b63d6',
  'accent-ink': '#4d45b4',
  'accent-soft': 'rgba(107, 99, 214, 0.09)',
  'accent-ring': 'rgba(107, 99, 214, 0.32)',
  graphite: '#232327',
  'on-graphite': '#ffffff',
  'on-accent': '#ffffff',
  'switch-thumb': '#ffffff',
  paper: '#ffffff',
  success: '#2f9367',
  warning: '#b8801c',
  danger: '#cc4646',
  flash: 'rgba(196, 186, 255, 0.35)',
  scrim: 'rgba(22, 20, 34, 0.18)',
  'k-question': '#5b7bd6',
  'k-claim': '#3a9670',
  'k-observation': '#8d8c95',
  'k-idea': '#c0892a',
  'k-source': '#8a68d6',
  'k-todo': '#cf6e38',
  'nacre-1': 'rgba(196, 186, 255, 0.2)',
  'nacre-2': 'rgba(255, 210, 224, 0.17)',
  'nacre-3': 'rgba(186, 236, 226, 0.15)',
  'marble-opacity': '0',
  'shadow-sm': '0 1px 2px rgba(22, 20, 34, 0.04), 0 1px 1px rgba(22, 20, 34, 0.025)',
  'shadow-md': '0 6px 18px -6px rgba(30, 26, 52, 0.1), 0 2px 5px rgba(30, 26, 52, 0.04)',
  'shadow-lg': '0 28px 70px -14px rgba(30, 26, 52, 0.22), 0 10px 26px -10px rgba(30, 26, 52, 0.12)',
  'shadow-fab': '0 8px 20px -6px rgba(22, 20, 34, 0.34), 0 2px 6px rgba(22, 20, 34, 0.14)',
  'pv-green-bg': 'rgba(31, 122, 82, 0.09)',
  'pv-green-ink': '#1f6b48',
  'pv-amber-bg': 'rgba(184, 128, 28, 0.12)',
  'pv-amber-ink': '#7a520c',
  'pv-plain-bg': 'rgba(28, 27, 36, 0.055)',
  'mark-0': 'linear-gradient(135deg, #ebe8ff, #fcebf1 55%, #e3f5ef)',
  'mark-1': 'linear-gradient(135deg, #fff1e3, #fdebef 55%, #f6f1e6)',
  'mark-2': 'linear-gradient(135deg, #e3f0ff, #ebe8ff 55%, #f2f7ee)',
  'mark-3': 'linear-gradient(135deg, #f4f3f0, #e6e5e1)',
} as const;

export type ColorToken = keyof typeof pearl;

const blackPearl: Record<ColorToken, string> = {
  surface: '#1c1c20',
  canvas: '#141416',
  grouped: '#101012',
  panel: 'rgba(24, 24, 28, 0.82)',
  'panel-solid': '#18181c',
  hover: 'rgba(255, 255, 255, 0.05)',
  press: 'rgba(255, 255, 255, 0.08)',
  selected: 'rgba(163, 156, 240, 0.1)',
  ink: '#ecebef',
  'ink-2': '#d0cfd7',
  muted: '#95949e',
  faint: '#66656e',
  hair: 'rgba(255, 255, 255, 0.07)',
  'hair-strong': 'rgba(255, 255, 255, 0.12)',
  accent: '#a59ef2',
  'accent-ink': '#c6c1f8',
  'accent-soft': 'rgba(165, 158, 242, 0.13)',
  'accent-ring': 'rgba(165, 158, 242, 0.4)',
  graphite: '#ecebef',
  'on-graphite': '#141416',
  'on-accent': '#141416',
  'switch-thumb': '#ffffff',
  paper: '#ffffff',
  success: '#5cc196',
  warning: '#e0ac4f',
  danger: '#ef7a72',
  flash: 'rgba(165, 158, 242, 0.22)',
  scrim: 'rgba(0, 0, 0, 0.5)',
  'k-question': '#5b7bd6',
  'k-claim': '#3a9670',
  'k-observation': '#8d8c95',
  'k-idea': '#c0892a',
  'k-source': '#8a68d6',
  'k-todo': '#cf6e38',
  'nacre-1': 'rgba(140, 128, 255, 0.07)',
  'nacre-2': 'rgba(255, 150, 190, 0.05)',
  'nacre-3': 'rgba(110, 220, 200, 0.045)',
  'marble-opacity': '0',
  'shadow-sm': '0 1px 2px rgba(0, 0, 0, 0.3)',
  'shadow-md': '0 8px 22px -8px rgba(0, 0, 0, 0.55)',
  'shadow-lg': '0 30px 80px -16px rgba(0, 0, 0, 0.7)',
  'shadow-fab': '0 8px 22px -6px rgba(0, 0, 0, 0.75), 0 2px 6px rgba(0, 0, 0, 0.45)',
  'pv-green-bg': 'rgba(92, 193, 150, 0.13)',
  'pv-green-ink': '#7fd3ae',
  'pv-amber-bg': 'rgba(224, 172, 79, 0.15)',
  'pv-amber-ink': '#e9bf72',
  'pv-plain-bg': 'rgba(255, 255, 255, 0.07)',
  'mark-0': 'linear-gradient(135deg, #7a72c4, #a06a8e 55%, #4f8f80)',
  'mark-1': 'linear-gradient(135deg, #b0824f, #9a5a70 55%, #8d7d4e)',
  'mark-2': 'linear-gradient(135deg, #5480b0, #7a72c4 55%, #6c8f5a)',
  'mark-3': 'linear-gradient(135deg, #5c5c64, #7a7a82)',
};

/** The themes as written; the object form (rgba) is `DesignTokens.colors`. */
export const themeSource: Record<ThemeName, Record<ColorToken, string>> = { light: pearl, dark: blackPearl };
