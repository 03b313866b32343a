// The outline: a block's line and, unless collapsed, its shown children, folded plugin groups and plugin homes.
import { ChevronRight } from 'lucide-react';
import { memo, useEffect, useRef, useState, type DragEvent, type MouseEvent } from 'react';
import { shortDate } from '../lib/format';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { zoomRootOf, type EditorMode } from './keys';
import { LineEditor } from './LineEditor';
import { LineTools } from './LineTools';
import { badgeFor, offsetIn, placeholderText } from './lineText';
import { MadeByBadge } from './MadeByBadge';
import { editorSlots, type AskState } from './slots';
import { shallowEqual, useSelect } from './useSelect';
import { HOME_PREVIEW } from './outlineRows';
import './editor.css';

export interface OutlineTreeProps {
  store: AppStore;
  id: string;
  mode?: EditorMode;
  root?: boolean;
}

/** What a tree element needs: re-rendered only when one of these changes. */
function treeView(s: AppStore, id: string, root: boolean) {
  const block = s.blocks.get(id);
  if (!block) return null;
  const home = !root && s.isHome(block);
  const collapsed = !root && s.isCollapsed(id);
  if (home || collapsed) return { home, collapsed, shown: '', folded: '' };
  const { shown, folded } = s.shownChildren(id);
  return {
    home,
    collapsed,
    shown: shown.map((b) => b.id).join('\n'),
    folded: folded.map((g) => `${g.plugin}\t${g.label}\t${g.count}`).join('\n'),
  };
}

export const OutlineTree = memo(function OutlineTree({ store, id, mode = 'stream', root = false }: OutlineTreeProps) {
  const view = useSelect(store, (s) => treeView(s, id, root));
  if (!view) return null;
  if (view.home) return <HomeTree store={store} id={id} mode={mode} />;
  const shown = view.shown === '' ? [] : view.shown.split('\n');
  const folded =
    view.folded === ''
      ? []
      : view.folded.split('\n').map((row) => {
          const [plugin, label, count] = row.split('\t');
          return { plugin, label, count: Number(count) };
        });
  return (
    <div className={cx('tree', root && 'zoom-root')}>
      <OutlineLine store={store} id={id} mode={mode} root={root} />
      {view.collapsed ? null : (
        <div className="children">
          {shown.map((child) => (
            <OutlineTree key={child} store={store} id={child} mode={mode} />
          ))}
          {folded.map((g) => (
            <PluginFold key={g.plugin} store={store} parent={id} plugin={g.plugin} label={g.label} count={g.count} />
          ))}
        </div>
      )}
    </div>
  );
});

/** The row of a parent's folded plugin group: "<count> from <label>", which opens the fold. */
export function PluginFold({
  store,
  parent,
  plugin,
  label,
  count,
}: {
  store: AppStore;
  parent: string;
  plugin: string;
  label: string;
  count: number;
}) {
  return (
    <div className="line plugin-fold">
      <span className="fold-space" aria-hidden="true" />
      <span className="bullet ghost" aria-hidden="true" />
      <button
        type="button"
        className="plugin-fold-button"
        title={`Folded: ${label}'s blocks here. Click to show them in this note.`}
        onClick={() => store.toggleFold(parent, plugin)}
      >
        {`${count} from ${label}`}
      </button>
    </div>
  );
}

function lineView(s: AppStore, id: string, mode: EditorMode, root: boolean) {
  const block = s.blocks.get(id);
  if (!block) return null;
  const kids = s.children(id).length;
  const folded = kids > 0 && !root && s.isCollapsed(id);
  let hasKids = folded;
  if (kids > 0 && !folded) {
    const { shown, folded: groups } = s.shownChildren(id);
    hasKids = shown.length > 0 || groups.length > 0;
  }
  const zoomRoot = zoomRootOf(s);
  const selected = s.selectedId === id;
  const reading = s.index.ai.get(id) as { kind?: unknown } | undefined;
  const kind = typeof reading?.kind === 'string' && reading.kind !== '' ? reading.kind : 'none';
  return {
    block,
    editing: s.editingId === id,
    selected,
    inspected: selected && s.detailsShown(),
    flash: mode === 'stream' && s.flashId === id,
    hasKids,
    folded,
    count: folded ? s.descendantCount(id) : 0,
    kind,
    pending: s.isPending(id),
    hasFiles: (s.attachments.get(id)?.length ?? 0) > 0,
    zoomRoot: zoomRoot === id,
    onNotePage: s.route.name === 'block',
    inOwnHome: !!block.made_by && s.inOwnHome(block),
    home: s.isHome(block),
    uploading: (s.uploads.get(id)?.length ?? 0) > 0,
  };
}

const carriesFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes('Files');

export const OutlineLine = memo(function OutlineLine({
  store,
  id,
  mode,
  root = false,
}: {
  store: AppStore;
  id: string;
  mode: EditorMode;
  root?: boolean;
}) {
  const v = useSelect(store, (s) => lineView(s, id, mode, root), shallowEqual);
  const lineRef = useRef<HTMLDivElement>(null);
  const textRef = useRef<HTMLDivElement>(null);
  const [dropping, setDropping] = useState(false);
  const [ask, setAsk] = useState<AskState | null>(null);

  const flash = v?.flash ?? false;
  useEffect(() => {
    const el = lineRef.current;
    // A windowed outline brings its flashing line into view itself.
    if (flash && el && !el.closest('.outline-window')) el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [flash]);

  if (!v) return null;
  const { block } = v;
  const placeholder = placeholderText({ hasFiles: v.hasFiles, isZoomRoot: v.zoomRoot, onNotePage: v.onNotePage });
  const badge = badgeFor(block, { inOwnHome: v.inOwnHome, home: v.home });

  const onTextClick = (e: MouseEvent<HTMLDivElement>) => {
    const target = e.target as Element;
    if (target.closest('a, button, [data-span]')) return;
    const doc = e.currentTarget.ownerDocument;
    const sel = doc.getSelection();
    if (sel && !sel.isCollapsed) return;
    const offset = textRef.current ? offsetIn(textRef.current, sel?.anchorNode ?? null, sel?.anchorOffset ?? 0) : null;
    store.edit(id, offset ?? 'end');
  };

  const Text = editorSlots.text;
  const AskForm = editorSlots.askForm;
  const MentionStatus = editorSlots.mentionStatus;
  const SpanPanel = editorSlots.spanPanel;
  const FactTags = editorSlots.factTags;
  const Attachments = editorSlots.attachments;
  const slotProps = { store, block, mode };

  return (
    <div
      ref={lineRef}
      className={cx(
        'line',
        root && 'line-root',
        v.selected && 'selected',
        v.inspected && 'inspected',
        v.flash && 'flash',
        dropping && 'dropping',
        v.editing && 'editing',
      )}
      data-block={id}
      onDragOver={(e) => {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        e.stopPropagation();
        if (!dropping) setDropping(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropping(false);
      }}
      onDrop={(e) => {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        e.stopPropagation();
        setDropping(false);
        const files = [...(e.dataTransfer?.files ?? [])];
        if (files.length > 0) void store.attachFiles(id, files);
      }}
    >
      {v.hasKids && !root ? (
        <button
          type="button"
          className={cx('fold', v.folded && 'collapsed')}
          title={v.folded ? `Show ${v.count} sub-notes (Ctrl+↓)` : 'Collapse (Ctrl+↑)'}
          aria-label={v.folded ? `Show ${v.count} sub-notes` : 'Collapse'}
          aria-expanded={!v.folded}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => store.setCollapsed(id, !v.folded)}
        >
          <ChevronRight size={14} aria-hidden="true" />
        </button>
      ) : (
        <span className="fold-space" aria-hidden="true" />
      )}
      <button
        type="button"
        className={cx('bullet', `kind-${v.kind}`, v.folded && 'folded')}
        title={v.kind !== 'none' ? `${v.kind} · Zoom in` : 'Zoom in'}
        aria-label="Zoom in"
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => store.zoom(id)}
      />
      <div className="line-content">
        {v.editing ? (
          <LineEditor
            store={store}
            block={block}
            mode={mode}
            placeholder={placeholder}
            label={block.parent_id === null ? 'Note' : 'Paragraph'}
            className={block.parent_id === null ? 'note-title' : undefined}
            openAsk={setAsk}
          />
        ) : (
          <div className="line-text" ref={textRef} onClick={onTextClick}>
            {block.text === '' ? (
              <span className="placeholder">{placeholder}</span>
            ) : Text ? (
              <Text {...slotProps} />
            ) : (
              block.text
            )}
            {badge ? <MadeByBadge store={store} block={block} badge={badge} /> : null}
          </div>
        )}
        {ask && AskForm ? <AskForm {...slotProps} ask={ask} close={() => setAsk(null)} /> : null}
        {MentionStatus ? <MentionStatus {...slotProps} /> : null}
        {SpanPanel ? <SpanPanel {...slotProps} /> : null}
        {FactTags ? <FactTags {...slotProps} /> : null}
        {Attachments ? <Attachments {...slotProps} /> : null}
        {v.uploading ? <span className="line-uploading">Attaching…</span> : null}
      </div>
      {mode === 'stream' ? (
        <LineTools store={store} block={block} hasKids={v.hasKids} folded={v.folded} home={v.home} openAsk={setAsk} />
      ) : null}
      {v.pending ? <span className="pending" title="Waiting for the AI to read this block" /> : null}
    </div>
  );
});

function homeView(s: AppStore, id: string) {
  const block = s.blocks.get(id);
  if (!block) return null;
  const kids = s.children(id);
  const newest = kids.reduce((m, b) => Math.max(m, b.created_at), 0);
  return {
    block,
    open: s.isHomeOpen(id),
    selected: s.selectedId === id,
    count: s.descendantCount(id),
    newest,
  };
}

/** A plugin home's own row: open/close toggle, bullet, title, count and newest date, badge. */
export const HomeLine = memo(function HomeLine({ store, id }: { store: AppStore; id: string }) {
  const v = useSelect(store, (s) => homeView(s, id));
  if (!v) return null;
  const { block } = v;
  const name = block.made_by_label || block.made_by || '';
  const title = block.text.trim() || name;
  const badge = badgeFor(block, { inOwnHome: false, home: true });
  const shownN = Math.min(v.count, HOME_PREVIEW);
  return (
    <div className={cx('line', 'home-row', v.selected && 'selected')} data-block={id}>
      {v.count > 0 ? (
        <button
          type="button"
          className={cx('fold', !v.open && 'collapsed')}
          title={v.open ? 'Close' : `Show the newest ${shownN}`}
          aria-expanded={v.open}
          onClick={() => store.setHomeOpen(id, !v.open)}
        >
          <ChevronRight size={14} aria-hidden="true" />
        </button>
      ) : (
        <span className="fold-space" aria-hidden="true" />
      )}
      <button
        type="button"
        className="bullet kind-none home-bullet"
        title={`Open ${name}'s home`}
        aria-label={`Open ${name}'s home`}
        onClick={() => store.zoom(id)}
      />
      <div className="line-content">
        <button type="button" className="home-title" onClick={() => store.zoom(id)}>
          {title}
        </button>
        <span className="home-meta">
          {`${v.count} ${v.count === 1 ? 'block' : 'blocks'}`}
          {v.newest > 0 ? ` · newest ${shortDate(v.newest)}` : ''}
        </span>
        {badge ? <MadeByBadge store={store} block={block} badge={badge} /> : null}
      </div>
    </div>
  );
});

/** The link under an open home's preview to the home's page with all of its blocks. */
export function HomeAll({ store, id, count, name }: { store: AppStore; id: string; count: number; name: string }) {
  return (
    <button type="button" className="home-all" onClick={() => store.zoom(id)}>
      {`All ${count} in ${name}'s home →`}
    </button>
  );
}

function homeTreeView(s: AppStore, id: string) {
  const block = s.blocks.get(id);
  if (!block) return null;
  return {
    name: block.made_by_label || block.made_by || '',
    open: s.isHomeOpen(id),
    count: s.descendantCount(id),
    preview: s.isHomeOpen(id) ? s.homePreview(id).map((b) => b.id).join('\n') : '',
  };
}

function HomeTree({ store, id, mode }: { store: AppStore; id: string; mode: EditorMode }) {
  const v = useSelect(store, (s) => homeTreeView(s, id));
  if (!v) return null;
  const preview = v.preview === '' ? [] : v.preview.split('\n');
  return (
    <div className="tree home">
      <HomeLine store={store} id={id} />
      {v.open ? (
        <div className="children">
          {preview.map((child) => (
            <OutlineTree key={child} store={store} id={child} mode={mode} />
          ))}
          {v.count > preview.length ? <HomeAll store={store} id={id} count={v.count} name={v.name} /> : null}
        </div>
      ) : null}
    </div>
  );
}
