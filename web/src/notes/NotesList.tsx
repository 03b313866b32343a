// The notes page: the person's notes by latest activity, or all of them as one outline grouped by session.
import { memo, useCallback, useEffect, useMemo, useRef, useState, startTransition } from 'react';
import { dayAndTime } from '../lib/format';
import { Button, Dot, Filter } from '../shared/ui/controls';
import { Empty, PageLayout, Row, Skeleton } from '../shared/ui/lists';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import type { OutlineSection } from '../editor/outlineRows';
import { WindowedOutline } from '../editor/WindowedOutline';
import { useSelect } from '../editor/useSelect';
import { fullTime } from '../editor/lineText';
import {
  filterRows,
  groupByDay,
  keepRows,
  LOAD_MARGIN,
  nextLimit,
  noteRows,
  PAGE_SIZE,
  ROW_HEIGHT,
  rowTime,
  sessionsOf,
  type NoteRowData,
} from './notesLogic';
import './notes.css';

/**
 * Rows of the notes list, built again only when a block or an attachment changed (not at every change of the store:
 * opening the palette or a toast leaves them alone), each row kept while it reads as before.
 */
function useRows(store: AppStore): NoteRowData[] {
  const writes = useSelect(store, (s) => s.blocks.writes, Object.is);
  const attachments = useSelect(store, (s) => s.attachments, Object.is);
  // Numbers every local change of the attachments (a whole-state answer brings a new map).
  const attached = useSelect(store, (s) => s.slices.files.nextEdit(), Object.is);
  const kept = useRef<NoteRowData[]>([]);
  return useMemo(() => (kept.current = keepRows(kept.current, noteRows(store))), [store, writes, attachments, attached]);
}

const NoteRow = memo(function NoteRow({ store, row, fresh }: { store: AppStore; row: NoteRowData; fresh: boolean }) {
  const pending = useSelect(store, (s) => s.isPending(row.note.id));
  const at = row.activity.at;
  const meta = (
    <span className="notes-row-meta">
      {pending ? <Dot busy title="Being read" /> : null}
      {row.files > 0 ? (
        <span className="notes-row-files" title={`${row.files} ${row.files === 1 ? 'file' : 'files'}`}>
          {row.files}
        </span>
      ) : null}
      <time dateTime={new Date(at).toISOString()} title={fullTime(at)}>
        {rowTime(at)}
      </time>
    </span>
  );
  return (
    <Row
      className={cx('note-link', 'notes-row', fresh && 'notes-row-new')}
      data-note-id={row.note.id}
      title={row.title}
      subtitle={row.subtitle === '' ? undefined : row.subtitle}
      lines={2}
      meta={meta}
      onClick={() => store.go({ name: 'block', id: row.note.id })}
    />
  );
});

function ListMode({ store, rows, filter, setFilter }: { store: AppStore; rows: NoteRowData[]; filter: string; setFilter: (f: string) => void }) {
  const [limit, setLimit] = useState(PAGE_SIZE);
  const opened = useRef(Date.now());
  const placeholder = useRef<HTMLDivElement>(null);
  const matching = useMemo(() => filterRows(rows, filter), [rows, filter]);
  const shown = matching.slice(0, limit);
  const left = matching.length - shown.length;

  useEffect(() => {
    const el = placeholder.current;
    if (!el || left <= 0 || typeof IntersectionObserver !== 'function') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) startTransition(() => setLimit((l) => nextLimit(l, matching.length)));
      },
      { rootMargin: `${LOAD_MARGIN}px 0px` },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [left, matching.length]);

  if (matching.length === 0) {
    return (
      <Empty action={<Button onClick={() => setFilter('')}>Clear filter</Button>}>{`No notes match “${filter}”`}</Empty>
    );
  }
  return (
    <div className="notes-list">
      {groupByDay(shown).map((group) => (
        <section key={group.label} className="notes-group">
          <h2 className="notes-day">{group.label}</h2>
          <div className="ui-rows">
            {group.rows.map((row) => (
              <NoteRow key={row.note.id} store={store} row={row} fresh={row.note.created_at > opened.current} />
            ))}
          </div>
        </section>
      ))}
      {left > 0 ? (
        <div ref={placeholder} className="notes-more" style={{ height: `${left * ROW_HEIGHT}px` }} aria-hidden="true" />
      ) : null}
    </div>
  );
}

function OutlineMode({ store }: { store: AppStore }) {
  const key = useSelect(store, (s) =>
    s
      .children(null)
      .map((b) => `${b.id}\t${b.session_id ?? ''}\t${b.created_at}`)
      .join('\n'),
  );
  const sessions = useMemo(() => sessionsOf(store.children(null)), [store, key]);
  const sections = useMemo<OutlineSection[]>(
    () => sessions.map((session, i) => ({ key: `${session.key}-${i}`, head: true, ids: session.ids })),
    [sessions],
  );
  const heading = useCallback((i: number) => <h2 className="notes-session-head">{dayAndTime(sessions[i].at)}</h2>, [sessions]);
  return (
    <div className="notes-outline">
      <WindowedOutline store={store} sections={sections} heading={heading} />
      <button type="button" className="keep-writing" onClick={() => store.newBlockAtEnd()}>
        Keep writing
      </button>
    </div>
  );
}

export function NotesList({ store }: { store: AppStore }) {
  const loaded = useSelect(store, (s) => s.loaded);
  const mode = useSelect(store, (s) => s.streamMode);
  const rows = useRows(store);
  const [filter, setFilter] = useState('');
  const outline = mode === 'outline';
  const toolbar =
    rows.length > 0 || outline ? (
      <>
        {!outline ? <Filter label="Filter notes" placeholder="Filter notes" value={filter} onChange={setFilter} /> : null}
        <Button
          variant="ghost"
          className="notes-mode"
          aria-pressed={outline}
          onClick={() => store.setStreamMode(outline ? 'list' : 'outline')}
        >
          {outline ? 'Show as a list' : 'Show as an outline'}
        </Button>
      </>
    ) : undefined;
  return (
    <PageLayout column="list" title="Notes" count={loaded && rows.length > 0 ? rows.length : undefined} toolbar={toolbar} className="notes-page">
      {!loaded ? (
        <Skeleton count={5} />
      ) : outline ? (
        <OutlineMode store={store} />
      ) : rows.length === 0 ? (
        <Empty
          action={
            <Button variant="primary" className="new-note-inline" onClick={() => store.newNote()}>
              New note
            </Button>
          }
        >
          No notes yet
        </Empty>
      ) : (
        <ListMode store={store} rows={rows} filter={filter} setFilter={setFilter} />
      )}
    </PageLayout>
  );
}
