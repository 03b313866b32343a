/** Widths (in %) of a skeleton row's title and text bars. */
export function skeletonWidths(i: number): { title: number; text: number } {
  return { title: 38 + ((17 * i) % 28), text: 66 + ((11 * i) % 24) };
}
