// Long lists of fixed-height rows drawn only near the visible part: the range of rows within a margin around what
// the nearest scroller shows, followed as it scrolls or resizes. Lists shorter than `from` rows are drawn whole.
import { useLayoutEffect, useState, type RefObject } from 'react';
import { scrollerOf } from '../editor/WindowedOutline';

/** How far beyond the visible part rows are drawn, in pixels. */
const MARGIN = 800;

/** The rows to draw, [start, end), of `count` rows `height` pixels high starting at the top of `ref`. */
export function useWindow(ref: RefObject<HTMLElement | null>, count: number, height: number, from = 150): { start: number; end: number } {
  const whole = count < from;
  const [range, setRange] = useState({ start: 0, end: Math.min(count, whole ? count : 60) });
  useLayoutEffect(() => {
    const el = ref.current;
    if (whole || !el) return;
    const scroller = scrollerOf(el);
    const target: HTMLElement | Window = scroller ?? window;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const top = el.getBoundingClientRect().top;
      const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
      const first = Math.max(0, Math.floor((viewTop - top - MARGIN) / height));
      const last = Math.min(count, Math.ceil((viewTop - top + viewHeight + MARGIN) / height));
      setRange((r) => (r.start === first && r.end === last ? r : { start: first, end: Math.max(first, last) }));
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, [ref, count, height, whole]);
  return whole ? { start: 0, end: count } : { start: Math.min(range.start, count), end: Math.min(range.end, count) };
}
