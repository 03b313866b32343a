// The details pane ("Details"): everything known about the selected paragraph, or the thing selected on a view
// page, with the paragraph's history as its second tab.
import { useLayoutEffect, useRef, useState } from 'react';
import { Button, SegmentedControl } from '../shared/ui/controls';
import { DetailPane } from '../shared/ui/DetailPane';
import { Empty, Skeleton } from '../shared/ui/lists';
import { useLayout } from '../lib/layout';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { useTickData } from '../data/useTickData';
import { DetailTray } from '../actions/Tray';
import { BlockHistory } from '../history/BlockHistory';
import { FactsList } from './FactsList';
import { quoteText, writtenLine } from './detailsLogic';
import { BoardMoveTo } from '../views/MoveTo';
import { paneRoute } from './paneRoute';
import './details.css';

export { paneRoute };

const TABS = [
  { id: 'about', label: 'Facts' },
  { id: 'history', label: 'History' },
] as const;

function Quote({ text }: { text: string }) {
  const ref = useRef<HTMLQuoteElement>(null);
  const [overflows, setOverflows] = useState(false);
  const [open, setOpen] = useState(false);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && !open) setOverflows(el.scrollHeight > el.clientHeight + 1);
  }, [text, open]);
  return (
    <div className="detail-quote-box">
      <blockquote ref={ref} className={cx('detail-quote', open && 'open')}>
        {text}
      </blockquote>
      {overflows || open ? (
        <Button variant="link" className="detail-more" onClick={() => setOpen(!open)}>
          {open ? 'Less' : 'More'}
        </Button>
      ) : null}
    </div>
  );
}

function EntityView({ store, id }: { store: AppStore; id: string }) {
  const { data: entity, error, reload } = useTickData(store, () => store.readEntity(id), [store, id]);
  // "Go to the note" shows while the block it names still exists.
  useStore((s) => s.blocks.writes, store);
  if (entity === null) {
    return error !== null ? (
      <Empty action={<Button onClick={reload}>Try again</Button>}>{error}</Empty>
    ) : (
      <Skeleton count={3} />
    );
  }
  const from = (Array.isArray(entity.incoming) ? entity.incoming : []).find((f) => store.blocks.has(f.entity));
  return (
    <div className="detail-entity">
      <p className="detail-kind-line">{entity.kind}</p>
      <blockquote className="detail-quote">{entity.label || 'Untitled item'}</blockquote>
      <div className="detail-actions">
        <Button variant="ghost" onClick={() => store.go({ name: 'entity', id: entity.id })}>
          Open page
        </Button>
        {from ? (
          <Button
            variant="ghost"
            onClick={() => {
              store.closeOverlays();
              store.jump(from.entity);
            }}
          >
            Open note
          </Button>
        ) : null}
      </div>
      <FactsList store={store} id={entity.id} kind="entity" />
    </div>
  );
}

function BlockView({ store, id, tab }: { store: AppStore; id: string; tab: string }) {
  const block = useStore((s) => s.blocks.get(id), store);
  const hasFiles = useStore((s) => s.filesOf(id).length > 0, store);
  const onNote = useStore((s) => s.route.name === 'block', store);
  if (!block) return <Empty>Select a paragraph</Empty>;
  return (
    <div className="detail-block">
      <Quote text={quoteText(block.text, hasFiles)} />
      <p className="detail-written">{writtenLine(block)}</p>
      <DetailTray store={store} blockId={id} />
      {!onNote ? (
        <div className="detail-actions">
          <Button
            variant="ghost"
            onClick={() => {
              store.closeOverlays();
              store.jump(id);
            }}
          >
            Open note
          </Button>
        </div>
      ) : null}
      {tab === 'history' ? <BlockHistory store={store} id={id} /> : <FactsList store={store} id={id} kind="block" />}
    </div>
  );
}

export function DetailsPane({ store }: { store: AppStore }) {
  const layout = useLayout();
  const shown = useStore((s) => s.detailsShown() && paneRoute(s), store);
  const selected = useStore((s) => s.selectedId, store);
  const tab = useStore((s) => s.inspectorTab, store);
  const onView = useStore((s) => s.route.name === 'view' || s.route.name === 'lens', store);
  const known = useStore((s) => (selected ? s.blocks.has(selected) : false), store);
  const entity = onView && selected !== null && !known;

  return (
    <DetailPane
      open={shown}
      layout={layout}
      title="Details"
      label="Details"
      className="detail-pane"
      onClose={() => store.toggleInspector()}
      tabs={
        entity ? undefined : (
          <SegmentedControl
            label="Details"
            className="detail-tabs"
            value={tab === 'history' ? 'history' : 'about'}
            options={TABS}
            onChange={(t) => store.setInspectorTab(t)}
          />
        )
      }
    >
      {entity ? (
        <EntityView store={store} id={selected} />
      ) : selected === null || !known ? (
        <Empty>Select a paragraph</Empty>
      ) : (
        <>
          {onView ? <BoardMoveTo store={store} id={selected} /> : null}
          <BlockView store={store} id={selected} tab={tab} />
        </>
      )}
    </DetailPane>
  );
}
