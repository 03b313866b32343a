// The opened note's first screen, painted from the notes' first state before the app's script has run. The page's
// inline script asks for the state as the page starts; this small script (no React; inlined into index.html) waits
// for the same answer and, on a note's page, draws what the app's first frame will draw of that note: the frame's
// boxes (empty), the note's head line, its meta line and its first lines, with the app's markup and style sheet, so
// that the lines stand where the app puts them. The copy is inert (no caret, no focus) and is taken away in the same
// task in which the app's frame draws its page; the app keeps using the same answer. Keys typed and clicks on its
// lines meanwhile are kept and handed to the app's lines once they are up.
import type { Block, StateSnapshot } from '../api/types';
import { sidebarState } from '../chrome/frameLogic';
import { fullTime, placeholderText, stampText } from '../editor/lineText';
import { SHORT_DATE } from '../lib/dateFormats';
import { FIRST_SCREEN_DATE_FORMATS, formatKey, readDatePatterns } from '../lib/datePatterns';
import { dateTime, shortDate, spellDatesFromRecord, timeOrDate } from '../lib/format';
import { taskAfterFrame } from '../lib/afterFrame';
import { layoutFor, layoutQueries, type Layout } from '../lib/layoutQueries';
import { readKey, readTextList } from '../lib/storage';
import { parseRoute } from '../router/route';
import { entryKeyOf } from '../store/model/entries';

/** A click or tap on a painted line's text: where it was (in the window) and the line's paragraph. */
interface Aim {
  x: number;
  y: number;
  block: string;
}

/** The paragraph whose painted text is drawn at the point, if any. */
function paintedLineAt(painted: HTMLElement, x: number, y: number): string | null {
  for (const text of painted.querySelectorAll<HTMLElement>('.line[data-block] > .line-content > .line-text')) {
    const r = text.getBoundingClientRect();
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return (text.closest('.line') as HTMLElement).dataset.block ?? null;
  }
  return null;
}

/** The caret position the browser puts at the point: a node and an offset in it. */
function caretAt(doc: Document, x: number, y: number): { node: Node; offset: number } | null {
  const d = doc as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
  };
  if (typeof d.caretPositionFromPoint === 'function') {
    const at = d.caretPositionFromPoint(x, y);
    return at ? { node: at.offsetNode, offset: at.offset } : null;
  }
  const range = typeof d.caretRangeFromPoint === 'function' ? d.caretRangeFromPoint(x, y) : null;
  return range ? { node: range.startContainer, offset: range.startOffset } : null;
}

/**
 * Lands a click kept from the painted copy on the app's line: the app's text of the same paragraph under the point
 * gets the click at the character there (the app puts its caret where the selection is when its text is clicked);
 * when the app draws that paragraph elsewhere, its line is clicked with no selection, which puts the caret at the end.
 * Nothing happens when the app does not show the paragraph.
 */
function landClick(win: Window, aim: Aim): void {
  const doc = win.document;
  const root = doc.getElementById('root');
  const sel = win.getSelection();
  if (!root || !sel) return;
  const at = caretAt(doc, aim.x, aim.y);
  const under = at ? (at.node instanceof Element ? at.node : at.node.parentElement)?.closest('.line-text') : null;
  let text: Element | null = null;
  if (under && root.contains(under) && (under.closest('.line') as HTMLElement | null)?.dataset.block === aim.block) {
    text = under;
    sel.collapse(at!.node, at!.offset);
  } else {
    text = root.querySelector(`.line[data-block="${CSS.escape(aim.block)}"] .line-text`);
    sel.removeAllRanges();
  }
  text?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: win, clientX: aim.x, clientY: aim.y }));
}

/**
 * What the person does while the painted copy is up, kept for the app: keys (characters, Enter and Backspace; other
 * keys and those with Ctrl, Cmd or Alt pass) and clicks or taps on a painted line's text, in order. The copy itself
 * stays inert: nothing on it takes the focus or shows a caret before the app's line can be typed in. Starts keeping
 * at once; the function it returns stops, and hands what was kept to the app once it can take it. A click lands on
 * the app's line of the same paragraph (see landClick). A key goes into the field that has the focus, else, through
 * the app's own keys, into a new paragraph of the note (as a key typed on the note's page does); Enter is the app's
 * own Enter.
 */
export function keepInputForApp(win: Window, painted: HTMLElement): () => void {
  const doc = win.document;
  const kept: (string | Aim)[] = [];
  const onKey = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
    if ([...e.key].length !== 1 && e.key !== 'Enter' && e.key !== 'Backspace') return;
    kept.push(e.key);
    // Nothing else acts on it meanwhile (the app's own listener, once its script runs): the app gets it once.
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  const onClick = (e: MouseEvent) => {
    const block = paintedLineAt(painted, e.clientX, e.clientY);
    if (block === null) return;
    kept.push({ x: e.clientX, y: e.clientY, block });
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  win.addEventListener('keydown', onKey, true);
  win.addEventListener('click', onClick, true);
  const isField = (el: Element | null): el is HTMLElement =>
    el !== null && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT' || (el as HTMLElement).isContentEditable === true);
  const nextTask = () => new Promise<void>((resolve) => taskAfterFrame(resolve, win));
  const replay = async () => {
    for (const item of kept) {
      // The app's keys are listened to once its frame has mounted; a field it focuses takes the focus in a frame.
      await nextTask();
      if (typeof item !== 'string') {
        landClick(win, item);
        continue;
      }
      const key = item;
      const field = doc.activeElement;
      if (key === 'Enter' || !isField(field)) {
        const target = isField(field) ? field : doc.body;
        target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        if (key === 'Enter') continue;
        await nextTask();
      }
      const into = doc.activeElement;
      if (!isField(into)) continue;
      if (key === 'Backspace') doc.execCommand('delete');
      else doc.execCommand('insertText', false, key);
    }
  };
  return () => {
    win.removeEventListener('keydown', onKey, true);
    win.removeEventListener('click', onClick, true);
    if (kept.length > 0) void replay();
  };
}

/** The rows of the note's outline that the first screen draws, in the order the app's outline draws them. */
export type FirstRow =
  | { kind: 'head'; at: number; gap: boolean }
  | { kind: 'line'; block: Block; depth: number; gap: boolean; hasKids: boolean; folded: boolean; reading: string };

export interface FirstScreen {
  note: Block;
  /** The AI reading's kind of the head line ("none" without one). */
  reading: string;
  /** Whether the note has anything to show under its head (the meta line is drawn then). */
  content: boolean;
  rows: FirstRow[];
}

const bySiblingOrder = (a: Block, b: Block) =>
  a.order_key !== b.order_key ? (a.order_key < b.order_key ? -1 : 1) : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;

/**
 * What the first screen of the note `id` shows: at most `limit` rows, in the app's order (the note's entries as
 * sections, each line followed by its children unless collapsed). Only lines this script draws exactly as the app
 * does are taken: the rows stop before the first line that a plugin made or another author wrote, that carries files,
 * link spans, facts or waits for the AI, or that has such a child. Null when the note itself is such a line or is not
 * in the state.
 */
export function firstScreenOf(
  state: StateSnapshot,
  id: string,
  collapsed: ReadonlySet<string>,
  limit: number,
): FirstScreen | null {
  const blocks = state.blocks ?? [];
  const derived = state.derived;
  const kids = new Map<string, Block[]>();
  let note: Block | undefined;
  for (const b of blocks) {
    if (b.id === id) note = b;
    if (b.parent_id === null) continue;
    const list = kids.get(b.parent_id);
    if (list) list.push(b);
    else kids.set(b.parent_id, [b]);
  }
  if (!note) return null;
  const marked = new Set<string>();
  for (const a of state.attachments ?? []) marked.add(a.block_id);
  for (const s of derived?.spans ?? []) marked.add(s.block_id);
  for (const f of derived?.facts ?? []) marked.add(f.entity);
  for (const p of derived?.pending ?? []) marked.add(typeof p === 'string' ? p : p.block_id);
  const readings = new Map<string, string>();
  for (const r of derived?.ai ?? []) {
    const kind = (r as { kind?: unknown }).kind;
    if (typeof kind === 'string' && kind !== '') readings.set(r.block_id, kind);
  }
  const sorted = new Set<string>();
  const childrenOf = (parent: string): Block[] => {
    const list = kids.get(parent) ?? [];
    if (!sorted.has(parent)) {
      list.sort(bySiblingOrder);
      sorted.add(parent);
    }
    return list;
  };
  const plain = (b: Block) => !b.made_by && !b.author_label && !marked.has(b.id);
  // A line's fold toggle follows its shown children: a line is drawn only when all of them are plain. The head line
  // has no toggle.
  const drawable = (b: Block) => plain(b) && childrenOf(b.id).every(plain);
  if (!plain(note)) return null;

  const noteKids = childrenOf(id);
  const keyOf = entryKeyOf(note);
  const entries: { key: string; at: number; blocks: Block[] }[] = [{ key: keyOf(note), at: note.created_at, blocks: [] }];
  for (const child of noteKids) {
    const key = keyOf(child);
    const last = entries[entries.length - 1];
    if (last.key === key) last.blocks.push(child);
    else entries.push({ key, at: child.created_at, blocks: [child] });
  }

  const rows: FirstRow[] = [];
  // Adds a line and what is drawn under it; false once the rows are full or a line cannot be drawn.
  const add = (b: Block, depth: number, gap: boolean): boolean => {
    if (rows.length >= limit || !drawable(b)) return false;
    const children = childrenOf(b.id);
    const folded = children.length > 0 && collapsed.has(b.id);
    rows.push({ kind: 'line', block: b, depth, gap, hasKids: children.length > 0, folded, reading: readings.get(b.id) ?? 'none' });
    if (folded) return true;
    return children.every((c) => add(c, depth + 1, false));
  };
  const sections = entries.filter((e) => e.blocks.length > 0);
  sections.every((section, i) => {
    const head = i > 0;
    if (head) {
      if (rows.length >= limit) return false;
      rows.push({ kind: 'head', at: section.at, gap: true });
    }
    return section.blocks.every((b, j) => add(b, 0, i > 0 && !head && j === 0));
  });
  return { note, reading: readings.get(id) ?? 'none', content: note.text !== '' || noteKids.length > 0, rows };
}

/** How the person has the frame: its layout and the preferences that change where the note's lines stand. */
export interface FrameLook {
  layout: Layout;
  sidebarOpen: boolean;
  stampsAlways: boolean;
  factMargin: boolean;
}

export function frameLook(win: Window): FrameLook {
  const matches = (q: string) => {
    try {
      return win.matchMedia(q).matches;
    } catch {
      return false;
    }
  };
  return {
    layout: layoutFor(matches(layoutQueries.phone), matches(layoutQueries.compact)),
    sidebarOpen: readKey('k3lto.sidebar') !== 'closed',
    stampsAlways: readKey('k3lto.timestamps') === 'always',
    factMargin: readKey('tovrin.factMargin') !== 'off',
  };
}

const SVG = 'http://www.w3.org/2000/svg';

function el(doc: Document, tag: string, className: string, text?: string): HTMLElement {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** The fold toggle's chevron, as the editor draws it. */
function chevron(doc: Document): SVGElement {
  const svg = doc.createElementNS(SVG, 'svg');
  for (const [k, v] of Object.entries({
    width: '14', height: '14', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', class: 'lucide lucide-chevron-right', 'aria-hidden': 'true',
  })) svg.setAttribute(k, v);
  const path = doc.createElementNS(SVG, 'path');
  path.setAttribute('d', 'm9 18 6-6-6-6');
  svg.append(path);
  return svg;
}

/**
 * Puts a date's text into the copy: at once, or, while the locale's data is still being set up, later (see
 * paintFirstScreen). Meanwhile the element holds a no-break space, which keeps its line's height.
 */
type SpellDate = (node: HTMLElement, text: () => string) => void;

/** One line as the outline editor draws it (not edited): fold toggle, bullet, text and the line's tools. */
function line(
  doc: Document,
  b: Block,
  o: { root: boolean; hasKids: boolean; folded: boolean; reading: string; placeholder: string },
  spell: SpellDate,
): HTMLElement {
  const row = el(doc, 'div', o.root ? 'line line-root' : 'line');
  row.dataset.block = b.id;
  if (o.hasKids && !o.root) {
    const fold = el(doc, 'span', o.folded ? 'fold collapsed' : 'fold');
    fold.append(chevron(doc));
    row.append(fold);
  } else {
    row.append(el(doc, 'span', 'fold-space'));
  }
  row.append(el(doc, 'span', `bullet kind-${o.reading}${o.folded ? ' folded' : ''}`));
  const content = el(doc, 'div', 'line-content');
  const text = el(doc, 'div', 'line-text');
  if (b.text === '') text.append(el(doc, 'span', 'placeholder', o.placeholder));
  else text.textContent = b.text;
  content.append(text);
  const tools = el(doc, 'div', 'line-tools');
  const stamp = el(doc, 'span', 'line-stamp');
  spell(stamp, () => stampText(b));
  tools.append(stamp, el(doc, 'span', 'ui-button ghost icon line-more'));
  row.append(content, tools);
  return row;
}

/**
 * The painted first screen: the frame's boxes as the app's frame has them on a note's page (sidebar, page bar,
 * scroller, details and status boxes, empty) and in the scroller the note page with the note's head, meta line and
 * first rows. The whole copy is inert. Given `datesLater`, its dates are not spelled yet: each is added to the list as
 * a function that spells it, for when the locale's data is set up.
 */
export function paintFirstScreen(doc: Document, screen: FirstScreen, look: FrameLook, datesLater?: (() => void)[]): HTMLElement {
  const spell: SpellDate = (node, text) => {
    if (!datesLater) {
      node.textContent = text();
      return;
    }
    node.textContent = '\u00a0';
    datesLater.push(() => (node.textContent = text()));
  };
  const { layout } = look;
  const nav = sidebarState({ layout, hasNav: true, navOpen: layout === 'medium' ? false : look.sidebarOpen, navPinned: false });
  const viewport = el(doc, 'div', 'app-viewport');
  viewport.dataset.firstScreen = '';
  viewport.inert = true;
  // Over the app's own (still empty) viewport, out of its flow.
  viewport.style.position = 'fixed';
  viewport.style.inset = '0';
  const frame = el(doc, 'div', look.stampsAlways ? 'app frame stamps-always' : 'app frame');
  frame.dataset.layout = layout;
  frame.dataset.nav = nav.shows ? 'open' : 'closed';
  if (nav.overlay) frame.dataset.navMode = 'overlay';
  frame.dataset.detail = 'closed';
  const main = el(doc, 'div', 'main frame-main');
  const bar = el(doc, 'div', 'page-bar');
  bar.dataset.layout = layout;
  const scroll = el(doc, 'div', 'scroll frame-scroll');
  const motion = el(doc, 'div', 'page-motion');
  motion.dataset.motion = 'none';
  const page = el(doc, 'div', look.factMargin ? 'page page-reading thread with-margin' : 'page page-reading thread');
  const tree = el(doc, 'div', 'tree zoom-root');
  const { note } = screen;
  const head = el(doc, 'div', note.text.length > 90 ? 'thread-head long' : 'thread-head');
  head.append(
    line(doc, note, {
      root: true,
      hasKids: false,
      folded: false,
      reading: screen.reading,
      placeholder: placeholderText({ hasFiles: false, isZoomRoot: true, onNotePage: true }),
    }, spell),
  );
  tree.append(head);
  if (screen.content) {
    const meta = el(doc, 'p', 'thread-meta');
    spell(meta, () => dateTime(note.created_at));
    tree.append(meta);
  }
  const body = el(doc, 'div', 'outline-window children thread-body');
  for (const r of screen.rows) {
    const depth = r.kind === 'head' ? 0 : r.depth;
    const row = el(doc, 'div', `outline-row outline-${r.kind}${r.gap ? ' gap' : ''}`);
    row.dataset.depth = String(depth);
    row.style.setProperty('--depth', String(depth));
    if (r.kind === 'head') {
      const date = el(doc, 'h3', 'thread-entry-date');
      spell(date, () => {
        date.title = `Written ${fullTime(r.at)}`;
        return shortDate(r.at);
      });
      row.append(date);
    } else {
      row.append(
        line(doc, r.block, {
          root: false,
          hasKids: r.hasKids,
          folded: r.folded,
          reading: r.reading,
          placeholder: placeholderText({ hasFiles: false, isZoomRoot: false, onNotePage: true }),
        }, spell),
      );
    }
    body.append(row);
  }
  tree.append(body);
  page.append(tree);
  motion.append(page);
  scroll.append(motion);
  main.append(bar, scroll);
  frame.append(el(doc, 'div', 'frame-nav sidebar'), main, el(doc, 'div', 'frame-detail'));
  if (layout !== 'compact') frame.append(el(doc, 'div', 'frame-status'));
  viewport.append(frame);
  return viewport;
}

/** The app has drawn a page of its own (or the first-run screen): the painted copy has had its time. */
const APP_PAGE = '.app-viewport[data-start="ready"] > .frame .frame-scroll .page-motion > :not(.ui-skeleton), .setup-screen';

/**
 * Puts the painted copy in front of the app's viewport and takes it away in the task in which the app draws a page
 * (a mutation observer's callback runs before the next frame), or when the route changes first. False when the app's
 * frame is up already (an answer that came after the app stopped waiting for it): the person may be using it.
 */
export function showUntilAppDraws(win: Window, painted: HTMLElement): boolean {
  const doc = win.document;
  const root = doc.getElementById('root');
  if (!root || root.querySelector('.frame, .setup-screen')) return false;
  const route = win.location.hash;
  const handOver = keepInputForApp(win, painted);
  const done = () => {
    observer.disconnect();
    win.removeEventListener('hashchange', onHash);
    painted.remove();
    handOver();
  };
  const onHash = () => {
    if (win.location.hash !== route) done();
  };
  const observer = new MutationObserver(() => {
    if (root.querySelector(APP_PAGE)) done();
  });
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-start'] });
  win.addEventListener('hashchange', onHash);
  // The app's frame must not fade in over the lines already shown (see global.css).
  doc.documentElement.dataset.firstScreen = 'painted';
  root.before(painted);
  return true;
}

/** Resolves in a task that follows the next frame. */
function afterNextFrame(win: Window): Promise<void> {
  return new Promise((resolve) =>
    win.requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    }),
  );
}

/**
 * Builds the date formatters the painted screen uses (the stamps' day parts, time, date and date with year, the meta
 * line's date and time, the headings' date and their full time), on the page's thread.
 */
export function prepareDateFormats(now = Date.now()): void {
  timeOrDate(now, now);
  timeOrDate(0, now);
  shortDate(now);
  dateTime(now);
  fullTime(now);
}

/** The longest the page counts on the worker that sets up the locale's data: after it, it builds its formatters. */
export const DATES_ASIDE_MS = 1000;

/**
 * Sets up the locale's data for the page's date formats in a worker of the page, on another thread: a page's first
 * date formatter loads that data (50 to 200 ms in chromium), which the browser keeps for all the threads of the page,
 * so that the page's own formatters, built once it is in, are quick. Resolves when the worker is done (or failed, or
 * took too long); null when no worker can be started (a browser without workers, or a content policy that forbids
 * them), where the caller builds them itself.
 */
export function setUpDatesAside(page: Window): Promise<void> | null {
  const win = page as Window & typeof globalThis;
  try {
    if (typeof win.Worker !== 'function' || typeof win.Blob !== 'function') return null;
    const source = `var o=${JSON.stringify(FIRST_SCREEN_DATE_FORMATS)};for(var i=0;i<o.length;i++)new Intl.DateTimeFormat(void 0,o[i]).format(0);postMessage(0)`;
    const url = win.URL.createObjectURL(new win.Blob([source], { type: 'text/javascript' }));
    const worker = new win.Worker(url);
    return new Promise<void>((resolve) => {
      const end = () => {
        win.clearTimeout(timer);
        worker.terminate();
        win.URL.revokeObjectURL(url);
        resolve();
      };
      const timer = win.setTimeout(end, DATES_ASIDE_MS);
      worker.onmessage = end;
      worker.onerror = end;
    });
  } catch {
    return null;
  }
}

/** Rows enough to fill the window (the app's lines are at least 28 px tall). */
const rowsFor = (win: Window) => Math.ceil((win.innerHeight || 800) / 28) + 2;

/**
 * On a note's page, once the early answer is in, paints the note's first screen, unless the app has drawn first, the
 * route changed, the layout is the compact one (its frame is another), or there is nothing this script can draw.
 */
export function startFirstScreen(win: Window): void {
  const early = win.__TOVRIN_FIRST_STATE__;
  const route = parseRoute(win.location.hash);
  if (!early || route.name !== 'block') {
    // Elsewhere the app's first render formats dates: the locale's data is set up before it, as soon as the thread
    // is free. On a note's page the answer may come while it would be set up, and the painter would wait.
    setUpDates(win, /^#\/b\//.test(win.location.hash) ? 'idle' : 'soon');
    return;
  }
  const hash = win.location.hash;
  /** Set while a worker sets up the locale's data (see below); the painted dates are spelled once it is done. */
  let datesAside: Promise<void> | null = null;
  let datesIn = false;
  /** Paints the first screen; says whether it did. */
  const paint = (state: unknown): boolean => {
    if (win.location.hash !== hash || typeof state !== 'object' || state === null) return false;
    const look = frameLook(win);
    if (look.layout === 'compact') return false;
    const screen = firstScreenOf(state as StateSnapshot, route.id, new Set(readTextList('k3lto.collapsed')), rowsFor(win));
    if (!screen) return false;
    if (!datesAside || datesIn) return showUntilAppDraws(win, paintFirstScreen(win.document, screen, look));
    // The lines are drawn now; their dates follow as soon as they cost no more than spelling them.
    const later: (() => void)[] = [];
    const painted = paintFirstScreen(win.document, screen, look, later);
    if (!showUntilAppDraws(win, painted)) return false;
    void datesAside.then(() => {
      if (painted.isConnected) for (const spell of later) spell();
    });
    return true;
  };
  // The app takes the same answer once the painted screen has been drawn: its own work on the answer (the store's
  // load, the first render of the frame) would otherwise run before the browser draws a frame. It is handed over in
  // a task posted after that frame (a message, as React's scheduler posts its work), behind what the page's other
  // scripts asked for on seeing the painted screen: their mutation observers run first (the microtask below), so
  // their frame callbacks and the tasks those post come before the hand-over.
  let decided: (painted: boolean) => void = () => {};
  early.state = early.state.then(async (state) => {
    const doc = win.document;
    if (doc.readyState === 'loading') await new Promise((resolve) => doc.addEventListener('DOMContentLoaded', resolve, { once: true }));
    let painted = false;
    try {
      painted = paint(state);
    } catch {
      // Whatever went wrong here, the app still gets the answer and draws the note itself.
    }
    if (painted) {
      // The app's start waits for the same frame (src/boot/firstScreenDrawn.ts).
      const drawn = Promise.resolve().then(() => afterNextFrame(win));
      early.painted = drawn;
      decided(true);
      await drawn;
    }
    decided(false);
    return state;
  });
  // Unread, a failed answer is no error of the page's: the app reads it and asks again.
  early.state.catch(() => decided(false));
  let paints = false;
  try {
    paints = frameLook(win).layout !== 'compact';
  } catch {
    // Nothing is waited for; the painter still looks again when the answer is in.
  }
  if (!paints) {
    setUpDates(win, 'idle');
    return;
  }
  // The app's script, when it runs before the answer is in, waits a little for the painter (see firstScreenDrawn.ts).
  early.painting = new Promise((resolve) => (decided = resolve));
  // With a record of how this locale spells the painted dates (made by the app on an earlier start), the painter
  // needs no formatter, nor does the app's first render (it spells the same dates from the same record).
  try {
    const recorded = readDatePatterns(win.localStorage, win.navigator);
    early.datePatterns = recorded;
    if (recorded && FIRST_SCREEN_DATE_FORMATS.every((o) => formatKey(o) in recorded)) {
      spellDatesFromRecord(recorded);
      return;
    }
  } catch {
    // No storage: the formatters are built.
  }
  // The locale's data is set up by a worker while the answer is on its way, and the app's start waits a little for
  // it (see firstScreenDrawn.ts). Where none can run, the formatters are built now, while this script runs: left to a
  // task of their own, they waited behind the app's script when it arrived first (its evaluation runs as soon as the
  // page is parsed), and then the answer waited for them.
  datesAside = setUpDatesAside(win);
  if (datesAside) {
    early.dates = datesAside.then(() => void (datesIn = true));
    return;
  }
  try {
    prepareDateFormats();
  } catch {
    // The painter builds what it needs itself.
  }
}

/**
 * Sets up the locale's data for the app's formatters: in a worker, or, where none can run, on the page's thread as
 * soon as it is free or when it is idle.
 */
function setUpDates(win: Window, when: 'soon' | 'idle'): void {
  if (setUpDatesAside(win)) return;
  const setUp = () => {
    try {
      new Intl.DateTimeFormat(undefined, SHORT_DATE).format(0);
    } catch {
      // The app builds its formatters itself.
    }
  };
  if (when === 'idle' && typeof win.requestIdleCallback === 'function') win.requestIdleCallback(setUp);
  else win.setTimeout(setUp, 0);
}
