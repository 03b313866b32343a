// Groups and rows of settings pages: rows that navigate, toggle, choose one value or just show it; tags and glyphs.
import {
  Book,
  Calendar,
  Check,
  ChartColumn,
  ChevronRight,
  File,
  Globe,
  Hash,
  Image,
  Link,
  ListChecks,
  Mail,
  Music,
  Plug,
  Sparkles,
  Tag as TagIcon,
  Type,
  User,
  type LucideIcon,
} from 'lucide-react';
import { useState, type CSSProperties, type ReactNode } from 'react';
import { cx } from '../ui/classes';
import { Switch, Tag } from '../ui/controls';
import { List } from '../ui/lists';
import { truncate } from '../../lib/format';
import { errorText, glyphIcon, glyphSize, glyphTint, targetHash, type GlyphIcon, type RowTarget } from './places';

export interface SettingsGroupProps {
  title?: ReactNode;
  foot?: ReactNode;
  warn?: boolean;
  id?: string;
  className?: string;
  children?: ReactNode;
}

export function SettingsGroup({ title, foot, warn, id, className, children }: SettingsGroupProps) {
  return (
    <section className={cx('st-group', className)} id={id}>
      {title != null ? <h2 className="st-gh">{title}</h2> : null}
      <List className="st-card">{children}</List>
      {foot != null ? (
        <p className={cx('st-foot', warn && 'warn')} role={warn ? 'alert' : undefined}>
          {foot}
        </p>
      ) : null}
    </section>
  );
}

/** How long a text value may be before it is cut with an ellipsis. */
const VALUE_LENGTH = 48;

export interface SettingsRowProps {
  label: ReactNode;
  meta?: ReactNode;
  value?: ReactNode;
  to?: RowTarget;
  onClick?: () => void;
  accent?: boolean;
  danger?: boolean;
  disabled?: boolean;
  title?: string;
  /** Given: the row is a radio button, checked or not. */
  checked?: boolean;
  id?: string;
  leading?: ReactNode;
  className?: string;
  children?: ReactNode;
}

/** The meta line, or a failure's text in its place. */
export function metaOrError(error: string | null, meta: ReactNode): ReactNode {
  if (error === null) return meta;
  return (
    <span className="st-error" role="alert">
      {error}
    </span>
  );
}

function RowText({ leading, label, meta }: { leading?: ReactNode; label: ReactNode; meta?: ReactNode }) {
  return (
    <>
      {leading != null ? <span className="st-lead">{leading}</span> : null}
      <span className="st-text">
        <span className="st-lab">{label}</span>
        {meta != null ? <span className="st-meta">{meta}</span> : null}
      </span>
    </>
  );
}

function ValueText({ value }: { value: ReactNode }) {
  if (typeof value === 'string') {
    return (
      <span className="st-value" title={value}>
        {truncate(value, VALUE_LENGTH)}
      </span>
    );
  }
  return <span className="st-value">{value}</span>;
}

const Chevron = () => <ChevronRight className="st-chevron" size={16} aria-hidden="true" />;

export function SettingsRow({
  label,
  meta,
  value,
  to,
  onClick,
  accent,
  danger,
  disabled,
  title,
  checked,
  id,
  leading,
  className,
  children,
}: SettingsRowProps) {
  const cls = cx('st-row', meta != null && 'two', accent && 'accent', danger && 'danger', leading != null && 'lead', className);
  const text = <RowText leading={leading} label={label} meta={meta} />;

  if (checked !== undefined) {
    return (
      <button
        type="button"
        role="radio"
        aria-checked={checked}
        className={cls}
        id={id}
        title={title}
        disabled={disabled}
        data-ui-row=""
        onClick={onClick}
      >
        {text}
        <span className="st-right">{checked ? <Check className="st-check" size={16} aria-hidden="true" /> : value != null ? <ValueText value={value} /> : null}</span>
      </button>
    );
  }

  const navigates = to !== undefined || onClick !== undefined;
  const href = to !== undefined && !disabled ? targetHash(to) : undefined;

  if (navigates && children != null) {
    const hit =
      href !== undefined && !onClick ? (
        <a className="st-hit" href={href} title={title}>
          {text}
        </a>
      ) : (
        <button type="button" className="st-hit" title={title} disabled={disabled} onClick={onClick}>
          {text}
        </button>
      );
    return (
      <div className={cx(cls, 'st-split')} id={id} data-ui-row="">
        {hit}
        <span className="st-right">
          {children}
          {href !== undefined ? (
            <a className="st-chev" href={href} tabIndex={-1} aria-hidden="true">
              <Chevron />
            </a>
          ) : null}
        </span>
      </div>
    );
  }

  const right =
    children != null ? (
      <span className="st-right">{children}</span>
    ) : value != null || (navigates && !accent && !danger) ? (
      <span className="st-right">
        {value != null ? <ValueText value={value} /> : null}
        {navigates && !accent && !danger ? <Chevron /> : null}
      </span>
    ) : null;

  if (href !== undefined && !onClick) {
    return (
      <a className={cls} id={id} href={href} title={title} data-ui-row="">
        {text}
        {right}
      </a>
    );
  }
  if (onClick) {
    return (
      <button type="button" className={cls} id={id} title={title} disabled={disabled} data-ui-row="" onClick={onClick}>
        {text}
        {right}
      </button>
    );
  }
  return (
    <div className={cls} id={id} title={title} aria-disabled={disabled || undefined} data-ui-row="">
      {text}
      {right}
    </div>
  );
}

const TAG_TONES: Readonly<Record<string, string>> = {
  green: 'success',
  amber: 'warning',
  red: 'danger',
  violet: 'accent',
};

export function SettingsTag({ tone, title, children }: { tone?: string; title?: string; children?: ReactNode }) {
  return (
    <Tag tone={(tone && TAG_TONES[tone]) || 'neutral'} title={title} className="st-tag">
      {children}
    </Tag>
  );
}

const GLYPHS: Readonly<Record<GlyphIcon, LucideIcon>> = {
  book: Book,
  link: Link,
  globe: Globe,
  hash: Hash,
  text: Type,
  calendar: Calendar,
  list: ListChecks,
  file: File,
  image: Image,
  chart: ChartColumn,
  sparkles: Sparkles,
  person: User,
  mail: Mail,
  tag: TagIcon,
  music: Music,
  plug: Plug,
};

export interface SettingsGlyphProps {
  name: string;
  large?: boolean;
  icon?: string;
  about?: string;
  tile?: number;
}

/** An icon for a plugin, view or fact, chosen by its icon name or by what it is about, tinted by a kind colour. */
export function SettingsGlyph({ name, large, icon, about, tile }: SettingsGlyphProps) {
  const Icon = GLYPHS[glyphIcon(icon, name, about)];
  const style = {
    '--glyph-tint': `var(--k-${glyphTint(icon ?? name)})`,
    ...(tile ? { width: tile, height: tile } : {}),
  } as CSSProperties;
  return (
    <span className={cx('st-glyph', tile ? `t${tile}` : large && 'large')} style={style} aria-hidden="true">
      <Icon size={glyphSize(large, tile)} />
    </span>
  );
}

export interface SettingsSwitchRowProps {
  label: ReactNode;
  meta?: ReactNode;
  on: boolean;
  onChange: (next: boolean) => unknown;
  disabled?: boolean;
  /** The switch's name for assistive technology; the label when it is text. */
  name?: string;
}

/** A row with a switch that shows the new value at once; a failed change flips back and says why. */
export function SettingsSwitchRow({ label, meta, on, onChange, disabled, name }: SettingsSwitchRowProps) {
  const [pending, setPending] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shown = pending ?? on;
  const change = async (next: boolean) => {
    setError(null);
    setPending(next);
    try {
      await onChange(next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setPending(null);
    }
  };
  const metaShown = metaOrError(error, meta);
  return (
    <div className={cx('st-row st-switch-row', metaShown != null && 'two')} data-ui-row="">
      <RowText label={label} meta={metaShown} />
      <span className="st-right">
        <Switch
          on={shown}
          label={name ?? (typeof label === 'string' ? label : 'Switch')}
          disabled={disabled}
          onChange={(next) => void change(next)}
        />
      </span>
    </div>
  );
}
