// The page of a thing without a block of its own (a person, a work, a concept): its facts and the notes that
// mention it; its menu gathers notes about it or merges it into another of its kind.
import { useMemo, useRef, useState } from 'react';
import { Button, Tag } from '../shared/ui/controls';
import { Empty, ListSection, PageLayout, Row, Skeleton } from '../shared/ui/lists';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { truncate } from '../lib/format';
import type { AppStore, Entity } from '../store/appStore';
import { usePublishBar } from '../chrome/PageBar';
import { BarMoreButton } from '../chrome/AppPageBar';
import { useTickData } from '../data/useTickData';
import { useStore } from '../store/useStore';
import { firstLine } from '../lib/factDisplay';
import { FactsList } from './FactsList';
import { MergeDialog } from './MergeDialog';
import './details.css';

function ItemActions({ store, entity, merge }: { store: AppStore; entity: Entity; merge: () => void }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const label = entity.label || entity.id;
  const gather = store.isPluginEnabled('core.gather');
  return (
    <>
      <BarMoreButton anchor={anchor} open={open} onClick={() => setOpen(!open)} />
      {open ? (
        <Menu label="Item actions" anchor={anchor.current} onClose={() => setOpen(false)} align="end" role="menu">
          {gather ? (
            <MenuItem
              onClick={() => {
                setOpen(false);
                store.openCompose(label, entity.kind === 'concept' ? entity.id : null);
              }}
            >
              {`Gather notes about ${truncate(label, 32)}`}
            </MenuItem>
          ) : null}
          <MenuItem
            onClick={() => {
              setOpen(false);
              merge();
            }}
          >
            Merge into…
          </MenuItem>
        </Menu>
      ) : null}
    </>
  );
}

export function EntityPage({ store, id }: { store: AppStore; id: string }) {
  const { data: entity, error, reload } = useTickData(store, () => store.readEntity(id), [store, id]);
  // The mentions are the blocks that still exist, named by their text as it is now.
  useStore((s) => s.blocks.writes, store);
  const [merging, setMerging] = useState(false);
  const live = entity !== null && !entity.deleted && entity.mergedInto === null;
  const bar = useMemo(
    () => ({ actions: live ? <ItemActions store={store} entity={entity} merge={() => setMerging(true)} /> : null }),
    [store, entity, live],
  );
  usePublishBar(bar);

  if (entity === null) {
    return (
      <PageLayout className="detail-entity-page">
        {error !== null ? <Empty action={<Button onClick={reload}>Try again</Button>}>{error}</Empty> : <Skeleton count={4} />}
      </PageLayout>
    );
  }
  const mentions = (Array.isArray(entity.incoming) ? entity.incoming : []).filter((f) => store.blocks.has(f.entity));
  return (
    <PageLayout
      className="detail-entity-page"
      title={
        <>
          {entity.label || entity.id}
          <Tag className="detail-kind">{entity.kind}</Tag>
        </>
      }
    >
      {entity.mergedInto !== null ? (
        <Empty action={<Button onClick={() => store.go({ name: 'entity', id: entity.mergedInto! })}>Open it</Button>}>
          {`Merged into another ${entity.kind}`}
        </Empty>
      ) : (
        <>
          <FactsList store={store} id={entity.id} kind="entity" />
          <ListSection label="Mentioned in">
            {mentions.length === 0 ? (
              <Empty>No note mentions it</Empty>
            ) : (
              mentions.map((f) => (
                <Row
                  key={f.id}
                  title={truncate(firstLine(store.blocks.get(f.entity)?.text) || 'Empty', 120)}
                  subtitle={f.anchor?.quote ? `“${truncate(f.anchor.quote, 60)}”` : undefined}
                  onClick={() => store.jump(f.entity)}
                />
              ))
            )}
          </ListSection>
        </>
      )}
      {merging && live ? <MergeDialog store={store} entity={entity} onClose={() => setMerging(false)} /> : null}
    </PageLayout>
  );
}
