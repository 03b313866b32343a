// Settings rows that edit: a text saved in place, a plain controlled field, a filter menu and a choice of values.
import { Check, ChevronDown, ChevronRight } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { cx } from '../ui/classes';
import { useLayout } from '../../lib/layout';
import { Menu, MenuItem } from '../ui/Popup';
import { errorText } from './places';
import { SettingsPushPage } from './PushPage';
import { metaOrError, SettingsGroup, SettingsRow } from './rows';
import { useSettingsPageTitle } from './SettingsPage';

function FieldText({ id, label, meta }: { id: string; label: ReactNode; meta?: ReactNode }) {
  return (
    <span className="st-text">
      <label className="st-lab" htmlFor={id}>
        {label}
      </label>
      {meta != null ? <span className="st-meta">{meta}</span> : null}
    </span>
  );
}

/** How long the "Saved" mark stays after a save. */
export const SAVED_FOR = 1600;

export interface SettingsTextRowProps {
  label: ReactNode;
  value: string;
  onSave: (text: string) => unknown;
  placeholder?: string;
  mono?: boolean;
  maxLength?: number;
  meta?: ReactNode;
  disabled?: boolean;
  required?: boolean;
  numeric?: boolean;
  unit?: ReactNode;
  type?: string;
  wide?: boolean;
}

/** What leaving a text field does with its draft: nothing, put the value back, or save the trimmed text. */
export function textRowSave(draft: string, value: string, required: boolean): 'restore' | { save: string } {
  const text = draft.trim();
  if (text === value.trim()) return 'restore';
  if (text === '' && required) return 'restore';
  return { save: text };
}

/** An in-place text field: saves on blur (Enter blurs), Escape puts the stored value back. */
export function SettingsTextRow({
  label,
  value,
  onSave,
  placeholder,
  mono,
  maxLength,
  meta,
  disabled,
  required,
  numeric,
  unit,
  type = 'text',
  wide,
}: SettingsTextRowProps) {
  const id = useId();
  const [draft, setDraft] = useState(value);
  const [state, setState] = useState<'idle' | 'saving' | 'saved'>('idle');
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const escaping = useRef(false);
  useEffect(() => setDraft(value), [value]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const save = async () => {
    const decision = textRowSave(draft, value, !!required);
    if (decision === 'restore') {
      setDraft(value);
      return;
    }
    setState('saving');
    try {
      await onSave(decision.save);
      setError(null);
      setState('saved');
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setState('idle'), SAVED_FOR);
    } catch (e) {
      setState('idle');
      setError(errorText(e));
    }
  };

  const metaShown = metaOrError(error, meta);
  return (
    <div className={cx('st-row st-field-row', metaShown != null && 'two', wide && 'wide')} data-ui-row="">
      <FieldText id={id} label={label} meta={metaShown} />
      <span className="st-right">
        <input
          id={id}
          className={cx('st-input', mono && 'st-mono')}
          type={type}
          value={draft}
          placeholder={placeholder}
          maxLength={maxLength}
          disabled={disabled || state === 'saving'}
          required={required}
          autoComplete="off"
          spellCheck={mono ? false : undefined}
          inputMode={numeric ? 'numeric' : undefined}
          onChange={(e) => setDraft(numeric ? e.target.value.replace(/\D/g, '') : e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'Enter') {
              e.preventDefault();
              e.currentTarget.blur();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              escaping.current = true;
              setDraft(value);
              setError(null);
              e.currentTarget.blur();
            }
          }}
          onBlur={() => {
            if (escaping.current) {
              escaping.current = false;
              return;
            }
            void save();
          }}
        />
        {unit != null && draft !== '' ? <span className="st-unit">{unit}</span> : null}
        {state === 'saved' ? (
          <span className="st-saved" role="status" aria-label="Saved">
            <Check size={14} aria-hidden="true" />
          </span>
        ) : null}
      </span>
    </div>
  );
}

export interface SettingsFieldRowProps {
  label: ReactNode;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  type?: string;
  mono?: boolean;
  meta?: ReactNode;
  children?: ReactNode;
}

/** A plain controlled field row for forms that save elsewhere. */
export function SettingsFieldRow({ label, value, onChange, placeholder, type = 'text', mono, meta, children }: SettingsFieldRowProps) {
  const id = useId();
  return (
    <div className={cx('st-row st-field-row', meta != null && 'two')} data-ui-row="">
      <FieldText id={id} label={label} meta={meta} />
      <span className="st-right">
        <input
          id={id}
          className={cx('st-input', mono && 'st-mono')}
          type={type}
          value={value}
          placeholder={placeholder}
          autoComplete="off"
          spellCheck={mono ? false : undefined}
          onChange={(e) => onChange(e.target.value)}
        />
        {children}
      </span>
    </div>
  );
}

export interface ChoiceOption {
  value: string;
  label: string;
  short?: string;
  hint?: ReactNode;
  disabled?: boolean;
}

export interface SettingsFilterProps {
  label: string;
  value: string;
  options: readonly { value: string; label: string }[];
  onChange: (value: string) => void;
}

/** A button showing the current option that opens a menu of the options. */
export function SettingsFilter({ label, value, options, onChange }: SettingsFilterProps) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const current = options.find((o) => o.value === value)?.label ?? '';
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className="st-filter"
        aria-label={`${label}: ${current}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span>{current}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <Menu label={label} anchor={anchor.current} onClose={() => setOpen(false)}>
          {options.map((o) => (
            <MenuItem
              key={o.value}
              checked={o.value === value}
              onClick={() => {
                setOpen(false);
                if (o.value !== value) onChange(o.value);
              }}
            >
              {o.label}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
    </>
  );
}

export interface SettingsChoiceRowProps {
  label: string;
  meta?: ReactNode;
  value: string | null;
  options: readonly ChoiceOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  /** The back label of the push page on compact. */
  parent?: string;
  id?: string;
}

/** A row that chooses one value: a menu on wide windows, a push page of radio rows on compact. */
export function SettingsChoiceRow({
  label,
  meta,
  value,
  options,
  onChange,
  disabled,
  placeholder = 'Choose',
  parent,
  id,
}: SettingsChoiceRowProps) {
  const layout = useLayout();
  const compact = layout === 'compact';
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const pageTitle = useSettingsPageTitle();
  const chosen = options.find((o) => o.value === value);
  const shown = chosen ? (chosen.short ?? chosen.label) : placeholder;
  const choose = (next: string) => {
    setOpen(false);
    if (next !== value) onChange(next);
  };
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className={cx('st-row st-choice', meta != null && 'two')}
        id={id}
        disabled={disabled}
        aria-haspopup={compact ? 'dialog' : 'menu'}
        aria-expanded={open}
        data-ui-row=""
        onClick={() => setOpen(!open)}
      >
        <span className="st-text">
          <span className="st-lab">{label}</span>
          {meta != null ? <span className="st-meta">{meta}</span> : null}
        </span>
        <span className="st-right">
          <span className="st-value">{shown}</span>
          {compact ? (
            <ChevronRight className="st-chevron" size={16} aria-hidden="true" />
          ) : (
            <ChevronDown className="st-chevron" size={14} aria-hidden="true" />
          )}
        </span>
      </button>
      {open && !compact ? (
        <Menu label={label} anchor={anchor.current} onClose={() => setOpen(false)} align="end">
          {options.map((o) => (
            <MenuItem key={o.value} checked={o.value === value} hint={o.hint} disabled={o.disabled} onClick={() => choose(o.value)}>
              {o.label}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
      {open && compact ? (
        <SettingsPushPage title={label} back={parent ?? pageTitle ?? 'Back'} onClose={() => setOpen(false)}>
          <SettingsGroup>
            {options.map((o) => (
              <SettingsRow
                key={o.value}
                label={o.label}
                meta={o.hint}
                checked={o.value === value}
                disabled={o.disabled}
                onClick={() => choose(o.value)}
              />
            ))}
          </SettingsGroup>
        </SettingsPushPage>
      ) : null}
    </>
  );
}
