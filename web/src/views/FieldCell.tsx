// One field of an instance: a full cell in tables, a compact tag on cards. Editable fields edit in place through
// the view operation `setField`; booleans are never edited here (the details pane sets them).
import { useEffect, useRef, useState } from 'react';
import { cx } from '../shared/ui/classes';
import { Button, Tag } from '../shared/ui/controls';
import {
  cellTitle,
  dayString,
  editedValue,
  fieldValueText,
  isEditable,
  isLate,
  type ModelField,
  type ModelRow,
} from './viewLogic';

export interface FieldCellProps {
  field: ModelField;
  row: ModelRow;
  compact?: boolean;
  set: (value: unknown) => void;
  openThing: (id: string) => void;
}

interface Linked {
  id: string;
  title?: unknown;
}

const isLinked = (v: unknown): v is Linked =>
  v !== null && typeof v === 'object' && typeof (v as { id?: unknown }).id === 'string';

const chipText = (l: Linked) => (typeof l.title === 'string' && l.title !== '' ? l.title.slice(0, 60) : '(untitled)');

function DateCell({ field, compact, set, value, title }: FieldCellProps & { value: unknown; title: string }) {
  const [editing, setEditing] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  const label = field.label.toLowerCase();
  if (editing) {
    return (
      <input
        ref={input}
        type="date"
        className="field-date-input"
        aria-label={field.label}
        defaultValue={typeof value === 'string' ? value.slice(0, 10) : ''}
        onKeyDown={(e) => {
          if (e.key === 'Escape') setEditing(false);
        }}
        onBlur={() => setEditing(false)}
        onChange={(e) => {
          const day = e.currentTarget.value;
          if (/^\d{4}-\d{2}-\d{2}$/.test(day)) {
            setEditing(false);
            set(day);
          }
        }}
      />
    );
  }
  const empty = value === null || value === undefined || value === '';
  if (empty) {
    if (compact) return null;
    return (
      <Button variant="ghost" className="field-set" title={title} onClick={() => setEditing(true)}>
        {`Set ${label}`}
      </Button>
    );
  }
  const late = isLate(value, dayString(new Date()));
  const text = fieldValueText(field, value);
  if (compact) {
    return (
      <Tag className={cx('field-tag', late && 'late')} title={title} onClick={() => setEditing(true)} data-field={field.name}>
        {`${label} ${text}`}
      </Tag>
    );
  }
  return (
    <Button variant="ghost" className={cx('field-value', late && 'late')} title={title} onClick={() => setEditing(true)}>
      {text}
    </Button>
  );
}

function TextCell({ field, set, value, title }: FieldCellProps & { value: unknown; title: string }) {
  const before = fieldValueText(field, value);
  const [text, setText] = useState(before);
  const [shown, setShown] = useState(before);
  if (shown !== before) {
    // A new model arrived: show what it holds.
    setShown(before);
    setText(before);
  }
  return (
    <input
      className="field-input"
      aria-label={field.label}
      title={title}
      value={text}
      inputMode={field.valueType === 'number' ? 'decimal' : undefined}
      onChange={(e) => setText(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.nativeEvent.isComposing) e.currentTarget.blur();
      }}
      onBlur={() => {
        const next = editedValue(field, text, before);
        if (next === undefined) setText(before);
        else set(next);
      }}
    />
  );
}

export function FieldCell(props: FieldCellProps) {
  const { field, row, compact, set, openThing } = props;
  const cell = row.fields[field.name];
  const value = cell?.value ?? null;
  const title = cellTitle(field, cell);
  const editable = isEditable(field, row) && field.valueType !== 'bool';

  if (editable && field.valueType === 'date') return <DateCell {...props} value={value} title={title} />;
  if (editable && !compact && field.options && field.options.length > 0) {
    return (
      <select
        className="field-choice"
        aria-label={field.label}
        title={title}
        value={typeof value === 'string' ? value : ''}
        onChange={(e) => set(e.currentTarget.value === '' ? null : e.currentTarget.value)}
      >
        {typeof value === 'string' && field.options.includes(value) ? null : <option value="">—</option>}
        {field.options.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    );
  }
  if (editable && !compact && !isLinked(value) && !Array.isArray(value)) return <TextCell {...props} value={value} title={title} />;

  const links = Array.isArray(value) ? value.filter(isLinked) : null;
  if (links && links.length > 0) {
    const max = compact ? 3 : 6;
    return (
      <span className="field-links" title={title}>
        {links.slice(0, max).map((l) => (
          <Button key={l.id} variant="ghost" className="link-chip" onClick={() => openThing(l.id)}>
            {chipText(l)}
          </Button>
        ))}
        {links.length > max ? <span className="field-more">{`+${links.length - max}`}</span> : null}
      </span>
    );
  }
  if (isLinked(value) && !isEditable(field, row)) {
    return (
      <Button variant="ghost" className="link-chip" title={title} onClick={() => openThing(value.id)}>
        {chipText(value)}
      </Button>
    );
  }
  const text = fieldValueText(field, value);
  if (text === '') return null;
  if (compact) {
    return (
      <Tag tone={cell?.byYou === false ? 'found' : 'yours'} title={title}>
        {text}
      </Tag>
    );
  }
  return (
    <span className={cx('field-plain', field.write === 'read-only' && 'derived')} title={title}>
      {text}
    </span>
  );
}
