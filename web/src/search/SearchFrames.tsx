// The frames of the two search surfaces, drawn at once: the palette's dialog and the search page's box. The search
// they hold (its field, the results and their keys) is a script of its own, loaded on first use. Until that script
// has arrived the frame holds a plain search field that keeps what is typed into it, and the search takes the text
// (and the focus) over, so that a palette opened from the keyboard at the page's start loses no key.
import { Search as SearchIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Modal, ModalPresence } from '../shared/ui';

/** What was typed into the stand-in field, and whether it has the focus, for the search to take over. */
export interface SearchDraft {
  text: string;
  focused: boolean;
}

/** What the stand-in field and the search's own field both are: a search box named "Search". */
export const SEARCH_INPUT = {
  type: 'search',
  role: 'combobox',
  'aria-label': 'Search',
  placeholder: 'Search',
  autoComplete: 'off',
  autoCorrect: 'off',
  spellCheck: false,
} as const;

/** The command palette: a modal dialog over the page, opened with Ctrl/Cmd+K or from the page bar. */
export function Palette({ store, children }: { store: AppStore; children: (draft: SearchDraft) => ReactNode }) {
  const open = useStore((s) => s.paletteOpen, store);
  return (
    <ModalPresence open={open}>
      {open ? (
        <PaletteDialog key="palette" store={store}>
          {children}
        </PaletteDialog>
      ) : null}
    </ModalPresence>
  );
}

function PaletteDialog({ store, children }: { store: AppStore; children: (draft: SearchDraft) => ReactNode }) {
  const draft = useRef<SearchDraft>({ text: '', focused: false }).current;
  return (
    <Modal label="Search" onClose={() => store.closePalette()} dismissOutside className="palette">
      {children(draft)}
    </Modal>
  );
}

/** The search page's box; the field starts with the route's query. */
export function SearchPageFrame({ q, children }: { q: string; children: (draft: SearchDraft) => ReactNode }) {
  const draft = useRef<SearchDraft>({ text: q, focused: false }).current;
  return <div className="search-page">{children(draft)}</div>;
}

/** The field that stands in for the search until its script has arrived. */
function SearchFieldShell({ draft, focus, onType }: { draft: SearchDraft; focus: boolean; onType?: (text: string) => void }) {
  const [text, setText] = useState(draft.text);
  const ref = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (focus) ref.current?.focus();
  }, [focus]);
  return (
    <div className="search-field">
      <SearchIcon size={16} aria-hidden="true" />
      <input
        {...SEARCH_INPUT}
        ref={ref}
        aria-expanded="false"
        value={text}
        onChange={(e) => {
          draft.text = e.target.value;
          setText(draft.text);
          onType?.(draft.text);
        }}
        onFocus={() => (draft.focused = true)}
        onBlur={() => (draft.focused = false)}
      />
    </div>
  );
}

/** The palette's field before its search has arrived: it has the focus, as the palette's own field has. */
export function PaletteSearchShell({ draft }: { draft: SearchDraft }) {
  return <SearchFieldShell draft={draft} focus />;
}

/** The search page's field before its search has arrived. */
export function PageSearchShell({ store, draft }: { store: AppStore; draft: SearchDraft }) {
  return <SearchFieldShell draft={draft} focus={false} onType={(text) => (store.nav.searchQuery = text)} />;
}
