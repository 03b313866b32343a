// The page bar for each route: titles, back buttons and the actions of note, gathered and saved-view pages.
import { MoreHorizontal, PanelRight, Pin } from 'lucide-react';
import { useRef, useState, type ReactNode, type RefObject } from 'react';
import { routeHash, routeTitle, type Route } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button, FilesInput, IconButton } from '../shared/ui/controls';
import { shortcutText } from '../lib/layout';
import { Menu, MenuItem, MenuSeparator } from '../shared/ui/Popup';
import { truncate } from '../lib/format';
import { useFrame } from './AppFrame';
import { firstLine, pageName, type PageNameSources } from './format';
import { PageBar, type BarBack } from './PageBar';

/** The page bar's "More" button, which opens the menu of the page's actions. */
export function BarMoreButton({ anchor, open, onClick }: { anchor: RefObject<HTMLButtonElement | null>; open: boolean; onClick: () => void }) {
  return (
    <IconButton ref={anchor} variant="ghost" className="bar-more" label="More" aria-haspopup="menu" aria-expanded={open} onClick={onClick}>
      <MoreHorizontal size={16} aria-hidden="true" />
    </IconButton>
  );
}

/** The items of a gathered page's data. */
export function gatheredItemCount(data: unknown): number {
  if (Array.isArray(data)) return data.length;
  const sections = (data as { sections?: unknown } | null)?.sections;
  if (Array.isArray(sections)) return sections.reduce((n: number, s) => n + gatheredItemCount(s), 0);
  const items = (data as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? items.length : 0;
}

/** Where `pageName` looks things up in the store. */
export function nameSources(store: AppStore, lensLabel: (type: string) => string | null = () => null): PageNameSources {
  return {
    blockText: (id) => store.blocks.get(id)?.text,
    lensLabel,
    pageTitle: store.page?.title,
    viewIntent: (id) => {
      const v = store.views.find((x) => x.id === id);
      return typeof v?.intent === 'string' ? v.intent : null;
    },
  };
}

/** The text of a note and its paragraphs, indented by depth. */
export function noteText(store: AppStore, id: string): string {
  const lines: string[] = [];
  const walk = (bid: string, depth: number) => {
    const b = store.blocks.get(bid);
    if (!b) return;
    lines.push(`${'  '.repeat(depth)}${b.text}`);
    for (const c of store.children(bid)) walk(c.id, depth + 1);
  };
  walk(id, 0);
  return lines.join('\n');
}

function NoteActions({ store, id }: { store: AppStore; id: string }) {
  const { layout } = useFrame();
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const files = useRef<HTMLInputElement>(null);
  const factMargin = useStore((s) => s.factMargin, store);
  const block = useStore((s) => s.blocks.get(id), store);
  const mine = !!block?.made_by && !store.isHome(block);
  const close = () => {
    setOpen(false);
    setConfirming(false);
  };
  return (
    <>
      <BarMoreButton anchor={anchor} open={open} onClick={() => (open ? close() : setOpen(true))} />
      <FilesInput ref={files} className="bar-file-input" multiple onFiles={(chosen) => void store.attachFiles(id, chosen)} />
      {open ? (
        <Menu label="Note actions" anchor={anchor.current} onClose={close} align="end" role="menu">
          {layout !== 'compact' ? (
            <MenuItem checked={factMargin} onClick={() => store.setFactMargin(!factMargin)}>
              Facts in margin
            </MenuItem>
          ) : null}
          <MenuItem
            onClick={() => {
              close();
              store.openAbout(id, 'history');
            }}
          >
            History
          </MenuItem>
          <MenuSeparator />
          <MenuItem
            onClick={() => {
              close();
              files.current?.click();
            }}
          >
            Attach files…
          </MenuItem>
          <MenuItem
            onClick={() => {
              close();
              void navigator.clipboard?.writeText(noteText(store, id)).then(
                () => store.toast('Copied', 'success'),
                () => store.toast("Couldn't copy the text", 'error'),
              );
            }}
          >
            Copy text
          </MenuItem>
          {mine ? (
            <MenuItem
              onClick={() => {
                close();
                void store.makeItMine(id);
              }}
            >
              Make it mine
            </MenuItem>
          ) : null}
          <MenuSeparator />
          <MenuItem
            danger
            onClick={() => {
              if (!confirming) {
                setConfirming(true);
                return;
              }
              close();
              store.go(store.nav.notesFrom);
              store.remove(id, true);
            }}
          >
            {confirming ? "Delete note and what's in it" : 'Delete note'}
          </MenuItem>
        </Menu>
      ) : null}
    </>
  );
}

function NoteBar({ store, id, back }: { store: AppStore; id: string; back: BarBack }) {
  const { layout } = useFrame();
  const block = useStore((s) => s.blocks.get(id), store);
  const parent = useStore((s) => (block?.parent_id ? s.blocks.get(block.parent_id) : undefined), store);
  const hasFiles = useStore((s) => s.filesOf(id).length > 0, store);
  const editing = useStore((s) => (s.editingId !== null && (s.editingId === id || s.path(s.editingId).includes(id)) ? s.editingId : null), store);
  const details = useStore((s) => s.detailsShown(), store);
  const line = firstLine(block?.text);
  const title = line !== '' ? truncate(line, 80) : hasFiles ? 'File' : 'New note';
  const backTo: BarBack = block?.parent_id
    ? {
        label: firstLine(parent?.text) === '' ? 'Note' : truncate(firstLine(parent?.text), 28),
        onClick: () => store.go({ name: 'block', id: block.parent_id! }),
      }
    : back;

  if (layout === 'compact' && editing) {
    return (
      <PageBar
        back={backTo}
        title={title}
        compose={false}
        actions={
          <Button
            variant="primary"
            className="bar-done"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              store.stopEditing(editing);
              if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
            }}
          >
            Done
          </Button>
        }
      />
    );
  }
  return (
    <PageBar
      back={backTo}
      title={title}
      actions={
        <>
          <IconButton
            variant="ghost"
            className="bar-details"
            label="Details"
            title={`Details (${shortcutText('.')})`}
            aria-pressed={details}
            onClick={() => {
              if (details) {
                store.toggleInspector();
                return;
              }
              const selected = store.selectedId;
              const target = selected && store.blocks.has(selected) && store.path(selected).includes(id) ? selected : id;
              store.openAbout(target);
            }}
          >
            <PanelRight size={16} aria-hidden="true" />
          </IconButton>
          <NoteActions store={store} id={id} />
        </>
      }
    />
  );
}

function SavedViewBar({ store, back }: { store: AppStore; back: BarBack }) {
  const page = useStore((s) => s.page, store);
  const viewId = page?.viewId ?? null;
  const pinned = useStore((s) => (viewId ? s.isViewPinned(viewId) : false), store);
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <PageBar
      back={back}
      title={truncate(page?.title ?? 'Gather', 60)}
      actions={
        viewId ? (
          <>
            <Button
              variant="ghost"
              className="bar-pin"
              aria-pressed={pinned}
              onClick={() => store.toggleViewPin(viewId)}
            >
              <Pin size={15} aria-hidden="true" fill={pinned ? 'currentColor' : 'none'} />
              {pinned ? 'Unpin' : 'Pin'}
            </Button>
            <BarMoreButton anchor={anchor} open={open} onClick={() => setOpen(!open)} />
            {open ? (
              <Menu label="Saved view actions" anchor={anchor.current} onClose={() => setOpen(false)} align="end" role="menu">
                <MenuItem
                  danger
                  onClick={() => {
                    setOpen(false);
                    if (store.isViewPinned(viewId)) store.toggleViewPin(viewId);
                    void store.deletePage();
                  }}
                >
                  Delete
                </MenuItem>
              </Menu>
            ) : null}
          </>
        ) : null
      }
    />
  );
}

function GatheredBar({ store, back }: { store: AppStore; back: BarBack }) {
  const page = useStore((s) => s.page, store);
  const intent = page?.title ?? '';
  const canSave = !!page && gatheredItemCount(page.data) > 0 && !page.viewId && !page.loading;
  return (
    <PageBar
      back={back}
      title={`“${truncate(intent, 60)}”`}
      compose={!canSave}
      actions={
        <>
          <Button variant="ghost" className="bar-again" onClick={() => void store.recompose()}>
            Gather again
          </Button>
          {canSave ? (
            <Button variant="primary" className="bar-primary" onClick={() => void store.pinPage()}>
              Save
            </Button>
          ) : null}
        </>
      }
    />
  );
}

export interface AppPageBarProps {
  store?: AppStore;
  /** The space menu pill, shown as the leading element outside the wide layout. */
  spaceMenu?: ReactNode;
  /** A lens's label from the view registry. */
  lensLabel?: (type: string) => string | null;
  /** A lens page's own actions, shown on compact. */
  lensActions?: ReactNode;
}

export function AppPageBar({ store = appStore, spaceMenu, lensLabel, lensActions }: AppPageBarProps) {
  const { layout } = useFrame();
  const route = useStore((s) => s.route, store);
  const notesFrom = useStore((s) => s.nav.notesFrom, store);
  const settingsFrom = useStore((s) => s.nav.settingsFrom, store);
  const entered = useStore((s) => s.nav.entered, store);
  // Back labels are named from blocks, saved views and things' titles as the bar renders: it follows every change.
  useStore((s) => s.version, store);
  const compact = layout === 'compact';
  const leading = layout !== 'wide' && spaceMenu ? spaceMenu : null;
  const sources = nameSources(store, lensLabel);
  const backTo = (to: Route, label = pageName(to, sources)): BarBack => ({ label, onClick: () => store.go(to) });

  switch (route.name) {
    case 'stream':
    case 'inbox':
    case 'views':
    case 'search':
      return <PageBar leading={leading} title={routeTitle(route)} />;
    case 'block':
      return <NoteBar key={route.id} store={store} id={route.id} back={backTo(notesFrom)} />;
    case 'settings': {
      // On compact, the home and a page entered from outside settings go back to where settings was entered from.
      const fromOutside = route.path.length === 0 || entered?.hash === routeHash(route);
      return <PageBar published titleAlways compose={false} back={compact && fromOutside ? backTo(settingsFrom) : undefined} />;
    }
    case 'history':
      return <PageBar back={compact ? backTo({ name: 'stream' }, 'Notes') : null} title="History" />;
    case 'gather':
      return <PageBar back={compact ? backTo({ name: 'views' }, 'Views') : null} title="Gather" />;
    case 'compose':
      return <GatheredBar store={store} back={backTo({ name: 'gather' }, 'Gather')} />;
    case 'view':
      return <SavedViewBar store={store} back={backTo({ name: 'gather' }, 'Gather')} />;
    case 'lens':
      return (
        <PageBar
          back={compact ? backTo({ name: 'views' }, 'Views') : null}
          title={store.page?.title || lensLabel?.(route.type) || 'View'}
          actions={compact ? lensActions : undefined}
        />
      );
    case 'entity':
      return <PageBar published back={backTo(notesFrom)} title={truncate(store.entityTitle(route.id) ?? 'Item', 60)} />;
    case 'system':
      return (
        <PageBar
          back={backTo({ name: 'settings', path: ['developer'] }, 'Settings')}
          title="Developer"
          compose={false}
        />
      );
    case 'plugins': {
      const list = route.pluginId === null;
      return <PageBar published leading={list ? leading : null} compose={list} />;
    }
  }
}
