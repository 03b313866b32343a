// The History tab of the details pane: a paragraph's versions, each with the word diff against the one before it
// and "Restore", and the other changes around it.
import { useMemo, useState } from 'react';
import { Button } from '../shared/ui/controls';
import { Tag } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { relativeTime } from '../lib/format';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { fullTime } from '../editor/lineText';
import { useTickData } from '../data/useTickData';
import { DiffText } from './DiffText';
import { describeChange, historyHeader, kindOf, versionViews, type ChangeEntry, type Part } from './historyLogic';
import { ChangeIcon } from './KindIcon';
import { blockNames } from './names';
import { wordDiff } from './wordDiff';
import './history.css';

const FIRST_SHOWN = 10;
const SHOWN_AFTER = 150;

/** Words of a change, with the blocks they name as links that jump to them. */
export function ChangeWords({ store, parts }: { store: AppStore; parts: readonly Part[] }) {
  return (
    <>
      {parts.map((p, i) =>
        typeof p === 'string' ? (
          <span key={i}>{p}</span>
        ) : (
          <Button key={i} variant="link" className="hist-link" onClick={() => store.jump(p.id)}>
            {p.text}
          </Button>
        ),
      )}
    </>
  );
}

export function BlockHistory({ store, id }: { store: AppStore; id: string }) {
  const present = useStore((s) => s.blocks.get(id)?.text ?? '', store);
  const { data } = useTickData(store, () => store.readBlockHistory(id), [store, id], { delay: SHOWN_AFTER });
  // The entries name other blocks by their text as it is now.
  useStore((s) => s.blocks.writes, store);
  const [all, setAll] = useState(false);
  const entries = useMemo(() => (Array.isArray(data) ? data : []) as ChangeEntry[], [data]);
  const views = useMemo(() => versionViews(entries, present), [entries, present]);
  // The diffs are worked out once per answer, not at every render of the pane.
  const diffs = useMemo(
    () => new Map(views.map((v) => [v.entry.hlc, v.entry.text !== null && v.older !== null ? wordDiff(v.older, v.entry.text) : null])),
    [views],
  );
  if (entries.length === 0) return null;
  const shown = all ? views : views.slice(0, FIRST_SHOWN);
  const names = blockNames(store);
  const now = Date.now();

  const restore = (hlc: string) =>
    store.restoreVersion(id, hlc).catch((e: unknown) => store.toast(errorMessage(e), 'error'));

  return (
    <section className="hist-block" aria-label="History">
      <p className="hist-head">{historyHeader(entries)}</p>
      <ol className="hist-list">
        {shown.map(({ entry, older, current, restorable }) => {
          const kind = kindOf(entry.kind);
          return (
            <li key={entry.hlc} className={cx('ver', `cat-${kind.category}`)}>
              <div className="hist-ver-head">
                <ChangeIcon kind={entry.kind} />
                <span className="hist-kind">{kind.label}</span>
                <time className="hist-time" title={fullTime(entry.at)}>
                  {relativeTime(entry.until, now)}
                </time>
                {current ? <Tag className="hist-current">current</Tag> : null}
                {restorable ? (
                  <Button variant="ghost" className="hist-restore" onClick={() => void restore(entry.hlc)}>
                    Restore
                  </Button>
                ) : null}
              </div>
              <div className="hist-body">
                {entry.text !== null ? (
                  older !== null ? (
                    <DiffText pieces={diffs.get(entry.hlc) ?? []} />
                  ) : (
                    <span className="hist-text">{entry.text === '' ? '(empty)' : entry.text}</span>
                  )
                ) : (
                  <small className="hist-desc">
                    <ChangeWords store={store} parts={describeChange(entry, names)} />
                  </small>
                )}
              </div>
            </li>
          );
        })}
      </ol>
      {views.length > FIRST_SHOWN ? (
        <Button variant="link" className="hist-more" onClick={() => setAll(!all)}>
          {all ? 'Show fewer' : `Show all ${views.length}`}
        </Button>
      ) : null}
    </section>
  );
}
