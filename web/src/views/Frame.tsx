// The minimal frame that shows the notes: the notes list, a note page with its paragraphs, save state and toasts.
// The chrome and the outline editor replace it.
import { useLayoutEffect, useRef, type KeyboardEvent } from 'react';
import type { AppStore } from '../store/appStore';
import type { Block } from '../store/types';
import { useStore } from '../store/useStore';

function Paragraph({ store, block, depth }: { store: AppStore; block: Block; depth: number }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const focus = useStore((s) => (s.focusRequest?.id === block.id ? s.focusRequest : null), store);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !focus) return;
    el.focus();
    const at = focus.caret === 'end' ? el.value.length : focus.caret;
    el.setSelectionRange(at, focus.end ?? at);
    store.focusRequest = null;
  }, [focus, store]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (el && el.value !== block.text && el.ownerDocument.activeElement !== el) el.value = block.text;
  }, [block.text]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      const id = block.parent_id === null ? store.createFirstChild(block.id, '') : store.createAfter(block.id, '');
      if (id) store.edit(id, 'end');
    } else if (e.key === 'Tab') {
      e.preventDefault();
      if (e.shiftKey) store.outdent(block.id);
      else store.indent(block.id);
      store.edit(block.id, ref.current?.selectionStart ?? 'end');
    }
  };

  return (
    <textarea
      ref={ref}
      className={block.parent_id === null ? 'paragraph note-title' : 'paragraph'}
      data-block-id={block.id}
      data-depth={depth}
      style={{ marginLeft: `${depth * 24}px` }}
      defaultValue={block.text}
      rows={Math.max(1, block.text.split('\n').length)}
      aria-label={block.parent_id === null ? 'Note' : 'Paragraph'}
      onInput={(e) => store.setText(block.id, e.currentTarget.value)}
      onFocus={() => {
        store.editingId = block.id;
        store.selectedId = block.id;
      }}
      onBlur={() => store.stopEditing(block.id)}
      onKeyDown={onKeyDown}
    />
  );
}

function NotePage({ store, id }: { store: AppStore; id: string }) {
  const rows = useStore((s) => {
    const out: { block: Block; depth: number }[] = [];
    const walk = (bid: string, depth: number) => {
      const b = s.blocks.get(bid);
      if (!b) return;
      out.push({ block: b, depth });
      for (const child of s.children(bid)) walk(child.id, depth + 1);
    };
    walk(id, 0);
    return out;
  }, store);
  if (rows.length === 0) return <p className="empty">This note isn't here.</p>;
  return (
    <div className="note-page">
      <a className="back" href="#/">
        Notes
      </a>
      {rows.map(({ block, depth }) => (
        <Paragraph key={block.id} store={store} block={block} depth={depth} />
      ))}
    </div>
  );
}

function NotesPage({ store }: { store: AppStore }) {
  const notes = useStore((s) => s.children(null), store);
  return (
    <ul className="notes-list">
      {notes.map((note) => (
        <li key={note.id}>
          <a className="note-link" data-note-id={note.id} href={`#/b/${encodeURIComponent(note.id)}`}>
            {note.text.trim() === '' ? 'Untitled' : note.text}
          </a>
        </li>
      ))}
    </ul>
  );
}

function Toasts({ store }: { store: AppStore }) {
  const toasts = useStore((s) => s.toasts, store);
  return (
    <div className="toast-area" role="status">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} data-kind={t.kind}>
          <span className="toast-text">{t.text}</span>
          {t.action ? (
            <button
              type="button"
              onClick={() => {
                t.action?.run();
                store.dismissToast(t.id);
              }}
            >
              {t.action.label}
            </button>
          ) : null}
          <button type="button" aria-label="Dismiss" onClick={() => store.dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function Frame({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store);
  const offline = useStore((s) => s.offline, store);
  const saving = useStore((s) => s.saving, store);
  return (
    <div className="frame">
      <header className="page-bar">
        <button type="button" className="new-note" onClick={() => store.newNote()}>
          New note
        </button>
        <span className="save-state" data-offline={offline ? 'yes' : 'no'} data-saving={saving ? 'yes' : 'no'}>
          {offline ? 'Offline' : saving ? 'Saving…' : 'Saved'}
        </span>
      </header>
      <main className="scroll">
        {route.name === 'block' ? <NotePage store={store} id={route.id} /> : <NotesPage store={store} />}
      </main>
      <Toasts store={store} />
    </div>
  );
}
