// The calendar ("core.calendar"): the month's days with the dates found across the notes. Wide: a grid whose items
// are dragged to another day (the view operation `move` sets the date); compact: day buttons and a list of the days
// that follow.
import { useState, type DragEvent } from 'react';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { cx } from '../shared/ui/classes';
import { Button, IconButton, Tag } from '../shared/ui/controls';
import { Empty, PageLayout } from '../shared/ui/lists';
import { truncate } from '../lib/format';
import { useStore } from '../store/useStore';
import { registerRenderer, type RendererProps } from './registry';
import { calendarDays, dayString, MONTH_LONG, monthString, shiftMonth, type CalendarItem, type CalendarModel } from './viewLogic';

/** The drag data type of a calendar item: the item as JSON. */
export const DATE_DRAG = 'application/x-k3lto-date';
const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const WEEKDAYS_LONG = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

const dateOf = (day: string) => {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d);
};

function itemTitle(item: CalendarItem): string {
  const parts = [item.title, item.label];
  if (item.quote) parts.push(`from “${item.quote}”`);
  else if (item.byYou) parts.push('set by you');
  return parts.join(' · ');
}

/** The calendar's toolbar: previous and next month and today, before the view's own toolbar. */
function MonthNav({ month, props, onMove }: { month: string; props: RendererProps; onMove: () => void }) {
  const current = monthString(new Date());
  const go = (to: string) => {
    onMove();
    props.setSpec({ ...props.spec, settings: { ...((props.spec.settings as object) ?? {}), month: to } });
  };
  return (
    <div className="cal-nav">
      <IconButton label="Previous month" variant="ghost" onClick={() => go(shiftMonth(month, -1))}>
        <ChevronLeft size={16} aria-hidden="true" />
      </IconButton>
      <Button variant="ghost" disabled={month === current} onClick={() => go(current)}>
        Today
      </Button>
      <IconButton label="Next month" variant="ghost" onClick={() => go(shiftMonth(month, 1))}>
        <ChevronRight size={16} aria-hidden="true" />
      </IconButton>
      {props.toolbar}
    </div>
  );
}

function WideMonth({ model, byDay, props, selected }: { model: CalendarModel; byDay: Map<string, CalendarItem[]>; props: RendererProps; selected: string | null }) {
  const [over, setOver] = useState<string | null>(null);
  const today = dayString(new Date());
  const accepts = (e: DragEvent) => e.dataTransfer.types.includes(DATE_DRAG);
  return (
    <div className="cal-grid">
      {WEEKDAYS.map((w) => (
        <div key={w} className="cal-head">
          {w}
        </div>
      ))}
      {calendarDays(model.from, model.to).map((day) => (
        <div
          key={day}
          className={cx('cal-day', !day.startsWith(model.month) && 'outside', day === today && 'today', over === day && 'drop')}
          data-day={day}
          onDragOver={(e) => {
            if (!accepts(e)) return;
            e.preventDefault();
            e.dataTransfer.dropEffect = 'move';
            if (over !== day) setOver(day);
          }}
          onDragLeave={() => setOver((o) => (o === day ? null : o))}
          onDrop={(e) => {
            if (!accepts(e)) return;
            e.preventDefault();
            setOver(null);
            let item: CalendarItem;
            try {
              item = JSON.parse(e.dataTransfer.getData(DATE_DRAG)) as CalendarItem;
            } catch {
              return;
            }
            if (item.date === day) return;
            void props.op('move', { blockId: item.blockId, attribute: item.attribute, date: day });
          }}
        >
          <span className="cal-num">{Number(day.slice(8))}</span>
          {(byDay.get(day) ?? []).map((item) => (
            <span
              key={`${item.blockId}|${item.attribute}`}
              className={cx('ui-tag cal-item', item.byYou ? 'yours' : 'found', selected === item.blockId && 'selected')}
              role="button"
              tabIndex={0}
              draggable
              title={itemTitle(item)}
              data-item={item.blockId}
              onDragStart={(e) => {
                e.dataTransfer.setData(DATE_DRAG, JSON.stringify(item));
                e.dataTransfer.effectAllowed = 'move';
              }}
              onClick={() => props.inspectBlock(item.blockId)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  props.inspectBlock(item.blockId);
                }
              }}
            >
              {item.attribute === 'core/due' ? truncate(item.title, 48) : `${item.label} ${truncate(item.title, 48)}`}
            </span>
          ))}
        </div>
      ))}
    </div>
  );
}

function CompactMonth({ model, byDay, props, chosen, choose }: { model: CalendarModel; byDay: Map<string, CalendarItem[]>; props: RendererProps; chosen: string | null; choose: (day: string) => void }) {
  const today = dayString(new Date());
  const days = calendarDays(model.from, model.to);
  const inMonth = days.filter((d) => d.startsWith(model.month));
  const start =
    chosen ?? (today.startsWith(model.month) ? today : (inMonth.find((d) => (byDay.get(d) ?? []).length > 0) ?? inMonth[0]));
  const following = inMonth.filter((d) => d >= start && (byDay.get(d) ?? []).length > 0);
  const monthName = MONTH_LONG[Number(model.month.slice(5)) - 1];
  const long = (d: string) => {
    const date = dateOf(d);
    return `${WEEKDAYS_LONG[date.getDay()]}, ${MONTH_LONG[date.getMonth()]} ${date.getDate()}`;
  };
  return (
    <>
      <div className="cal-compact">
        {WEEKDAYS.map((w) => (
          <div key={w} className="cal-head">
            {w[0]}
          </div>
        ))}
        {days.map((day) => {
          const items = byDay.get(day) ?? [];
          const label = `${long(day)}${items.length > 0 ? `, ${items.length}` : ''}`;
          return (
            <button
              type="button"
              key={day}
              className={cx('cal-compact-day', !day.startsWith(model.month) && 'outside', day === today && 'today', day === start && 'on')}
              aria-label={label}
              onClick={() => choose(day)}
            >
              <span className="cal-num">{Number(day.slice(8))}</span>
              <span className="cal-dots">
                {items.slice(0, 3).map((i) => (
                  <span key={`${i.blockId}|${i.attribute}`} className={cx('cal-dot', !i.byYou && 'found')} />
                ))}
              </span>
            </button>
          );
        })}
      </div>
      {following.length === 0 ? (
        <Empty>{start <= today ? `Nothing more in ${monthName}` : `Nothing from ${MONTH_LONG[dateOf(start).getMonth()]} ${dateOf(start).getDate()} on`}</Empty>
      ) : (
        following.map((day) => (
          <section key={day} className="cal-list-day" aria-label={day === today ? 'Today' : long(day)}>
            <h2>{day === today ? 'Today' : long(day)}</h2>
            {(byDay.get(day) ?? []).map((item) => (
              <Button key={`${item.blockId}|${item.attribute}`} variant="ghost" className="cal-row" onClick={() => props.inspectBlock(item.blockId)}>
                <span>{item.title}</span>
                <Tag tone={item.byYou ? 'yours' : 'found'}>{item.label}</Tag>
              </Button>
            ))}
          </section>
        ))
      )}
    </>
  );
}

export function CalendarView(props: RendererProps) {
  const { store } = props;
  const model = props.model as CalendarModel;
  const compact = useStore((s) => s.layout() === 'compact', store);
  const selected = useStore((s) => (s.detailsShown() ? s.selectedId : null), store);
  const [chosen, setChosen] = useState<string | null>(null);
  const byDay = new Map<string, CalendarItem[]>();
  for (const item of model.items ?? []) {
    const list = byDay.get(item.date);
    if (list) list.push(item);
    else byDay.set(item.date, [item]);
  }
  const [year, month] = model.month.split('-').map(Number);
  const title = (
    <>
      {MONTH_LONG[month - 1]}
      <span className="cal-year">{year}</span>
    </>
  );
  return (
    <PageLayout column="wide" title={title} toolbar={<MonthNav month={model.month} props={props} onMove={() => setChosen(null)} />} className="calendar-page">
      {compact ? (
        <CompactMonth model={model} byDay={byDay} props={props} chosen={chosen} choose={setChosen} />
      ) : (
        <WideMonth model={model} byDay={byDay} props={props} selected={selected} />
      )}
    </PageLayout>
  );
}

registerRenderer('core.calendar', CalendarView);
