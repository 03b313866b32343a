// Controls of the UI kit: buttons, fields, switch, badges, tags, segmented controls, dots and the filter field.
import { Search } from 'lucide-react';
import {
  cloneElement,
  forwardRef,
  isValidElement,
  memo,
  useCallback,
  useId,
  useRef,
  type ButtonHTMLAttributes,
  type ChangeEvent,
  type InputHTMLAttributes,
  type ReactElement,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { cx } from './classes';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'link';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'className'> {
  variant?: ButtonVariant;
  className?: string;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, className, type = 'button', ...rest },
  ref,
) {
  const v = variant ?? (className ? undefined : 'secondary');
  return <button ref={ref} type={type} className={cx('ui-button', v, className)} {...rest} />;
});

export interface IconButtonProps extends ButtonProps {
  label: string;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, title, className, ...rest },
  ref,
) {
  return <Button ref={ref} className={cx('icon', className)} aria-label={label} title={title ?? label} {...rest} />;
});

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={cx('ui-input', className)} {...rest} />;
});

export interface FilesInputProps {
  className?: string;
  multiple?: boolean;
  accept?: string;
  /** The files chosen (never none); the input is cleared for the next choice. */
  onFiles: (files: File[]) => void;
}

/** The hidden file input itself, left alone by its owner's renders while its props stay the same. */
const FileElement = memo(function FileElement({
  inputRef,
  ...rest
}: InputHTMLAttributes<HTMLInputElement> & { inputRef?: Ref<HTMLInputElement> }) {
  return <input ref={inputRef} type="file" hidden {...rest} />;
});

/**
 * A hidden file input that a button or menu item opens. React writes an input's `name` and `type` again whenever it
 * renders it anew, and its owners render at every change of the store (each save and its answers), so the element is
 * kept out of their renders: a change that shows nothing new changes nothing in the document.
 */
export const FilesInput = forwardRef<HTMLInputElement, FilesInputProps>(function FilesInput({ onFiles, ...rest }, ref) {
  const latest = useRef(onFiles);
  latest.current = onFiles;
  const onChange = useCallback((e: ChangeEvent<HTMLInputElement>) => {
    const files = [...(e.currentTarget.files ?? [])];
    e.currentTarget.value = '';
    if (files.length > 0) latest.current(files);
  }, []);
  return <FileElement inputRef={ref} onChange={onChange} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={cx('ui-textarea', className)} {...rest} />;
});

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select(
  { className, ...rest },
  ref,
) {
  return <select ref={ref} className={cx('ui-select', className)} {...rest} />;
});

export interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  id?: string;
  /** The input; it receives the id, the description and the invalid state. Defaults to an `Input`. */
  children?: ReactElement<Record<string, unknown>>;
  className?: string;
}

export function Field({ label, hint, error, id, children, className }: FieldProps) {
  const auto = useId();
  const fieldId = id ?? `field-${auto.replace(/[^A-Za-z0-9_-]/g, '')}`;
  const hintId = `${fieldId}-hint`;
  const errorId = `${fieldId}-error`;
  const describedBy = [hint ? hintId : null, error ? errorId : null].filter(Boolean).join(' ') || undefined;
  const control = isValidElement(children) ? children : <Input />;
  const controlClass = (control.props as { className?: string }).className;
  return (
    <div className={cx('ui-field', className)}>
      <label htmlFor={fieldId}>{label}</label>
      {cloneElement(control, {
        id: fieldId,
        className: cx(controlClass, 'field'),
        'aria-describedby': describedBy,
        'aria-invalid': error ? true : undefined,
      })}
      {hint ? (
        <p className="ui-field-hint" id={hintId}>
          {hint}
        </p>
      ) : null}
      {error ? (
        <p className="error ui-field-hint" id={errorId} role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export interface SwitchProps {
  on: boolean;
  label: string;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  className?: string;
}

export function Switch({ on, label, onChange, disabled, className }: SwitchProps) {
  return (
    <Button
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={cx('switch', on && 'on', className)}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="ui-switch-thumb" aria-hidden="true" />
    </Button>
  );
}

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger' | (string & {});

export function Badge({ tone = 'neutral', children, title }: { tone?: Tone; children?: ReactNode; title?: string }) {
  return (
    <span className={cx('badge', tone)} title={title}>
      {children}
    </span>
  );
}

export interface TagProps {
  tone?: Tone;
  selected?: boolean;
  onClick?: (e: React.MouseEvent<HTMLButtonElement>) => void;
  onMouseDown?: (e: React.MouseEvent<HTMLButtonElement>) => void;
  title?: string;
  children?: ReactNode;
  className?: string;
  [data: `data-${string}`]: string | undefined;
}

export function Tag({ tone = 'neutral', selected, onClick, onMouseDown, title, children, className, ...rest }: TagProps) {
  const cls = cx('ui-tag', tone, selected && 'selected', className);
  if (onClick) {
    const data = Object.fromEntries(Object.entries(rest).filter(([k]) => k.startsWith('data-')));
    return (
      <Button className={cls} onClick={onClick} onMouseDown={onMouseDown} title={title} {...data}>
        {children}
      </Button>
    );
  }
  return (
    <span className={cls} title={title}>
      {children}
    </span>
  );
}

export interface SegmentOption<T extends string> {
  id: T;
  label: ReactNode;
  title?: string;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  options: readonly SegmentOption<T>[];
  onChange: (id: T) => void;
  label: string;
  role?: 'tablist' | 'group';
  className?: string;
}

export function SegmentedControl<T extends string>({
  value,
  options,
  onChange,
  label,
  role = 'tablist',
  className,
}: SegmentedControlProps<T>) {
  return (
    <div className={cx('ui-segmented', className)} role={role} aria-label={label}>
      {options.map((o) => {
        const on = o.id === value;
        const state = role === 'tablist' ? { role: 'tab', 'aria-selected': on } : { 'aria-pressed': on };
        // Every segment has the segment's own look; only the current one is marked "on" (no button variant).
        return (
          <Button key={o.id} className={cx('ui-segment', on && 'on')} title={o.title} onClick={() => onChange(o.id)} {...state}>
            {o.label}
          </Button>
        );
      })}
    </div>
  );
}

export function Dot({ busy, title }: { busy?: boolean; title: string }) {
  return <span className={cx('ui-dot', busy && 'busy')} role="img" aria-label={title} title={title} />;
}

export interface FilterProps {
  value: string;
  onChange: (text: string) => void;
  label: string;
  placeholder?: string;
  className?: string;
  inputProps?: InputHTMLAttributes<HTMLInputElement>;
}

export const Filter = forwardRef<HTMLInputElement, FilterProps>(function Filter(
  { value, onChange, label, placeholder = 'Filter', className, inputProps },
  ref,
) {
  return (
    <label className={cx('ui-filter', className)}>
      <Search size={15} aria-hidden="true" />
      <input
        ref={ref}
        type="search"
        aria-label={label}
        placeholder={placeholder}
        value={value}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        {...inputProps}
      />
    </label>
  );
});
