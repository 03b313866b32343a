// The History page: every recent change, grouped by day, with a filter by kind and the paragraphs recently deleted.
import { ChevronDown } from 'lucide-react';
import { useRef, useState } from 'react';
import { Button, SegmentedControl } from '../shared/ui/controls';
import { Empty, ListSection, PageLayout, Row, Skeleton } from '../shared/ui/lists';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { useLayout } from '../lib/layout';
import { cx } from '../shared/ui/classes';
import { relativeTime, truncate } from '../lib/format';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { fullTime } from '../editor/lineText';
import { useTickData } from '../data/useTickData';
import { useStore } from '../store/useStore';
import {
  FILTERS,
  byDay,
  describeChange,
  filtered,
  firstLineOf,
  kindOf,
  plainText,
  trashShown,
  type ChangeEntry,
  type Filter,
  type TrashEntry,
} from './historyLogic';
import { ChangeIcon } from './KindIcon';
import { blockNames } from './names';
import './history.css';

interface Changes {
  changes: ChangeEntry[];
  trash: TrashEntry[];
}

const clock = (t: number) => new Date(t).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });

function FilterChoice({ value, onChange }: { value: Filter; onChange: (f: Filter) => void }) {
  const layout = useLayout();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  if (layout !== 'compact') {
    return <SegmentedControl label="Show" role="group" value={value} options={FILTERS} onChange={onChange} />;
  }
  const label = FILTERS.find((f) => f.id === value)?.label ?? 'All';
  return (
    <>
      <Button ref={anchor} variant="secondary" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {`Show: ${label}`}
        <ChevronDown size={14} aria-hidden="true" />
      </Button>
      {open ? (
        <Menu label="Show" anchor={anchor.current} onClose={() => setOpen(false)}>
          {FILTERS.map((f) => (
            <MenuItem
              key={f.id}
              checked={f.id === value}
              onClick={() => {
                setOpen(false);
                onChange(f.id);
              }}
            >
              {f.label}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
    </>
  );
}

function TrashRow({ store, entry }: { store: AppStore; entry: TrashEntry }) {
  const title = truncate(firstLineOf(entry.text) || 'File', 120);
  const undelete = () => store.undelete(entry.id).catch((e: unknown) => store.toast(errorMessage(e), 'error'));
  return (
    <Row
      className="hist-trash-row"
      aria-label={`Restore ${truncate(title, 60)}`}
      leading={<time title={fullTime(entry.deleted_at)}>{relativeTime(entry.deleted_at)}</time>}
      title={title}
      subtitle={entry.children > 0 ? `and ${entry.children} nested` : undefined}
      trailing={<span className="hist-restore-label">Restore</span>}
      onClick={() => void undelete()}
    />
  );
}

function ChangeRow({ store, change }: { store: AppStore; change: ChangeEntry }) {
  const kind = kindOf(change.kind);
  const words = plainText(describeChange(change, blockNames(store)));
  const text = words !== '' ? words : firstLineOf(change.text) || firstLineOf(change.current_text) || 'Empty';
  const blockId = change.block_id ?? '';
  const block = store.blocks.get(blockId);
  let subtitle: string | undefined;
  if (change.deleted) subtitle = 'Deleted';
  else if (block?.parent_id) {
    const note = store.blocks.get(store.noteOf(blockId));
    subtitle = note ? truncate(firstLineOf(note.text), 80) : undefined;
  }
  return (
    <Row
      className={cx('hist-change', `cat-${kind.category}`)}
      leading={<time className="hist-clock">{clock(change.until)}</time>}
      title={
        <>
          <ChangeIcon kind={change.kind} />
          <span className="hist-kind">{kind.label}</span>
          <span className="hist-what">{truncate(text, 140)}</span>
        </>
      }
      subtitle={subtitle}
      disabled={change.deleted === true}
      onClick={() => store.jump(blockId)}
    />
  );
}

export function HistoryPage({ store }: { store: AppStore }) {
  const [filter, setFilter] = useState<Filter>('all');
  const { data, error, reload } = useTickData(store, () => store.readChanges() as Promise<Changes>, [store]);
  // The rows name blocks and their notes by their text as it is now.
  useStore((s) => s.blocks.writes, store);
  let body;
  if (error !== null && data === null) {
    body = <Empty action={<Button onClick={reload}>Try again</Button>}>{error}</Empty>;
  } else if (data === null) {
    body = <Skeleton count={6} />;
  } else {
    const changes = filtered(Array.isArray(data.changes) ? data.changes : [], filter);
    const trash = Array.isArray(data.trash) ? data.trash : [];
    const withTrash = trashShown(filter, trash);
    body =
      changes.length === 0 && !withTrash ? (
        <Empty>{filter === 'all' ? 'No changes yet' : 'Nothing here yet'}</Empty>
      ) : (
        <>
          {withTrash ? (
            <ListSection label="Recently deleted">
              {trash.map((t) => (
                <TrashRow key={t.id} store={store} entry={t} />
              ))}
            </ListSection>
          ) : null}
          {byDay(changes).map((group) => (
            <ListSection key={group.label} label={group.label}>
              {group.changes.map((c) => (
                <ChangeRow key={c.hlc} store={store} change={c} />
              ))}
            </ListSection>
          ))}
        </>
      );
  }
  return (
    <PageLayout column="list" title="History" className="hist-page" toolbar={<FilterChoice value={filter} onChange={setFilter} />}>
      {body}
    </PageLayout>
  );
}
