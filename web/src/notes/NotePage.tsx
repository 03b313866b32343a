// The note page: one note, its head line, its paragraphs grouped into the entries they were written in, and the
// line that continues it.
import { useLayoutEffect, useRef } from 'react';
import { dateTime, relativeTime, shortDate } from '../shared/feedback/format';
import { Button } from '../shared/ui/controls';
import { Empty, Skeleton } from '../shared/ui/lists';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { OutlineLine, OutlineTree } from '../editor/OutlineTree';
import { fullTime } from '../editor/lineText';
import { editorSlots } from '../editor/slots';
import { useSelect } from '../editor/useSelect';
import { EDIT_META_GAP, stackShifts } from './notesLogic';
import './notes.css';

/** Fact-tag boxes in the margin carry this attribute; the page keeps them from overlapping. */
export const FACT_BOX = '[data-fact-box]';

function pageView(s: AppStore, id: string) {
  const note = s.blocks.get(id);
  if (!note) return null;
  const kids = s.children(id);
  const files = s.filesOf(id).length;
  const { shown, folded } = s.shownChildren(id);
  const shownSet = new Set(shown.map((b) => b.id));
  const entries = s
    .entriesOf(id)
    .map((g) => ({ key: g.key, at: g.created_at, ids: g.ids.filter((c) => shownSet.has(c)) }))
    .filter((g) => g.ids.length > 0);
  const last = kids[kids.length - 1];
  const lastBlank =
    !!last && last.text.trim() === '' && s.children(last.id).length === 0 && s.filesOf(last.id).length === 0;
  const activity = s.activity(id);
  return {
    created: note.created_at,
    long: note.text.length > 90,
    content: note.text !== '' || kids.length > 0 || files > 0,
    activityAt: activity?.at ?? note.created_at,
    entries: JSON.stringify(entries),
    folded: folded.map((g) => `${g.plugin}\t${g.label}\t${g.count}`).join('\n'),
    lastBlank,
    margin: s.factMargin && !!editorSlots.factTags,
  };
}

export function NotePage({ store, id }: { store: AppStore; id: string }) {
  const loaded = useSelect(store, (s) => s.loaded);
  const v = useSelect(store, (s) => pageView(s, id));
  const pageRef = useRef<HTMLDivElement>(null);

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
  const entries = JSON.parse(v.entries) as { key: string; at: number; ids: string[] }[];
  const folded =
    v.folded === ''
      ? []
      : v.folded.split('\n').map((row) => {
          const [plugin, label, count] = row.split('\t');
          return { plugin, label, count: Number(count) };
        });
  const edited = v.activityAt - v.created > EDIT_META_GAP;
  return (
    <div ref={pageRef} className={cx('page', 'page-reading', 'thread', v.margin && 'with-margin')}>
      <div className="tree zoom-root">
        <header className={cx('thread-head', v.long && 'long')} data-page-title>
          <OutlineLine store={store} id={id} mode="stream" root />
        </header>
        {v.content ? (
          <p className="thread-meta">
            {dateTime(v.created)}
            {edited ? ` · edited ${relativeTime(v.activityAt)}` : ''}
          </p>
        ) : null}
        <div className="children thread-body">
          {entries.map((entry, i) => (
            <section key={`${entry.key}-${i}`} className="thread-entry">
              {i > 0 ? (
                <h3 className="thread-entry-date" title={`Written ${fullTime(entry.at)}`}>
                  {shortDate(entry.at)}
                </h3>
              ) : null}
              {entry.ids.map((child) => (
                <OutlineTree key={child} store={store} id={child} mode="stream" />
              ))}
            </section>
          ))}
          {folded.length > 0 ? (
            <section className="thread-entry thread-folded">
              {folded.map((g) => (
                <div key={g.plugin} className="line plugin-fold">
                  <span className="fold-space" aria-hidden="true" />
                  <span className="bullet ghost" aria-hidden="true" />
                  <button
                    type="button"
                    className="plugin-fold-button"
                    title={`Folded: ${g.label}'s blocks here. Click to show them in this note.`}
                    onClick={() => store.toggleFold(id, g.plugin)}
                  >
                    {`${g.count} from ${g.label}`}
                  </button>
                </div>
              ))}
            </section>
          ) : null}
        </div>
        {v.content && !v.lastBlank ? (
          <button type="button" className="keep-writing" onClick={() => store.continueNote(id)}>
            Keep writing
          </button>
        ) : null}
      </div>
    </div>
  );
}
