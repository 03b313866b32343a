// The two search surfaces: the command palette (a modal over any page) and the search page (route "search"), each
// drawn inside its frame (SearchFrames.tsx), which the page's first script holds; this one is loaded on first use.
import { Search as SearchIcon, SlidersHorizontal, X } from 'lucide-react';
import { Fragment, useCallback, useEffect, useId, useLayoutEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { useIsPresent } from 'motion/react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button, IconButton, Menu, MenuItem, cx, useLayout } from '../shared/ui';
import { SEARCH_INPUT, type SearchDraft } from './SearchFrames';
import { useSearchModel, type SearchModel } from './searchModel';
import {
  FILTER_TERMS, appendTerm, filterTerm, highlightParts, invalidFiltersText, type SearchItem,
} from './searchLogic';
import { DEFAULT_HEIGHTS, entryOffsets, listEntries, revealTop, visibleRange, type EntryHeights, type ListEntry } from './resultWindow';
import './search.css';

/** The query's words in the text, in `strong` elements. */
function Highlighted({ text, q }: { text: string; q: string }) {
  return (
    <>
      {highlightParts(text, q).map((part, i) =>
        part.hit ? (
          <strong key={i} className="search-hit">
            {part.text}
          </strong>
        ) : (
          <Fragment key={i}>{part.text}</Fragment>
        ),
      )}
    </>
  );
}

interface FieldProps {
  value: string;
  onChange: (value: string) => void;
  onComposing: (composing: boolean) => void;
  onKeyDown: (e: KeyboardEvent<HTMLInputElement>) => void;
  inputRef: RefObject<HTMLInputElement | null>;
  listId: string;
  activeId: string | undefined;
  filters?: boolean;
}

function SearchField({ value, onChange, onComposing, onKeyDown, inputRef, listId, activeId, filters }: FieldProps) {
  const [menu, setMenu] = useState<HTMLElement | null>(null);
  const pick = (term: string) => {
    setMenu(null);
    const next = appendTerm(value, term);
    onChange(next.text);
    requestAnimationFrame(() => {
      const input = inputRef.current;
      if (!input) return;
      input.focus({ preventScroll: true });
      input.setSelectionRange(next.caret, next.caret);
    });
  };
  return (
    <div className="search-field">
      <SearchIcon size={16} aria-hidden="true" />
      <input
        {...SEARCH_INPUT}
        ref={inputRef}
        aria-expanded="true"
        aria-controls={listId}
        aria-activedescendant={activeId}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onCompositionStart={() => onComposing(true)}
        onCompositionEnd={(e) => {
          onComposing(false);
          onChange(e.currentTarget.value);
        }}
        onKeyDown={onKeyDown}
      />
      {value !== '' ? (
        <IconButton
          label="Clear search"
          variant="ghost"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            onChange('');
            inputRef.current?.focus();
          }}
        >
          <X size={14} aria-hidden="true" />
        </IconButton>
      ) : null}
      {filters ? (
        <>
          <Button variant="ghost" aria-expanded={menu !== null} onClick={(e) => setMenu(menu ? null : e.currentTarget)}>
            <SlidersHorizontal size={14} aria-hidden="true" /> Filters
          </Button>
          {menu ? (
            <Menu label="Filters" anchor={menu} onClose={() => setMenu(null)} align="end" className="search-filter-menu">
              {FILTER_TERMS.map(({ term, hint }) => (
                <MenuItem key={term} onClick={() => pick(term)}>
                  <code>{term}</code> <span className="search-filter-hint">{hint}</span>
                </MenuItem>
              ))}
            </Menu>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

/** The server's verdict on each filter term of the query, as chips. */
function FilterChips({ model }: { model: SearchModel }) {
  const filters = model.result?.filters ?? [];
  if (filters.length === 0) return null;
  return (
    <div className="search-chips" aria-label="Filters in this search">
      {filters.map((f, i) => (
        <span key={i} className={cx('search-chip', f.ok ? 'on' : 'error')} title={f.note ?? undefined}>
          {filterTerm(f)}
        </span>
      ))}
    </div>
  );
}

interface ListProps {
  model: SearchModel;
  q: string;
  active: number;
  listId: string;
  compact: boolean;
  /** Only the rows near the list's own visible part are drawn (the palette, whose list scrolls by itself). */
  windowed?: boolean;
  onHover?: (index: number) => void;
  onRun: (item: SearchItem) => void;
}

const optionId = (listId: string, index: number) => `${listId}-${index}`;

/** How far beyond the shown part of a windowed list rows are drawn, in pixels. */
const OVERSCAN = 240;
/** The shown height assumed before the list has been laid out: the palette's tallest. */
const FIRST_HEIGHT = 560;

function ResultList({ model, q, active, listId, compact, windowed = false, onHover, onRun }: ListProps) {
  const listRef = useRef<HTMLDivElement | null>(null);
  const activeRef = useRef<HTMLDivElement | null>(null);
  const items = model.items;
  const noteLoading = model.loading && !items.some((i) => i.group === 'Notes');
  const entries = useMemo(() => listEntries(items, noteLoading), [items, noteLoading]);
  const [heights, setHeights] = useState<EntryHeights>(DEFAULT_HEIGHTS);
  const offsets = useMemo(() => entryOffsets(entries, heights), [entries, heights]);
  const activeEntry = useMemo(() => entries.findIndex((e) => e.kind === 'row' && e.index === active), [entries, active]);
  // Windowed: the scroller's position and height are followed from its scroll events and a resize observer, and the
  // list is drawn again only when they change which rows are drawn; the kinds' heights are read once from the first
  // drawn header and row, and the active row is scrolled into view before the frame is painted (the field's active
  // descendant is always drawn). Nothing reads the layout during a render or its effects, which would lay the page
  // out again before each frame.
  const view = useRef({ top: 0, height: FIRST_HEIGHT });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const range = windowed ? visibleRange(offsets, view.current.top, view.current.height, OVERSCAN) : { start: 0, end: entries.length };
  const drawn = useRef({ offsets, range });
  drawn.current = { offsets, range };
  const follow = useCallback((top: number, height: number) => {
    view.current = { top, height };
    const next = visibleRange(drawn.current.offsets, top, height, OVERSCAN);
    if (next.start !== drawn.current.range.start || next.end !== drawn.current.range.end) redraw();
  }, []);
  // The resize observer reports after a layout, when reading the drawn rows' boxes costs no layout of its own.
  useEffect(() => {
    const list = listRef.current;
    if (!windowed || !list || typeof ResizeObserver !== 'function') return;
    let measured = false;
    const observer = new ResizeObserver(() => {
      if (!measured) {
        const head = list.querySelector<HTMLElement>('.search-group');
        const row = list.querySelector<HTMLElement>('.search-row');
        if (head && row) {
          measured = true;
          // The dialog may still be scaling in: box measurements include that scale, which the list's own box gives.
          const scale = list.getBoundingClientRect().height / list.offsetHeight || 1;
          const next = { head: head.getBoundingClientRect().height / scale, row: row.getBoundingClientRect().height / scale };
          setHeights((h) => (h.head === next.head && h.row === next.row ? h : { ...h, ...next }));
        }
      }
      follow(view.current.top, list.clientHeight || FIRST_HEIGHT);
    });
    observer.observe(list);
    return () => observer.disconnect();
  }, [windowed, follow]);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!windowed || !list || activeEntry < 0) return;
    // The offsets start below the list's top padding (4 px in the style sheet).
    const pad = 4;
    const { top, height } = view.current;
    const wanted = revealTop(offsets, activeEntry, top - pad, height - 2 * pad) + pad;
    if (Math.abs(wanted - top) < 1) return;
    list.scrollTop = wanted;
    follow(list.scrollTop, height);
  }, [windowed, offsets, activeEntry, follow]);
  useEffect(() => {
    if (!windowed) activeRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [active, windowed]);
  const onScroll = windowed
    ? () => {
        const list = listRef.current;
        if (list) follow(list.scrollTop, view.current.height);
      }
    : undefined;

  const draw = (entry: ListEntry) => {
    if (entry.kind === 'skeleton') return <div key={entry.key} className="search-skeleton" aria-hidden="true" />;
    if (entry.kind === 'head') {
      return (
        <div key={entry.key} className="search-group" role="presentation">
          {entry.group}
          {entry.group === 'Notes' && model.result ? <span className="search-total">{model.result.total}</span> : null}
        </div>
      );
    }
    const i = entry.index;
    const item = items[i];
    return (
      <div
        key={entry.key}
        ref={i === active ? activeRef : undefined}
        id={optionId(listId, i)}
        role="option"
        aria-selected={i === active}
        aria-setsize={items.length}
        aria-posinset={i + 1}
        className={cx('search-row', i === active && 'on')}
        onMouseMove={() => onHover?.(i)}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => onRun(item)}
      >
        {item.group === 'Notes' ? <span className={cx('search-icon', item.nested ? 'nested' : 'note')} aria-hidden="true" /> : null}
        <span className="search-label">
          {item.group === 'Notes' || compact ? <Highlighted text={item.label} q={q} /> : item.label}
        </span>
        {item.hint ? <span className="search-hint">{item.hint}</span> : null}
        {i === active && onHover ? <span className="search-enter">↵ open</span> : null}
      </div>
    );
  };
  const above = offsets[range.start];
  const below = offsets[entries.length] - offsets[range.end];
  return (
    <div className="search-list" role="listbox" id={listId} aria-label="Results" ref={listRef} onScroll={onScroll}>
      {above > 0 ? <div className="search-spacer" aria-hidden="true" style={{ height: above }} /> : null}
      {entries.slice(range.start, range.end).map(draw)}
      {below > 0 ? <div className="search-spacer" aria-hidden="true" style={{ height: below }} /> : null}
    </div>
  );
}

/** Arrow keys and Enter over the list; returns the key handler. */
function listKeys(
  count: number,
  active: number,
  setActive: (n: number) => void,
  floor: number,
  composing: boolean,
  run: () => void,
) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (composing || e.nativeEvent.isComposing) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive(Math.min(count - 1, active + 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive(Math.max(floor, active - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      run();
    }
  };
}

function Failure({ model }: { model: SearchModel }) {
  if (!model.error) return null;
  return (
    <div className="search-error" role="alert">
      {model.error}{' '}
      <Button variant="ghost" onClick={model.retry}>
        Try again
      </Button>
    </div>
  );
}

/**
 * The command palette's search, inside its dialog (SearchFrames.tsx): the field takes over what was typed before this
 * script arrived.
 */
export function PaletteSearch({ store, draft }: { store: AppStore; draft: SearchDraft }) {
  const mode = useStore((s) => s.paletteMode, store);
  const [field, setField] = useState(draft.text);
  const [query, setQuery] = useState(draft.text);
  const [composing, setComposing] = useState(false);
  const [active, setActive] = useState(0);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const listId = useId();
  const model = useSearchModel(store, query, mode === 'compose');
  const items = model.items;
  const shown = Math.min(active, items.length - 1);
  // Also when the palette is opened again while it is still closing: the same dialog comes back. The focus moves in
  // the commit that puts this field in place of the stand-in one, so that no key typed meanwhile misses the field.
  const present = useIsPresent();
  useLayoutEffect(() => {
    if (present) inputRef.current?.focus();
  }, [present]);

  const change = (value: string) => {
    setField(value);
    setActive(0);
    if (!composing) setQuery(value);
  };
  const run = (item: SearchItem | undefined) => {
    if (!item) return;
    store.closePalette();
    item.run();
  };
  const q = query.trim();
  return (
    <>
      <SearchField
        value={field}
        onChange={change}
        onComposing={(c) => {
          setComposing(c);
        }}
        onKeyDown={listKeys(items.length, shown, setActive, 0, composing, () => run(items[shown]))}
        inputRef={inputRef}
        listId={listId}
        activeId={shown >= 0 ? optionId(listId, shown) : undefined}
      />
      <FilterChips model={model} />
      <ResultList model={model} q={q} active={shown} listId={listId} compact={false} windowed onHover={setActive} onRun={run} />
      <Failure model={model} />
      {q !== '' && items.length === 0 && !model.loading && !model.error ? (
        <div className="palette-empty">Nothing matches “{q}”</div>
      ) : null}
      <SearchFoot model={model} q={q} />
    </>
  );
}

/** The lines under the results: no notes, the filters the server could not use, how many notes are listed. */
function SearchFoot({ model, q }: { model: SearchModel; q: string }): ReactNode {
  const result = model.result;
  if (!result) return null;
  const invalid = invalidFiltersText(result.filters);
  const listed = model.items.filter((i) => i.group === 'Notes').length;
  return (
    <>
      {result.total === 0 ? <div className="search-none">No notes match “{q}”</div> : null}
      {invalid ? <div className="search-invalid">{invalid}</div> : null}
      {listed < result.total ? (
        <div className="search-more">
          {listed} of {result.total}
        </div>
      ) : null}
    </>
  );
}

/**
 * The search page's search, inside its box (SearchFrames.tsx): the field follows the route's query, starting with what
 * was typed before this script arrived; Enter without an active row puts the query in the hash.
 */
export function PageSearch({ store, q: routeQuery, draft }: { store: AppStore; q: string; draft: SearchDraft }) {
  const layout = useLayout();
  const compact = layout === 'compact';
  const [taken] = useState(() => ({ text: draft.text, focused: draft.focused }));
  const [field, setField] = useState(taken.text);
  const [query, setQuery] = useState(taken.text);
  const [composing, setComposing] = useState(false);
  const [active, setActive] = useState(-1);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const listId = useId();
  const model = useSearchModel(store, query);
  const items = model.items;
  const seenQuery = useRef(routeQuery);
  useEffect(() => {
    if (seenQuery.current === routeQuery) return;
    seenQuery.current = routeQuery;
    setField(routeQuery);
    setQuery(routeQuery);
  }, [routeQuery]);
  // In the commit that replaces the stand-in field: a key typed before the focus came back would reach the page
  // and start a note.
  useLayoutEffect(() => {
    if (taken.focused) inputRef.current?.focus();
  }, [taken]);

  const change = (value: string) => {
    setField(value);
    store.nav.searchQuery = value;
    setActive(-1);
    if (!composing) setQuery(value);
  };
  const enter = () => {
    const item = active >= 0 ? items[active] : undefined;
    if (item) {
      item.run();
      return;
    }
    store.go({ name: 'search', q: field.trim() });
    if (compact) inputRef.current?.blur();
  };
  const q = query.trim();
  return (
    <>
      <SearchField
        value={field}
        onChange={change}
        onComposing={setComposing}
        onKeyDown={listKeys(items.length, active, setActive, -1, composing, enter)}
        inputRef={inputRef}
        listId={listId}
        activeId={active >= 0 ? optionId(listId, active) : undefined}
        filters
      />
      <FilterChips model={model} />
      <ResultList
        model={model}
        q={q}
        active={active}
        listId={listId}
        compact={compact}
        onHover={compact ? undefined : setActive}
        onRun={(item) => item.run()}
      />
      <Failure model={model} />
      <SearchFoot model={model} q={q} />
    </>
  );
}
