// A long outline drawn only near the visible area: the page's sections become one flat list of rows (see
// outlineRows.ts), of which only the rows within a margin around the scroller's visible part are in the document;
// spacers of the rows' measured (or estimated) heights stand in for the rest, so that the scroll bar and the scroll
// position stay right. The edited, focus-requested, flashing and selected lines are always drawn, wherever they are,
// so that the caret survives scrolling away and keys can travel to lines that were not drawn yet.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import type { EditorMode } from './keys';
import { HomeAll, HomeLine, OutlineLine, PluginFold } from './OutlineTree';
import {
  drawnRuns,
  findKey,
  finishRows,
  KeptRows,
  lineKey,
  outlineRows,
  RowHeights,
  type OutlineRow,
  type OutlineSection,
} from './outlineRows';
import { useSelect } from './useSelect';

/** How far beyond the visible part rows are drawn, in pixels. */
export const DRAW_MARGIN = 800;
/** The drawn rows are moved once the visible part comes this close to their edge. */
const REDRAW_MARGIN = 200;
/** Until the outline was first painted it draws only this far beyond the visible part; the full margin follows. */
const FIRST_MARGIN = 100;
/**
 * An outline drawn for the first time builds this many rows before it is shown (more than a screen and its margin
 * hold); the rest follow after the first paint, a few milliseconds of work at a time.
 */
export const FIRST_ROWS = 300;
/** How long one step of building the rest of the rows may take, in milliseconds. */
const FINISH_STEP_MS = 8;
/** How long a smooth scroll to a line near the view is left to itself before the line is put in place at once. */
const SMOOTH_MS = 700;

export interface WindowedOutlineProps {
  store: AppStore;
  sections: readonly OutlineSection[];
  /** Draws the heading of a section that has one. */
  heading?: (section: number) => ReactNode;
  mode?: EditorMode;
  className?: string;
}

/** The element that scrolls the outline: the nearest ancestor that scrolls vertically, else the document. */
export function scrollerOf(el: HTMLElement): HTMLElement | null {
  const view = el.ownerDocument.defaultView;
  for (let at = el.parentElement; at; at = at.parentElement) {
    const overflow = view?.getComputedStyle(at).overflowY ?? '';
    if (overflow === 'auto' || overflow === 'scroll') return at;
  }
  return null;
}

/** The visible part of the scroller in the list's own coordinates. */
function visiblePart(list: HTMLElement, scroller: HTMLElement | null): { top: number; bottom: number } {
  const listTop = list.getBoundingClientRect().top;
  if (scroller) {
    const top = scroller.getBoundingClientRect().top + scroller.clientTop - listTop;
    return { top, bottom: top + scroller.clientHeight };
  }
  const view = list.ownerDocument.defaultView;
  return { top: -listTop, bottom: -listTop + (view?.innerHeight ?? 0) };
}

const Row = memo(function Row({
  store,
  mode,
  row,
  head,
  track,
}: {
  store: AppStore;
  mode: EditorMode;
  row: OutlineRow;
  head: ReactNode;
  track: (key: string, el: HTMLDivElement | null) => void;
}) {
  const ref = useCallback((el: HTMLDivElement | null) => track(row.key, el), [track, row.key]);
  const depth = row.kind === 'head' ? 0 : row.depth;
  let body: ReactNode;
  switch (row.kind) {
    case 'head':
      body = head;
      break;
    case 'line':
      body = <OutlineLine store={store} id={row.id} mode={mode} />;
      break;
    case 'fold':
      body = <PluginFold store={store} parent={row.parent} plugin={row.plugin} label={row.label} count={row.count} />;
      break;
    case 'home':
      body = <HomeLine store={store} id={row.id} />;
      break;
    case 'home-all':
      body = <HomeAll store={store} id={row.id} count={row.count} name={row.name} />;
      break;
  }
  return (
    <div
      ref={ref}
      className={cx('outline-row', `outline-${row.kind}`, row.gap && 'gap')}
      data-row={row.key}
      data-depth={depth}
      style={{ '--depth': depth } as CSSProperties}
    >
      {body}
    </div>
  );
});

interface Span {
  key: string | null;
  index: number;
  top: number;
  bottom: number;
}

function Spacer({ height }: { height: number }) {
  return height > 0 ? <div className="outline-spacer" aria-hidden="true" style={{ height: `${height}px` }} /> : null;
}

function WindowedRows({ store, sections, heading, mode = 'stream', className }: WindowedOutlineProps) {
  // The rows last built for this outline: a change patches them in place, and moves their version on.
  const kept = useRef<{ store: AppStore; rows: KeptRows } | null>(null);
  if (kept.current?.store !== store) kept.current = { store, rows: new KeptRows() };
  const keptRows = kept.current.rows;
  const pins = useSelect(store, (s) => [s.editingId, s.focusRequest?.id ?? null, s.flashId, s.selectedId]);
  // A new outline draws its first rows only, and the rest after it was painted; a line that must be drawn wherever
  // it is (edited, focused, flashing, selected) needs every row at once.
  const lazy = (keptRows.built === 0 || keptRows.unfinished !== null) && pins.every((id) => id === null);
  // Equal tree stamps draw the same rows: the outline follows the stamp, so that the store's other changes (a save's
  // answer, the sync status) neither render it again nor measure its rows, which forces a layout of the page.
  const stamp = useSelect(store, (s) => s.treeStamp(), Object.is);
  useMemo(() => outlineRows(store, sections, keptRows, lazy ? FIRST_ROWS : Infinity), [store, keptRows, stamp, sections, lazy]);
  const rows = keptRows.rows;
  const unfinished = keptRows.unfinished !== null;

  const heights = useRef(new RowHeights()).current;
  // The heights follow the rows' changes since they last did; a new array (or too many changes) sets every key.
  const followed = useRef<{ rows: OutlineRow[] | null; version: number }>({ rows: null, version: -1 }).current;
  if (followed.rows !== rows || followed.version !== keptRows.version) {
    const changes = followed.rows === rows ? keptRows.changesSince(followed.version) : null;
    if (changes) for (const c of changes) heights.splice(c.at, c.removed, c.added.map((r) => r.key));
    else heights.setKeys(rows.map((r) => r.key));
    followed.rows = rows;
    followed.version = keptRows.version;
  }
  const keys = heights.keyList();
  const listRef = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const drawn = useRef(new Map<string, HTMLDivElement>());
  const observer = useRef<ResizeObserver | null>(null);
  /** The first drawn row in view and where it was, to keep it in place when rows above it change. */
  const anchor = useRef<{ key: string; top: number; scrollTop: number } | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // The part of the list that is drawn: from `top` to `bottom` pixels around the top of the row `key` (or, when that
  // row is gone, the row at `index`). Relative to a row, so that corrected heights elsewhere do not move it.
  const [span, setSpan] = useState<Span>(() => ({
    key: null,
    index: 0,
    top: 0,
    bottom: (typeof window !== 'undefined' ? window.innerHeight : 1000) + FIRST_MARGIN,
  }));
  /** Whether the outline waits for its first paint: it then draws what is in view, and the margin after it. */
  const firstPaint = useRef(true);
  const current = useRef({ span, start: 0, end: 0, keys });
  /** Where each pinned line was last found, to look for it there first. */
  const pinHints = useRef(new Map<string, number>());
  /** The index of each drawn row at the last render. */
  const drawnAt = useRef(new Map<string, number>());

  const track = useCallback((key: string, el: HTMLDivElement | null) => {
    const old = drawn.current.get(key);
    if (old && old !== el) observer.current?.unobserve(old);
    if (el) {
      drawn.current.set(key, el);
      observer.current?.observe(el);
    } else {
      drawn.current.delete(key);
    }
  }, []);

  /** The first drawn row in view and its top relative to the top of the visible part, or null. */
  const rowInView = useCallback((): { key: string; top: number } | null => {
    const sc = scroller.current;
    const list = listRef.current;
    if (!list) return null;
    const viewTop = sc ? sc.getBoundingClientRect().top : 0;
    const viewBottom = viewTop + (sc ? sc.clientHeight : window.innerHeight);
    for (const el of list.children) {
      if (!(el instanceof HTMLElement) || !el.dataset.row) continue;
      const box = el.getBoundingClientRect();
      if (box.top >= viewBottom) break;
      if (box.bottom > viewTop && box.height > 0) return { key: el.dataset.row, top: box.top - viewTop };
    }
    return null;
  }, []);

  /** Notes the first drawn row in view and its place, for the next change of the rows. */
  const noteAnchor = useCallback(() => {
    const row = rowInView();
    const sc = scroller.current;
    anchor.current = row && { ...row, scrollTop: sc ? sc.scrollTop : window.scrollY };
  }, [rowInView]);

  /** Scrolls back by what the noted row moved since it was noted, beyond what the scroller was scrolled since. */
  const keepAnchor = useCallback(() => {
    const sc = scroller.current;
    const last = anchor.current;
    const el = last ? drawn.current.get(last.key) : undefined;
    if (!last || !el) return;
    const scrollTop = sc?.scrollTop ?? window.scrollY;
    const viewTop = sc ? sc.getBoundingClientRect().top : 0;
    // Only a shift of the rows is undone: a scroll since (a person, a focused line brought into view) is kept, also
    // when the rows moved in the same moment. A scroller that stands at its end, higher than when the row was noted,
    // was pushed there by the rows getting shorter above it, not scrolled: that is undone with the shift.
    const end = sc ? sc.scrollHeight - sc.clientHeight : document.documentElement.scrollHeight - window.innerHeight;
    const scrolled = scrollTop < last.scrollTop && scrollTop >= end - 1 ? 0 : scrollTop - last.scrollTop;
    const shift = el.getBoundingClientRect().top - viewTop - (last.top - scrolled);
    if (Math.abs(shift) >= 1) {
      if (sc) sc.scrollTop += shift;
      else window.scrollBy(0, shift);
    }
  }, []);

  /** Moves the drawn part when the visible part came near its edge; says whether it moved. */
  const follow = useCallback(() => {
    const list = listRef.current;
    if (!list) return false;
    const seen = visiblePart(list, scroller.current);
    const height = seen.bottom - seen.top;
    if (height <= 0) return false;
    const { span: old, start, end, keys: order } = current.current;
    if (order.length === 0) return false;
    // The visible part relative to the top of a row: a drawn row in view, else the row the estimates put there.
    const row = rowInView();
    let index: number;
    let viewTop: number;
    const found = row ? findKey(order, row.key, start) : -1;
    if (row && found >= 0) {
      index = found;
      viewTop = -row.top;
    } else {
      index = heights.indexAt(seen.top);
      viewTop = seen.top - heights.offset(index);
    }
    const base = heights.offset(index);
    const drawnTop = heights.offset(start) - base;
    const drawnBottom = heights.offset(end) - base;
    const margin = firstPaint.current ? 0 : REDRAW_MARGIN;
    const coversTop = start === 0 || drawnTop <= viewTop - margin;
    const coversBottom = end >= order.length || drawnBottom >= viewTop + height + margin;
    if (coversTop && coversBottom && old.key !== null) return false;
    const drawMargin = firstPaint.current ? FIRST_MARGIN : DRAW_MARGIN;
    const next = { key: order[index], index, top: viewTop - drawMargin, bottom: viewTop + height + drawMargin };
    current.current.span = next;
    setSpan(next);
    return true;
  }, [heights, rowInView]);

  // A jump to a line (a search result, a link): the flashing line is brought to the middle of the view. A line within
  // a screen of it scrolls there smoothly; one further away stands at a place that the estimated heights of the rows
  // between give, which changes as they are drawn and measured, so it is jumped to at once and kept in the middle
  // after every change until it has settled there and stopped flashing, or the person scrolls.
  const flashId = pins[2];
  const centring = useRef<{ id: string; key: string; settled: boolean; smoothUntil: number } | null>(null);
  const centredFor = useRef<string | null>(null);
  if (flashId !== centredFor.current) {
    centredFor.current = flashId;
    if (flashId !== null) centring.current = { id: flashId, key: lineKey(flashId), settled: false, smoothUntil: 0 };
  }
  const centre = useCallback(function centreLine() {
    const target = centring.current;
    const el = target ? drawn.current.get(target.key) : undefined;
    if (!target || !el || performance.now() < target.smoothUntil) return;
    const sc = scroller.current;
    const viewTop = sc ? sc.getBoundingClientRect().top + sc.clientTop : 0;
    const viewHeight = sc ? sc.clientHeight : window.innerHeight;
    const box = el.getBoundingClientRect();
    const delta = box.top + box.height / 2 - (viewTop + viewHeight / 2);
    if (target.smoothUntil === 0 && box.bottom > viewTop - viewHeight && box.top < viewTop + 2 * viewHeight) {
      // Near: the rows between are drawn and measured already. Should a correction stop the smooth scroll short,
      // the line is put in the middle at once afterwards.
      target.smoothUntil = performance.now() + SMOOTH_MS;
      el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      setTimeout(centreLine, SMOOTH_MS);
      return;
    }
    target.smoothUntil = -1;
    const before = sc ? sc.scrollTop : window.scrollY;
    if (Math.abs(delta) >= 1) {
      if (sc) sc.scrollTop += delta;
      else window.scrollBy(0, delta);
    }
    // Settled: in the middle, or as near as the scroller goes.
    if (Math.abs(delta) < 1 || (sc ? sc.scrollTop : window.scrollY) === before) target.settled = true;
    if (target.settled && store.flashId !== target.id) centring.current = null;
  }, [store]);
  // The person's own scrolling ends it.
  useEffect(() => {
    const stop = () => {
      centring.current = null;
    };
    const events = ['wheel', 'touchstart', 'pointerdown', 'keydown'] as const;
    for (const e of events) window.addEventListener(e, stop, { passive: true, capture: true });
    return () => {
      for (const e of events) window.removeEventListener(e, stop, { capture: true });
    };
  }, []);

  // The scroller, its scrolling and size, and the rows' sizes.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    scroller.current = scrollerOf(list);
    const target: HTMLElement | Window = scroller.current ?? window;
    let frame = 0;
    let resized = false;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const again = resized;
        resized = false;
        // A line that changed height in the same moment as the scroll moved the rows: that is undone first. Then
        // where the rows are now, after the scroll: what is drawn next must not move them.
        keepAnchor();
        centre();
        noteAnchor();
        flushSync(() => {
          if (!follow() && again) redraw();
        });
      });
    };
    target.addEventListener('scroll', onScroll, { passive: true });
    let sizes: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'function') {
      sizes = new ResizeObserver((entries) => {
        let changed = false;
        for (const entry of entries) {
          const el = entry.target as HTMLElement;
          if (el === scroller.current) continue;
          const key = el.dataset.row;
          if (key && heights.set(key, el.getBoundingClientRect().height, drawnAt.current.get(key))) changed = true;
        }
        if (changed) {
          resized = true;
          // A drawn line that grew or shrank without a change of the rows (a line changed elsewhere, its fact tags):
          // the row in view stays where it was, as after the rows' own changes.
          keepAnchor();
          noteAnchor();
        }
        if (changed || entries.some((e) => e.target === scroller.current)) onScroll();
      });
      observer.current = sizes;
      for (const el of drawn.current.values()) sizes.observe(el);
      if (scroller.current) sizes.observe(scroller.current);
    }
    return () => {
      target.removeEventListener('scroll', onScroll);
      if (frame) cancelAnimationFrame(frame);
      sizes?.disconnect();
      observer.current = null;
    };
  }, [follow, noteAnchor, keepAnchor, centre, heights]);

  // Once the first rows are painted, the rows around them are drawn too.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        firstPaint.current = false;
        redraw();
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);

  // The rows not built yet follow the first paint, a step at a time between the page's other work; each step's
  // rows are drawn (as spacers, mostly) before the next.
  const painted = useRef(false);
  useEffect(() => {
    if (!unfinished) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = () => {
      painted.current = true;
      timer = setTimeout(() => {
        const until = performance.now() + FINISH_STEP_MS;
        while (finishRows(store, keptRows, 500) && performance.now() < until) {
          // Another step fits in this one.
        }
        redraw();
      }, 0);
    };
    // The first step waits for the first paint; the others only for the page's other work.
    const frame = painted.current ? 0 : requestAnimationFrame(step);
    if (painted.current) step();
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  });

  // A web font that arrives after rows were measured changes their heights: every drawn row is measured again.
  useEffect(() => {
    const fonts = document.fonts as FontFaceSet | undefined;
    if (!fonts || typeof fonts.addEventListener !== 'function') return;
    const remeasure = () => {
      let changed = false;
      for (const [key, el] of drawn.current) {
        if (heights.set(key, el.getBoundingClientRect().height, drawnAt.current.get(key))) changed = true;
      }
      if (changed) redraw();
    };
    fonts.addEventListener('loadingdone', remeasure);
    return () => fonts.removeEventListener('loadingdone', remeasure);
  }, [heights]);

  // After every change: measure the drawn rows, keep the row in view where it was, and follow the visible part.
  useLayoutEffect(() => {
    let changed = false;
    for (const [key, el] of drawn.current) {
      if (heights.set(key, el.getBoundingClientRect().height, drawnAt.current.get(key))) changed = true;
    }
    keepAnchor();
    centre();
    const moved = follow();
    noteAnchor();
    // Measured heights change the spacers of the rows not drawn.
    if (changed && !moved) redraw();
  });

  const count = rows.length;
  const spanFound = span.key === null ? -1 : findKey(keys, span.key, span.index);
  const spanAt = Math.min(spanFound >= 0 ? spanFound : span.index, Math.max(0, count - 1));
  const spanBase = heights.offset(spanAt);
  const { start, end } = heights.range(spanBase + span.top, spanBase + span.bottom);
  current.current = { span, start: Math.min(start, count), end: Math.min(end, count), keys };
  const pinned: number[] = [];
  for (const id of pins) {
    if (id === null) continue;
    for (const key of [lineKey(id), `h:${id}`]) {
      const at = findKey(keys, key, pinHints.current.get(key) ?? spanAt);
      if (at < 0) continue;
      pinHints.current.set(key, at);
      pinned.push(at);
      break;
    }
  }
  if (pinHints.current.size > 64) pinHints.current.clear();
  const runs = count === 0 ? [] : drawnRuns(Math.min(start, count), Math.min(end, count), pinned);
  const out: ReactNode[] = [];
  drawnAt.current.clear();
  let at = 0;
  for (const run of runs) {
    out.push(<Spacer key={`gap-${run.from}`} height={heights.offset(run.from) - heights.offset(at)} />);
    for (let i = run.from; i < run.to; i++) {
      const row = rows[i];
      drawnAt.current.set(row.key, i);
      out.push(
        <Row
          key={row.key}
          store={store}
          mode={mode}
          row={row}
          head={row.kind === 'head' ? heading?.(row.section) : null}
          track={track}
        />,
      );
    }
    at = run.to;
  }
  out.push(<Spacer key="gap-end" height={heights.offset(count) - heights.offset(at)} />);
  return (
    <div ref={listRef} className={cx('outline-window', className)} data-rows={count}>
      {out}
    </div>
  );
}

/**
 * The outline follows the store through its own reads (the rows, the pinned lines) and each line through its own: a
 * page drawn again for some other change of the store leaves it, and the measuring of its rows, alone.
 */
export const WindowedOutline = memo(WindowedRows);
