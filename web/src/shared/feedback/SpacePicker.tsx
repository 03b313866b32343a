// A searchable list of spaces, shown as a menu under its anchor or as a bottom sheet.
import { Check } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button, Filter } from '../ui/controls';
import { cx } from '../ui/classes';
import { listKeyIndex } from '../ui/focus';
import { Sheet } from '../ui/Modal';
import { Menu } from '../ui/Popup';
import { filterByName, initialActive, showsFilter, typeahead, type Typeahead } from './pickerLogic';

export interface SpaceEntry {
  id: string;
  name: string;
  mark?: ReactNode;
  line?: ReactNode;
  state?: ReactNode;
  current?: boolean;
  disabled?: boolean;
}

export interface AwayEntry {
  id: string;
  name: string;
  row: ReactNode;
}

export interface SpacePickerProps {
  title: string;
  spaces: readonly SpaceEntry[];
  away?: readonly AwayEntry[];
  awayTitle?: ReactNode;
  onPick: (id: string) => void;
  onClose: () => void;
  anchor?: HTMLElement | null;
  sheet?: boolean;
  align?: 'start' | 'end';
  footer?: ReactNode;
}

export function SpacePicker({ title, sheet, anchor, align = 'start', onClose, ...list }: SpacePickerProps) {
  if (sheet) {
    return (
      <Sheet title={title} onClose={onClose} className="ui-picker-sheet">
        <SpacePickerList {...list} title={title} autoFocusFilter={false} />
      </Sheet>
    );
  }
  return (
    <Menu label={title} anchor={anchor ?? null} onClose={onClose} align={align} role="dialog" className="ui-picker-menu">
      <SpacePickerList {...list} title={title} autoFocusFilter />
    </Menu>
  );
}

export interface SpacePickerListProps {
  title: string;
  spaces: readonly SpaceEntry[];
  away?: readonly AwayEntry[];
  awayTitle?: ReactNode;
  onPick: (id: string) => void;
  footer?: ReactNode;
  autoFocusFilter?: boolean;
}

export function SpacePickerList({ title, spaces, away = [], awayTitle, onPick, footer, autoFocusFilter }: SpacePickerListProps) {
  const [text, setText] = useState('');
  const withFilter = showsFilter(spaces.length, away.length);
  const shown = useMemo(() => filterByName(spaces, text), [spaces, text]);
  const shownAway = useMemo(() => filterByName(away, text), [away, text]);
  const [active, setActive] = useState(() => (withFilter ? (shown.length ? 0 : -1) : initialActive(spaces)));
  const rows = useRef<(HTMLButtonElement | null)[]>([]);
  const filterRef = useRef<HTMLInputElement | null>(null);
  const typed = useRef<Typeahead | null>(null);
  const listId = `space-list-${useId().replace(/[^A-Za-z0-9_-]/g, '')}`;

  // Without a filter the rows take focus themselves, the current space first.
  useLayoutEffect(() => {
    if (withFilter) {
      if (autoFocusFilter) filterRef.current?.focus({ preventScroll: true });
      return;
    }
    const i = initialActive(spaces);
    if (i >= 0) rows.current[i]?.focus({ preventScroll: true });
    // Only when the picker opens: later renders keep the focus where the person put it.
  }, []);

  useEffect(() => {
    rows.current[active]?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);

  const pick = (entry: SpaceEntry | undefined) => {
    if (entry && !entry.disabled) onPick(entry.id);
  };

  const move = (index: number) => {
    setActive(index);
    if (!withFilter) rows.current[index]?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.nativeEvent.isComposing) return;
    const inFilter = e.target === filterRef.current;
    if (inFilter && e.key === 'Enter') {
      e.preventDefault();
      pick(shown[active]);
      return;
    }
    if (inFilter && (e.key === 'Home' || e.key === 'End')) return;
    const next = listKeyIndex(e.key, shown.length, active);
    if (next !== null) {
      e.preventDefault();
      move(next);
      return;
    }
    if (!withFilter && e.key.length === 1 && /\S/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const r = typeahead(typed.current, e.key, e.timeStamp || Date.now(), shown);
      typed.current = r.state;
      if (r.index >= 0) {
        e.preventDefault();
        move(r.index);
      }
    }
  };

  const activeId = shown[active] ? `${listId}-${shown[active].id}` : undefined;

  return (
    <div className="ui-picker" onKeyDown={onKeyDown}>
      {withFilter ? (
        <Filter
          ref={filterRef}
          label="Filter spaces"
          value={text}
          onChange={(t) => {
            setText(t);
            setActive(filterByName(spaces, t).length ? 0 : -1);
          }}
          inputProps={{
            role: 'combobox',
            'aria-expanded': true,
            'aria-controls': listId,
            'aria-activedescendant': activeId,
            'aria-autocomplete': 'list',
          }}
        />
      ) : null}
      <div className="ui-picker-list" role="listbox" id={listId} aria-label={title}>
        {shown.map((s, i) => (
          <Button
            key={s.id}
            id={`${listId}-${s.id}`}
            ref={(el) => {
              rows.current[i] = el;
            }}
            className={cx('ui-picker-row', i === active && 'active', s.current && 'current')}
            role="option"
            aria-selected={!!s.current}
            aria-disabled={s.disabled ? true : undefined}
            tabIndex={withFilter ? -1 : i === active ? 0 : -1}
            onClick={() => pick(s)}
            onFocus={() => setActive(i)}
          >
            {s.mark != null ? <span className="ui-picker-mark">{s.mark}</span> : null}
            <span className="ui-picker-main">
              <span className="ui-picker-name">{s.name}</span>
              {s.line != null ? <span className="ui-picker-line">{s.line}</span> : null}
            </span>
            {s.state != null ? <span className="ui-picker-state">{s.state}</span> : null}
            {s.current ? <Check className="ui-picker-check" size={15} aria-hidden="true" /> : null}
          </Button>
        ))}
      </div>
      {shownAway.length > 0 ? (
        <section className="ui-picker-away">
          {awayTitle != null ? <h3 className="ui-picker-group">{awayTitle}</h3> : null}
          {shownAway.map((a) => (
            <div className="ui-picker-away-row" key={a.id}>
              {a.row}
            </div>
          ))}
        </section>
      ) : null}
      {text.trim() && shown.length === 0 && shownAway.length === 0 ? (
        <p className="ui-picker-empty">No space called “{text.trim()}”</p>
      ) : null}
      {footer != null ? <div className="ui-picker-foot">{footer}</div> : null}
    </div>
  );
}
