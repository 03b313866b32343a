// Gather: the Gather page (route `gather`: ask, concepts, saved pages) and a gathered page (routes `compose` and
// `view`): the paragraphs the notes server picked, each as its own outline, arranged by hand once saved.
import { useSpaceStatus } from '../data/spaceStatus';
import { useState } from 'react';
import { ArrowDown, ArrowUp, MoreHorizontal, Pin, X } from 'lucide-react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button, IconButton, Input, Tag } from '../shared/ui/controls';
import { Empty, PageLayout, Row } from '../shared/ui/lists';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { cx } from '../shared/ui/classes';
import { shortDate, truncate } from '../lib/format';
import { OutlineTree } from '../editor';
import { pluginsRoute } from '../router/route';
import { builtInsOn } from '../store/slices/plugins';
import { gatheredSections, gatherMeta } from './gatherLogic';

const GATHER = 'core.gather';
const SKELETON_WIDTHS = [72, 88, 54, 80];

function GatherSkeleton() {
  return (
    <div className="ui-skeleton gather-skeleton" role="status" aria-label="Gathering">
      {SKELETON_WIDTHS.map((w) => (
        <div className="ui-skeleton-row" key={w}>
          <span className="ui-skeleton-bar" style={{ width: '28%' }} />
          <span className="ui-skeleton-bar" style={{ width: `${w}%` }} />
          <span className="ui-skeleton-bar" style={{ width: `${w - 22}%` }} />
        </div>
      ))}
    </div>
  );
}

function ArrangeTools({ store, id, first, last, touch }: { store: AppStore; id: string; first: boolean; last: boolean; touch: boolean }) {
  const [anchor, setAnchor] = useState<HTMLButtonElement | null>(null);
  const [open, setOpen] = useState(false);
  const up = () => void store.arrangePage('move', id, 'up');
  const down = () => void store.arrangePage('move', id, 'down');
  const drop = () => void store.arrangePage('drop', id, '');
  if (touch) {
    return (
      <>
        <IconButton ref={setAnchor} label="Arrange" variant="ghost" aria-haspopup="menu" onClick={() => setOpen(!open)}>
          <MoreHorizontal size={15} aria-hidden="true" />
        </IconButton>
        {open ? (
          <Menu label="Arrange" anchor={anchor} onClose={() => setOpen(false)} role="menu" align="end">
            <MenuItem disabled={first} onClick={() => (setOpen(false), up())}>Move up</MenuItem>
            <MenuItem disabled={last} onClick={() => (setOpen(false), down())}>Move down</MenuItem>
            <MenuItem onClick={() => (setOpen(false), drop())}>Take off this page</MenuItem>
          </Menu>
        ) : null}
      </>
    );
  }
  return (
    <span className="gp-arrange">
      <IconButton label="Move up" variant="ghost" disabled={first} onClick={up}>
        <ArrowUp size={15} aria-hidden="true" />
      </IconButton>
      <IconButton label="Move down" variant="ghost" disabled={last} onClick={down}>
        <ArrowDown size={15} aria-hidden="true" />
      </IconButton>
      <IconButton label="Take off this page" variant="ghost" onClick={drop}>
        <X size={15} aria-hidden="true" />
      </IconButton>
    </span>
  );
}

export function GatheredPage({ store }: { store: AppStore }) {
  const page = useStore((s) => s.page, store);
  useStore((s) => s.blocks.writes, store);
  const touch = useStore((s) => s.layout() !== 'wide', store);
  if (!page) return null;
  const title = page.viewId ? page.title : `“${page.title}”`;
  const data = page.viewId ? (page.data ?? page.model) : page.data;
  const sections = gatheredSections(store, data);
  const meta = gatherMeta(store, data);
  let body;
  if (page.loading) body = <GatherSkeleton />;
  else if (page.error !== null) {
    body = (
      <div className="view-error" role="alert">
        <p>{page.error}</p>
        <Button onClick={() => void store.reloadView()}>Try again</Button>
      </div>
    );
  } else if (sections.length === 0) {
    body = (
      <Empty action={<Button onClick={() => store.go({ name: 'gather' })}>Ask something else</Button>}>
        Nothing you&apos;ve written fits this yet
      </Empty>
    );
  } else {
    const all = sections.flatMap((s) => s.items);
    body = sections.map((s, si) => (
      <section key={si} className="gp-section">
        {sections.length > 1 ? <h2 className="gp-section-label">{s.label}</h2> : null}
        {s.items.map((item) => {
          const note = item.note;
          const at = all.indexOf(item);
          return (
            <article key={item.id} className="gp-item" data-block={item.id}>
              <div className="gp-source">
                {note ? (
                  <Button variant="ghost" className="gp-note" onClick={() => store.jump(item.id)}>
                    {truncate(note || 'Note', 60)}
                  </Button>
                ) : null}
                <span className="gp-date">{item.created ? shortDate(item.created) : ''}</span>
                {page.viewId ? (
                  <ArrangeTools store={store} id={item.id} first={at === 0} last={at === all.length - 1} touch={touch} />
                ) : null}
              </div>
              <OutlineTree store={store} id={item.id} mode="page" />
            </article>
          );
        })}
      </section>
    ));
  }
  return (
    <PageLayout column="reading" title={title} className="gathered">
      {meta ? <p className="gp-meta">{meta}</p> : null}
      {body}
    </PageLayout>
  );
}

/** The Gather page: ask for notes about something, the main concepts, and the saved pages. */
export function GatherPage({ store }: { store: AppStore }) {
  const views = useStore((s) => s.views, store);
  const concepts = useStore((s) => s.derived.concepts, store);
  useStore((s) => s.unpinnedViews, store);
  const compact = useStore((s) => s.layout() === 'compact', store);
  useStore((s) => s.isPluginEnabled(GATHER), store);
  useStore((s) => s.pins, store);
  const [text, setText] = useState('');
  const space = useSpaceStatus().current;
  if (!builtInsOn()) {
    return (
      <PageLayout title="Gather">
        <Empty action={<Button onClick={() => store.go({ name: 'stream' })}>Notes</Button>}>Gather isn&apos;t available</Empty>
      </PageLayout>
    );
  }
  if (!store.isPluginEnabled(GATHER)) {
    const turnOn = space ? <Button onClick={() => store.go(pluginsRoute('space', GATHER))}>Turn on</Button> : undefined;
    return (
      <PageLayout title="Gather">
        <Empty action={turnOn}>{`Gather is off in ${space?.name ?? 'this space'}`}</Empty>
      </PageLayout>
    );
  }
  const top = [...concepts]
    .map((c) => ({ label: typeof c.label === 'string' ? c.label : '', count: typeof c.count === 'number' ? c.count : 0 }))
    .filter((c) => c.label !== '')
    .sort((a, b) => b.count - a.count)
    .slice(0, 6);
  const submit = () => {
    const intent = text.trim();
    if (intent !== '') store.openCompose(intent);
  };
  return (
    <PageLayout title="Gather" className="gather-page">
      <form
        className="ask-field"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <Input
          autoFocus={!compact}
          placeholder="Gather notes about…"
          aria-label="Gather notes about"
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
        />
        <Button type="submit" variant="primary" disabled={text.trim() === ''}>
          Gather
        </Button>
      </form>
      {top.length > 0 ? (
        <div className="gather-tags" role="group" aria-label="Concepts">
          {top.map((c) => (
            <Tag key={c.label} onClick={() => store.openCompose(c.label)}>
              {c.label}
            </Tag>
          ))}
        </div>
      ) : null}
      <h2 className="gather-saved-head">Saved</h2>
      {views.length === 0 ? (
        <Empty>Nothing saved yet</Empty>
      ) : (
        views.map((v) => {
          const intent = typeof v.intent === 'string' ? v.intent : v.id;
          const pinned = store.isViewPinned(v.id);
          return (
            <div key={v.id} className="views-row">
              <Row title={intent} trailing={typeof v.count === 'number' ? String(v.count) : undefined} onClick={() => store.openView(v.id)} />
              <IconButton
                label={`${pinned ? 'Unpin' : 'Pin'} ${intent}`}
                variant="ghost"
                className={cx('views-row-pin', pinned && 'on')}
                aria-pressed={pinned}
                onClick={() => store.toggleViewPin(v.id)}
              >
                <Pin size={15} aria-hidden="true" fill={pinned ? 'currentColor' : 'none'} />
              </IconButton>
            </div>
          );
        })
      )}
    </PageLayout>
  );
}
