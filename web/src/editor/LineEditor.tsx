// The editing text area of one paragraph: typing goes to the store at once, keys go through the keyboard model, and
// the caret survives re-renders because the area is left uncontrolled.
import {
  useCallback,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type ComponentType,
  type KeyboardEvent,
  type MutableRefObject,
} from 'react';
import { TextArea } from '../shared/ui/controls';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import { applyKey, type EditorMode } from './keys';
import { editorSlots, type AskState, type MentionPicker, type MentionSlotProps } from './slots';

const PICKER_KEYS = new Set(['Escape', 'ArrowUp', 'ArrowDown', 'Enter', 'Tab']);

const lengths = new WeakMap<HTMLTextAreaElement, number>();

/** The text areas given their paragraph's text when they were put in. */
const filled = new WeakSet<HTMLTextAreaElement>();

/** A number per focus request, so that each one gives its line a text area of its own. */
const requestKeys = new WeakMap<object, number>();
let nextRequestKey = 1;
function keyOfRequest(request: object): number {
  let key = requestKeys.get(request);
  if (key === undefined) {
    key = nextRequestKey++;
    requestKeys.set(request, key);
  }
  return key;
}

/**
 * Sets the area's height to its content. Growing needs only the scroll height; the area is collapsed to measure only
 * when its text got shorter, so that a typed character in a long note does not lay out every line below it again.
 */
export function fitHeight(el: HTMLTextAreaElement): void {
  const length = el.value.length;
  const shorter = length < (lengths.get(el) ?? Infinity);
  lengths.set(el, length);
  if (shorter) {
    el.style.setProperty('height', '0px');
    el.style.setProperty('height', `${el.scrollHeight}px`);
  } else if (el.scrollHeight > el.clientHeight) {
    el.style.setProperty('height', `${el.scrollHeight}px`);
  }
}

/**
 * Gives the area its placeholder only while it is empty. An area with a placeholder restyles that placeholder at
 * every typed character, although it shows only in an empty area.
 */
function showHint(el: HTMLTextAreaElement, hint: string): void {
  if (el.value === '' && hint !== '') {
    if (el.getAttribute('placeholder') !== hint) el.setAttribute('placeholder', hint);
  } else if (el.hasAttribute('placeholder')) {
    el.removeAttribute('placeholder');
  }
}

/** Tells the mention picker the typed text and caret. */
interface PickerFeed {
  text: (text: string) => void;
  caret: (caret: number) => void;
}

/**
 * Holds the text and caret the mention picker follows, so that a typed key renders the picker alone and not the
 * editor with its text area, whose commit writes the area's default text again: a change of the document that the
 * page's observers would look at after every key.
 */
function PickerHost({
  Picker,
  feed,
  initial,
  ...props
}: Omit<MentionSlotProps, 'text' | 'caret'> & {
  Picker: ComponentType<MentionSlotProps>;
  feed: MutableRefObject<PickerFeed | null>;
  initial: string;
}) {
  const [text, setText] = useState(initial);
  const [caret, setCaret] = useState(0);
  useLayoutEffect(() => {
    feed.current = { text: setText, caret: setCaret };
    return () => {
      feed.current = null;
    };
  }, [feed]);
  return <Picker {...props} text={text} caret={caret} />;
}

export interface LineEditorProps {
  store: AppStore;
  block: Block;
  mode: EditorMode;
  placeholder: string;
  label: string;
  className?: string;
  /** Opens a plugin's ask form on the line (a mention picked). */
  openAsk?: (ask: AskState) => void;
}

export function LineEditor({ store, block, mode, placeholder, label, className, openAsk }: LineEditorProps) {
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const picker = useRef<MentionPicker | null>(null);
  const feed = useRef<PickerFeed | null>(null);
  /** Whether the picker was last told a text and caret for which it may show something (it starts at the caret 0). */
  const pickerMayShow = useRef<boolean | null>(null);
  pickerMayShow.current ??= editorSlots.mentionMayShow?.(block.text, 0) ?? true;
  const id = block.id;

  const hint = useRef(placeholder);
  hint.current = placeholder;

  // The area is uncontrolled and gets its text here, not as React's default value: React would write that default
  // value into the area again after every input event (a change of the document at each key).
  const area = useCallback(
    (el: HTMLTextAreaElement | null) => {
      ref.current = el;
      if (!el || filled.has(el)) return;
      filled.add(el);
      el.value = store.blocks.get(id)?.text ?? '';
      // The area's style contains its size: it has only the height set here.
      fitHeight(el);
      showHint(el, hint.current);
    },
    [store, id],
  );
  useLayoutEffect(() => {
    if (ref.current) showHint(ref.current, placeholder);
  }, [placeholder]);

  /** Tells the mention picker the text and caret, unless it shows nothing for them as for the last ones it was told. */
  const feedPicker = (text: string, caret: number) => {
    const mayShow = editorSlots.mentionMayShow?.(text, caret) ?? true;
    if (!mayShow && !pickerMayShow.current) return;
    pickerMayShow.current = mayShow;
    feed.current?.text(text);
    feed.current?.caret(caret);
  };

  // The browser's own undo (Ctrl+Z) must never reach across a structural edit: it would take back typing that the
  // store has already moved, split or indented, and send the emptied line to the server. Every structural edit that
  // keeps this line in editing asks for focus again, and each focus request gets a fresh text area, whose native
  // history then holds only the typing since.
  const areaKey = useRef(0);
  const request = store.focusRequest;
  if (request && request.id === id) areaKey.current = keyOfRequest(request);

  // After every render: a focus request for this block wins; otherwise the edited block keeps the focus.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const request = store.focusRequest;
    if (request && request.id === id) {
      if (el.value !== store.blocks.get(id)?.text) el.value = store.blocks.get(id)?.text ?? el.value;
      el.focus({ preventScroll: false });
      const length = el.value.length;
      const at = request.caret === 'end' ? length : Math.min(Math.max(0, request.caret), length);
      const end = request.end === undefined ? at : Math.min(Math.max(at, request.end), length);
      el.setSelectionRange(at, end);
      store.focusRequest = null;
      fitHeight(el);
      showHint(el, hint.current);
    } else if (store.editingId === id && el.ownerDocument.activeElement !== el) {
      el.focus({ preventScroll: true });
    }
  });

  // Text that changed in the store while this area was not the one typing (an undo, a merge) is taken over.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || el.value === block.text) return;
    el.value = block.text;
    feedPicker(block.text, el.selectionStart);
    fitHeight(el);
    showHint(el, hint.current);
  }, [block.text]);

  const report = () => {
    const el = ref.current;
    if (el) store.rememberEditor(id, el.selectionStart, el.selectionEnd);
  };

  const onInput = () => {
    const el = ref.current;
    if (!el) return;
    feedPicker(el.value, el.selectionStart);
    store.setText(id, el.value);
    fitHeight(el);
    showHint(el, hint.current);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    const native = e.nativeEvent;
    if (native.isComposing || native.keyCode === 229) return;
    if (picker.current && PICKER_KEYS.has(e.key) && picker.current.onKey(e.key)) {
      e.preventDefault();
      return;
    }
    const outcome = applyKey(
      store,
      id,
      mode,
      { key: e.key, shift: e.shiftKey, ctrl: e.ctrlKey, meta: e.metaKey, alt: e.altKey },
      { text: el.value, start: el.selectionStart, end: el.selectionEnd },
    );
    if (outcome.prevent) e.preventDefault();
    if (outcome.blur) el.blur();
    // The page's own keys do not act on what the editor handled.
    if (outcome.prevent) e.stopPropagation();
  };

  const onBlur = () => {
    const el = ref.current;
    report();
    // A removed or re-parented area is not a person leaving; switching windows keeps the paragraph open.
    queueMicrotask(() => {
      if (!el || !el.isConnected) return;
      const doc = el.ownerDocument;
      if (doc.activeElement === el || !doc.hasFocus()) return;
      store.stopEditing(id);
    });
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length === 0) return;
    e.preventDefault();
    void store.attachFiles(id, files);
  };

  const Picker = editorSlots.mentionPicker;
  return (
    <>
      <TextArea
        key={areaKey.current}
        ref={area}
        className={className ? `editor ${className}` : 'editor'}
        rows={1}
        spellCheck
        aria-label={label}
        data-block-id={id}
        onInput={onInput}
        onKeyDown={onKeyDown}
        onSelect={() => {
          const el = ref.current;
          if (el) feedPicker(el.value, el.selectionStart);
          report();
        }}
        onBlur={onBlur}
        onPaste={onPaste}
      />
      {Picker ? (
        <PickerHost
          Picker={Picker}
          feed={feed}
          initial={block.text}
          store={store}
          block={block}
          mode={mode}
          register={(p) => {
            picker.current = p;
          }}
          replace={(next, at) => {
            const el = ref.current;
            if (!el) return;
            el.value = next;
            el.setSelectionRange(at, at);
            onInput();
          }}
          openAsk={(ask) => openAsk?.(ask)}
        />
      ) : null}
    </>
  );
}
