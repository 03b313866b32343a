// Lists and content blocks of the UI kit.
import { ChevronRight } from 'lucide-react';
import { forwardRef, useEffect, useState, type ReactNode } from 'react';
import { Button, type ButtonProps } from './controls';
import { cx } from './classes';
import { skeletonWidths } from './skeleton';

export function List({ className, children, ...rest }: React.HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cx('ui-list', className)} {...rest}>
      {children}
    </div>
  );
}

export function Divider() {
  return <div className="ui-divider" role="separator" />;
}

export const ActionRow = forwardRef<HTMLButtonElement, ButtonProps>(function ActionRow({ className, ...rest }, ref) {
  return <Button ref={ref} className={cx('ui-action-row', className)} data-ui-row="" {...rest} />;
});

export interface RowProps extends Omit<ButtonProps, 'title'> {
  leading?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  trailing?: ReactNode;
  meta?: ReactNode;
  lines?: number;
  chevron?: boolean;
  selected?: boolean;
}

export const Row = forwardRef<HTMLButtonElement, RowProps>(function Row(
  { leading, title, subtitle, trailing, meta, lines = 1, chevron, selected, className, ...rest },
  ref,
) {
  return (
    <Button
      ref={ref}
      className={cx('ui-row', subtitle != null && 'two', selected && 'selected', className)}
      aria-current={selected ? true : undefined}
      data-ui-row=""
      {...rest}
    >
      {leading != null ? <span className="ui-row-lead">{leading}</span> : null}
      <span className="ui-row-main">
        {meta != null ? (
          <span className="ui-row-top">
            <span className="ui-row-title">{title}</span>
            <span className="ui-row-meta">{meta}</span>
          </span>
        ) : (
          <span className="ui-row-title">{title}</span>
        )}
        {subtitle != null ? (
          <span className="ui-row-sub" data-lines={lines > 1 ? lines : undefined}>
            {subtitle}
          </span>
        ) : null}
      </span>
      {trailing != null ? <span className="ui-row-trail">{trailing}</span> : null}
      {chevron ? <ChevronRight className="ui-row-chevron" size={16} aria-hidden="true" /> : null}
    </Button>
  );
});

export function ListSection({ label, sticky, children }: { label: ReactNode; sticky?: boolean; children?: ReactNode }) {
  return (
    <section className="ui-list-section">
      <h2 className={cx('ui-list-label', sticky && 'sticky')}>{label}</h2>
      <div className="ui-rows">{children}</div>
    </section>
  );
}

export function Group({ label, children, className }: { label?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <section className={cx('ui-group', className)}>
      {label != null ? <h3 className="ui-group-label">{label}</h3> : null}
      <div className="ui-group-card">{children}</div>
    </section>
  );
}

export interface PageLayoutProps {
  column?: 'reading' | 'list' | 'wide' | (string & {});
  title?: ReactNode;
  count?: ReactNode;
  toolbar?: ReactNode;
  className?: string;
  label?: string;
  children?: ReactNode;
}

export function PageLayout({ column = 'reading', title, count, toolbar, className, label, children }: PageLayoutProps) {
  return (
    <div className={cx('page', `page-${column}`, className)} aria-label={label}>
      {title != null || toolbar != null ? (
        <header className="page-head">
          {title != null ? (
            <h1 className="page-large">
              {title}
              {count != null ? <span className="page-count">{count}</span> : null}
            </h1>
          ) : null}
          {toolbar != null ? <div className="page-toolbar">{toolbar}</div> : null}
        </header>
      ) : null}
      {children}
    </div>
  );
}

export function Empty({ children, action }: { children?: ReactNode; action?: ReactNode }) {
  return (
    <div className="ui-empty">
      <p>{children}</p>
      {action}
    </div>
  );
}

/** True once `ms` have passed since mount. */
export function useDelay(ms: number): boolean {
  const [done, setDone] = useState(false);
  useEffect(() => {
    const id = setTimeout(() => setDone(true), ms);
    return () => clearTimeout(id);
  }, [ms]);
  return done;
}

export const skeletonDelay = 240;

/** Placeholder rows for content still loading, shown only when loading takes longer than 240 ms. */
export function Skeleton({ count = 4 }: { count?: number }) {
  const shown = useDelay(skeletonDelay);
  if (!shown) return null;
  return (
    <div className="ui-skeleton" role="status" aria-label="Loading" data-shown="">
      {Array.from({ length: count }, (_, i) => {
        const w = skeletonWidths(i);
        return (
          <div className="ui-skeleton-row" key={i}>
            <span className="ui-skeleton-bar ui-skeleton-title" style={{ width: `${w.title}%` }} />
            <span className="ui-skeleton-bar" style={{ width: `${w.text}%` }} />
          </div>
        );
      })}
    </div>
  );
}

export function Props({ items, label }: { items: { label: ReactNode; value: ReactNode }[]; label?: string }) {
  return (
    <dl className="ui-props" aria-label={label}>
      {items.map((it, i) => (
        <div className="ui-prop" key={i}>
          <dt>{it.label}</dt>
          <dd>{it.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export interface StateLineProps {
  glyph?: ReactNode;
  tone?: 'neutral' | 'success' | 'warning' | 'danger' | 'accent' | (string & {});
  detail?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
}

export function StateLine({ glyph, tone = 'neutral', detail, actions, children }: StateLineProps) {
  return (
    <div className={cx('ui-state-line', tone)} role={tone === 'danger' ? 'alert' : 'status'}>
      {glyph != null ? <span className="ui-state-glyph">{glyph}</span> : null}
      <span className="ui-state-text">
        {children}
        {detail != null ? <span className="ui-state-detail">{detail}</span> : null}
      </span>
      {actions != null ? <span className="ui-state-actions">{actions}</span> : null}
    </div>
  );
}

export interface RequestCardProps {
  tile?: ReactNode;
  who: ReactNode;
  line?: ReactNode;
  note?: ReactNode;
  actions?: ReactNode;
  more?: ReactNode;
  label?: string;
  id?: string;
  children?: ReactNode;
}

export function RequestCard({ tile, who, line, note, actions, more, label, id, children }: RequestCardProps) {
  return (
    <article className="ui-request" aria-label={label} id={id}>
      <header className="ui-request-head">
        {tile}
        <div className="ui-request-who">
          <span className="ui-request-name">{who}</span>
          {note != null ? <span className="ui-request-note">{note}</span> : null}
          {line != null ? <span className="ui-request-line">{line}</span> : null}
        </div>
      </header>
      {children != null ? <div className="ui-request-body">{children}</div> : null}
      {actions != null ? <div className="ui-request-actions">{actions}</div> : null}
      {more}
    </article>
  );
}
