// Where a popup or menu goes: pure geometry, so the rules are testable without a browser.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Viewport {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const popupMargin = 8;
export const anchorGap = 6;

/** A menu's wanted position: 6 px below the anchor, left-aligned with it or, for "end", right-aligned. */
export function menuPosition(anchor: Box, width: number, align: 'start' | 'end'): { left: number; top: number } {
  const left = align === 'end' ? anchor.left + anchor.width - width : anchor.left;
  return { left: Math.max(popupMargin, left), top: anchor.top + anchor.height + anchorGap };
}

export interface Placement {
  left: number;
  top: number;
  maxWidth: number;
  maxHeight: number;
}

/**
 * Keeps a popup of the given size inside the visual viewport with an 8 px margin: it is moved up and left as needed,
 * and when it would run past the bottom while there is room above the anchor it opens above it with a 6 px gap.
 */
export function placePopup(
  wanted: { left: number; top: number },
  size: { width: number; height: number },
  viewport: Viewport,
  anchor?: Box,
): Placement {
  const maxWidth = Math.max(0, viewport.width - popupMargin * 2);
  const maxHeight = Math.max(0, viewport.height - popupMargin * 2);
  const width = Math.min(size.width, maxWidth);
  const height = Math.min(size.height, maxHeight);
  const minLeft = viewport.left + popupMargin;
  const minTop = viewport.top + popupMargin;
  const maxRight = viewport.left + viewport.width - popupMargin;
  const maxBottom = viewport.top + viewport.height - popupMargin;

  let left = wanted.left;
  let top = wanted.top;
  if (left + width > maxRight) left = maxRight - width;
  if (left < minLeft) left = minLeft;
  if (top + height > maxBottom) {
    const above = anchor ? anchor.top - height - anchorGap : -Infinity;
    top = anchor && above >= minTop ? above : maxBottom - height;
  }
  if (top < minTop) top = minTop;
  return { left, top, maxWidth, maxHeight };
}
