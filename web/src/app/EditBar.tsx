// The editing toolbar shown while a paragraph is edited: outline moves, the paragraph's plugin actions and "Done".
// Its buttons never take focus from the editor.
import { ArrowDown, ArrowUp, IndentDecrease, IndentIncrease } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type PointerEvent, type ReactNode } from 'react';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { scrollerOf } from '../editor/WindowedOutline';
import { Button, IconButton } from '../shared/ui/controls';

/** The text areas of the outline editor. */
export const EDITOR_FIELD = 'textarea[data-block-id], .line textarea';

function editorHasFocus(doc: Document): boolean {
  const active = doc.activeElement;
  return active instanceof HTMLTextAreaElement && active.matches(EDITOR_FIELD);
}

/** Whether an editor text area has focus; a loss of focus is checked one tick later, so moves between fields don't flicker. */
export function useEditorFocus(doc: Document = document): boolean {
  const [focused, setFocused] = useState(() => editorHasFocus(doc));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onIn = () => setFocused(editorHasFocus(doc));
    const onOut = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => setFocused(editorHasFocus(doc)), 0);
    };
    doc.addEventListener('focusin', onIn);
    doc.addEventListener('focusout', onOut);
    return () => {
      if (timer) clearTimeout(timer);
      doc.removeEventListener('focusin', onIn);
      doc.removeEventListener('focusout', onOut);
    };
  }, [doc]);
  return focused;
}

const keepFocus = (e: MouseEvent | PointerEvent) => e.preventDefault();

/** The room kept between the edited line and the bar, in pixels. */
const BAR_GAP = 8;

/** Scrolls the edited field up when the bar covers it (a line edited at the bottom of the view). */
function keepFieldAbove(bar: HTMLElement): void {
  const field = bar.ownerDocument.activeElement;
  if (!(field instanceof HTMLTextAreaElement) || !field.matches(EDITOR_FIELD)) return;
  const at = field.getBoundingClientRect();
  const covered = bar.getBoundingClientRect();
  if (at.right <= covered.left || at.left >= covered.right) return;
  const under = at.bottom + BAR_GAP - covered.top;
  if (under <= 0 || at.top >= covered.bottom) return;
  const scroller = scrollerOf(field);
  if (scroller) scroller.scrollTop += under;
  else bar.ownerDocument.defaultView?.scrollBy(0, under);
}

export interface EditBarProps {
  store?: AppStore;
  /** The edited paragraph's plugin actions. */
  actions?: (id: string) => ReactNode;
}

export function EditBar({ store = appStore, actions }: EditBarProps) {
  const editing = useStore((s) => s.editingId, store);
  // The edited paragraph's offered actions decide whether its group of buttons is drawn.
  useStore((s) => (s.editingId ? s.actionSignature(s.editingId) : ''), store);
  const focused = useEditorFocus();
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (bar.current) keepFieldAbove(bar.current);
  }, [editing, focused]);
  if (!editing || !focused) return null;
  const pluginActions = actions?.(editing) ?? null;

  const apply = (move: (id: string) => void) => {
    const field = document.activeElement instanceof HTMLTextAreaElement ? document.activeElement : null;
    const start = field?.selectionStart ?? null;
    const end = field?.selectionEnd ?? undefined;
    move(editing);
    store.edit(editing, start ?? 'end', start === null ? undefined : end);
  };
  const tool = (label: string, icon: ReactNode, move: (id: string) => void) => (
    <IconButton
      variant="ghost"
      className="edit-bar-tool"
      label={label}
      tabIndex={-1}
      onPointerDown={keepFocus}
      onMouseDown={keepFocus}
      onClick={() => apply(move)}
    >
      {icon}
    </IconButton>
  );

  return (
    <div ref={bar} className="edit-bar" role="toolbar" aria-label="Editing tools">
      {tool('Outdent', <IndentDecrease size={18} aria-hidden="true" />, (id) => store.outdent(id))}
      {tool('Indent', <IndentIncrease size={18} aria-hidden="true" />, (id) => store.indent(id))}
      {tool('Move up', <ArrowUp size={18} aria-hidden="true" />, (id) => store.shift(id, -1))}
      {tool('Move down', <ArrowDown size={18} aria-hidden="true" />, (id) => store.shift(id, 1))}
      <span className="edit-bar-spacer" />
      {pluginActions !== null && pluginActions !== false ? (
        <>
          {pluginActions}
          <span className="edit-bar-sep" role="separator" />
        </>
      ) : null}
      <Button
        variant="ghost"
        className="edit-bar-done"
        tabIndex={-1}
        onPointerDown={keepFocus}
        onMouseDown={keepFocus}
        onClick={() => {
          store.stopEditing(editing);
          if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
        }}
      >
        Done
      </Button>
    </div>
  );
}
