// The note page: one note, its head line, its paragraphs grouped into the entries they were written in, and the
// line that continues it.
import { useCallback, useDeferredValue, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { dateTime, relativeTime, shortDate } from '../lib/format';
import { Button } from '../shared/ui/controls';
import { Empty, Skeleton } from '../shared/ui/lists';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { OutlineLine } from '../editor/OutlineTree';
import type { OutlineSection } from '../editor/outlineRows';
import { WindowedOutline } from '../editor/WindowedOutline';
import { fullTime } from '../editor/lineText';
import { editorSlots } from '../editor/slots';
import { useDerived, useSelect } from '../editor/useSelect';
import { EDIT_META_GAP, stackShifts } from './notesLogic';
import './notes.css';

/** Fact-tag boxes in the margin carry this attribute; the page keeps them from overlapping. */
export const FACT_BOX = '[data-fact-box]';

/**
 * What of the page follows the tree only: its entries (the shown children grouped by where they were written) and
 * the folded plugin groups. Read again only when the tree's stamp changes, since it visits every child of the note.
 */
function pageShape(s: AppStore, id: string) {
  const { shown, folded } = s.shownChildren(id);
  const groups = s.entriesOf(id).map((g) => ({ key: g.key, at: g.created_at, ids: g.ids }));
  // Most notes show every child; only when some are left out do the groups need filtering.
  let entries = groups;
  if (shown !== s.children(id)) {
    const shownSet = new Set(shown.map((b) => b.id));
    entries = groups.map((g) => ({ ...g, ids: g.ids.filter((c) => shownSet.has(c)) }));
  }
  return {
    entries: entries.filter((g) => g.ids.length > 0),
    folded: folded.map((g) => `${g.plugin}\t${g.label}\t${g.count}`).join('\n'),
  };
}

function pageView(s: AppStore, id: string) {
  const note = s.blocks.get(id);
  if (!note) return null;
  const kids = s.children(id);
  const files = s.filesOf(id).length;
  // The last line drawn, however deep: when it is blank, it is already where writing goes on.
  let last = id;
  for (;;) {
    const shownKids = s.shownChildren(last).shown;
    if (shownKids.length === 0 || (last !== id && s.isCollapsed(last))) break;
    last = shownKids[shownKids.length - 1].id;
  }
  const lastBlock = last === id ? null : s.blocks.get(last);
  const lastBlank = !!lastBlock && lastBlock.text.trim() === '' && s.filesOf(last).length === 0;
  return {
    created: note.created_at,
    long: note.text.length > 90,
    content: note.text !== '' || kids.length > 0 || files > 0,
    lastBlank,
    margin: s.factMargin && !!editorSlots.factTags,
  };
}

type PageView = NonNullable<ReturnType<typeof pageView>>;
type Entry = ReturnType<typeof pageShape>['entries'][number];
const NO_ENTRIES: Entry[] = [];

const sameIds = (a: readonly string[], b: readonly string[]) =>
  a === b || (a.length === b.length && a.every((x, i) => x === b[i]));
const sameEntries = (a: readonly Entry[], b: readonly Entry[]) =>
  a.length === b.length && a.every((e, i) => e.key === b[i].key && e.at === b[i].at && sameIds(e.ids, b[i].ids));

/** Equal views draw the same page. */
function samePageView(a: PageView | null, b: PageView | null): boolean {
  if (a === null || b === null) return a === b;
  return (Object.keys(a) as (keyof PageView)[]).every((key) => a[key] === b[key]);
}

/**
 * The note's latest activity (the meta line's "edited …"). After a move it walks the whole note, so it is read a
 * moment after each change, in a render of its own, rather than in the render that draws a new line.
 */
function useActivityAt(store: AppStore, id: string): number | null {
  const version = useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  // The page's first render goes without it too (-1), so that a long note's first screen does not wait for it.
  const settled = useDeferredValue(version, -1);
  return useMemo(() => (settled < 0 ? null : store.lastActivityAt(id)), [store, id, settled]);
}

export function NotePage({ store, id }: { store: AppStore; id: string }) {
  const loaded = useSelect(store, (s) => s.loaded);
  const v = useDerived(store, (s) => pageView(s, id), [id], samePageView);
  const treeStamp = useSelect(store, (s) => s.treeStamp(), Object.is);
  const shape = useMemo(() => pageShape(store, id), [store, id, treeStamp]);
  const activityAt = useActivityAt(store, id);
  const pageRef = useRef<HTMLDivElement>(null);
  // The entries keep their array while equal, so that the outline's sections and rows stay as they are.
  const kept = useRef(NO_ENTRIES);
  if (v && !sameEntries(kept.current, shape.entries)) kept.current = shape.entries;
  const entries = v ? kept.current : NO_ENTRIES;
  const foldedKey = v ? shape.folded : '';
  // The entries, each a section headed by its date after the first, then the note's folded plugin groups.
  const sections = useMemo(() => {
    const out: OutlineSection[] = entries.map((entry, i) => ({ key: `${entry.key}-${i}`, head: i > 0, ids: entry.ids }));
    if (foldedKey !== '') {
      const groups = foldedKey.split('\n').map((row) => {
        const [plugin, label, count] = row.split('\t');
        return { plugin, label, count: Number(count) };
      });
      out.push({ key: 'folded', head: false, ids: [], folds: { parent: id, groups } });
    }
    return out;
  }, [entries, foldedKey, id]);

  // Kept while the entries are, so that the outline is not drawn again for every change of the store.
  const heading = useCallback(
    (i: number) => {
      const entry = entries[i];
      return entry ? (
        <h3 className="thread-entry-date" title={`Written ${fullTime(entry.at)}`}>
          {shortDate(entry.at)}
        </h3>
      ) : null;
    },
    [entries],
  );

  const createdAt = v?.created ?? 0;
  const created = useMemo(() => dateTime(createdAt), [createdAt]);

  // Fact tags in the margin never overlap: after each layout change each box moves below the previous one.
  useLayoutEffect(() => {
    const page = pageRef.current;
    // Only fact tags draw such boxes: without them there is nothing to arrange.
    if (!page || !editorSlots.factTags || typeof ResizeObserver !== 'function') return;
    const arrange = () => {
      const boxes = [...page.querySelectorAll<HTMLElement>(FACT_BOX)];
      for (const box of boxes) box.style.setProperty('--fact-shift', '0px');
      const shifts = stackShifts(boxes.map((b) => ({ top: b.getBoundingClientRect().top, height: b.offsetHeight })));
      boxes.forEach((box, i) => box.style.setProperty('--fact-shift', `${shifts[i]}px`));
    };
    const observer = new ResizeObserver(arrange);
    observer.observe(page);
    arrange();
    return () => observer.disconnect();
  }, [v !== null]);

  if (!v) {
    if (!loaded) return <Skeleton count={3} />;
    return (
      <div className="page page-reading thread">
        <Empty action={<Button onClick={() => store.go({ name: 'stream' })}>Back to Notes</Button>}>
          This note no longer exists
        </Empty>
      </div>
    );
  }
  const edited = activityAt !== null && activityAt - v.created > EDIT_META_GAP;
  return (
    <div ref={pageRef} className={cx('page', 'page-reading', 'thread', v.margin && 'with-margin')}>
      <div className="tree zoom-root">
        <header className={cx('thread-head', v.long && 'long')} data-page-title>
          <OutlineLine store={store} id={id} mode="stream" root />
        </header>
        {v.content ? (
          <p className="thread-meta">
            {created}
            {edited ? ` · edited ${relativeTime(activityAt)}` : ''}
          </p>
        ) : null}
        <WindowedOutline
          store={store}
          sections={sections}
          heading={heading}
          className="children thread-body"
        />
        {v.content && !v.lastBlank ? (
          <button type="button" className="keep-writing" onClick={() => store.continueNote(id)}>
            Keep writing
          </button>
        ) : null}
      </div>
    </div>
  );
}
