// The motion tokens the boot needs before the design system lands: standard duration and the ease-out curve.
export const motionTokens = {
  standard: 0.2,
  easeOut: [0.16, 1, 0.3, 1] as [number, number, number, number],
};
