// The board ("core.board"): a column per value of the grouping field, cards that are dragged (mouse or touch) or
// moved through their menu to another column or place; the move shows at once and is sent as the view operation
// `move`. Long columns draw only the cards near the visible part.
import { memo, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { MoreHorizontal } from 'lucide-react';
import { cx } from '../shared/ui/classes';
import { Button, IconButton } from '../shared/ui/controls';
import { PageLayout } from '../shared/ui/lists';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { useStore } from '../store/useStore';
import { FieldCell } from './FieldCell';
import { registerRenderer, type RendererProps } from './registry';
import { AddRow } from './TableView';
import { useWindow } from './useWindow';
import type { BoardColumn, BoardModel, ModelField, ModelRow } from './viewLogic';

/** A card's height and the gap below it, in pixels (the style sheet keeps cards to it). */
export const CARD_STEP = 90;
const MOUSE_SLOP = 4;
const TOUCH_HOLD_MS = 320;
const TOUCH_SLOP = 8;
const READ_ONLY_TITLE = 'Changed by a newer version of its plugin: read-only here';
/** A press on these never starts a drag. */
const NO_DRAG = 'input, select, textarea, .card-menu, .card-open-note, .ui-tag, .field-set';

export interface Move {
  id: string;
  group: string;
  before: string | null;
}

/** The columns with a move applied: the card taken from where it was and put before `before` (or last). */
export function movedColumns(columns: readonly BoardColumn[], move: Move | null): BoardColumn[] {
  if (!move) return columns as BoardColumn[];
  const card = columns.flatMap((c) => c.rows).find((r) => r.id === move.id);
  if (!card) return columns as BoardColumn[];
  return columns.map((c) => {
    const rows = c.rows.filter((r) => r.id !== move.id);
    if (c.value !== move.group) return rows.length === c.rows.length ? c : { ...c, rows };
    const at = move.before === null ? -1 : rows.findIndex((r) => r.id === move.before);
    rows.splice(at < 0 ? rows.length : at, 0, card);
    return { ...c, rows };
  });
}

/** Where a card is: its column and the card after it. */
export function placeOf(columns: readonly BoardColumn[], id: string): Move | null {
  for (const c of columns) {
    const at = c.rows.findIndex((r) => r.id === id);
    if (at >= 0) return { id, group: c.value, before: c.rows[at + 1]?.id ?? null };
  }
  return null;
}

interface Drag {
  id: string;
  /** The grab offset inside the card. */
  dx: number;
  dy: number;
  width: number;
  x: number;
  y: number;
  target: Move | null;
}

interface CardProps {
  row: ModelRow;
  tags: ModelField[];
  columns: BoardColumn[];
  groupValue: string;
  selected: boolean;
  dragging: boolean;
  props: RendererProps;
  move: (id: string, group: string) => void;
  press: (e: ReactPointerEvent<HTMLDivElement>, row: ModelRow) => void;
}

const Card = memo(function Card({ row, tags, columns, groupValue, selected, dragging, props, move, press }: CardProps) {
  const [menu, setMenu] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const movable = !row.readOnly;
  const note = row.fields.note?.value as { title?: unknown } | null | undefined;
  const others = columns.filter((c) => c.value !== groupValue);
  const onContextMenu = (e: ReactMouseEvent) => {
    if (!movable) return;
    e.preventDefault();
    setMenu(true);
  };
  return (
    <div
      className={cx('card', row.readOnly && 'read-only', selected && 'selected', dragging && 'card-dragging')}
      data-card={row.id}
      title={row.readOnly ? READ_ONLY_TITLE : undefined}
      onPointerDown={(e) => press(e, row)}
      onContextMenu={onContextMenu}
    >
      <button type="button" className="card-open-hit" aria-label={row.title || 'Untitled'} onClick={() => props.inspectBlock(row.id)} />
      <div className="card-title">{row.title || 'Untitled'}</div>
      <div className="card-tags">
        {tags.map((f) => (
          <FieldCell
            key={f.name}
            field={f}
            row={row}
            compact
            set={(value) => void props.op('setField', { instanceId: row.id, field: f.name, value })}
            openThing={props.openBlock}
          />
        ))}
      </div>
      <div className="card-foot">
        <span className="card-note">{typeof note?.title === 'string' ? note.title : ''}</span>
        {movable ? (
          <IconButton ref={menuButton} label={`${row.title || 'Untitled'} actions`} variant="ghost" className="card-menu" aria-haspopup="menu" onClick={() => setMenu(!menu)}>
            <MoreHorizontal size={15} aria-hidden="true" />
          </IconButton>
        ) : null}
        <Button variant="ghost" className="card-open-note" onClick={() => props.openBlock(row.id)}>
          Open note
        </Button>
      </div>
      {menu ? (
        <Menu label="Card actions" anchor={menuButton.current} onClose={() => setMenu(false)} role="menu" align="end">
          {others.map((c) => (
            <MenuItem
              key={c.value}
              onClick={() => {
                setMenu(false);
                move(row.id, c.value);
              }}
            >
              {`Move to ${c.label}`}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
    </div>
  );
});

interface ColumnProps {
  column: BoardColumn;
  columns: BoardColumn[];
  tags: ModelField[];
  selected: string | null;
  drag: Drag | null;
  props: RendererProps;
  canAdd: string | null;
  groupBy: string;
  move: (id: string, group: string) => void;
  press: (e: ReactPointerEvent<HTMLDivElement>, row: ModelRow) => void;
}

function Column({ column, columns, tags, selected, drag, props, canAdd, groupBy, move, press }: ColumnProps) {
  const list = useRef<HTMLDivElement>(null);
  const { start, end } = useWindow(list, column.rows.length, CARD_STEP);
  const target = drag?.target?.group === column.value ? drag.target : null;
  const shown = column.rows.slice(start, end);
  const placeholder = <div key="placeholder" className="card-placeholder" aria-hidden="true" />;
  const cards = [];
  for (const row of shown) {
    if (target && target.before === row.id) cards.push(placeholder);
    cards.push(
      <Card
        key={row.id}
        row={row}
        tags={tags}
        columns={columns}
        groupValue={column.value}
        selected={row.id === selected}
        dragging={drag?.id === row.id}
        props={props}
        move={move}
        press={press}
      />,
    );
  }
  if (target && (target.before === null || !shown.some((r) => r.id === target.before))) cards.push(placeholder);
  return (
    <section className="board-column" data-column={column.value} aria-label={column.label}>
      <header className="board-column-head">
        <span>{column.label}</span>
        <span className="board-column-count">{column.rows.length}</span>
      </header>
      <div className="board-cards" ref={list}>
        {start > 0 ? <div aria-hidden="true" style={{ height: start * CARD_STEP }} /> : null}
        {cards}
        {end < column.rows.length ? <div aria-hidden="true" style={{ height: (column.rows.length - end) * CARD_STEP }} /> : null}
      </div>
      {canAdd ? (
        <AddRow label={`Add a ${canAdd} to ${column.label}`} add={(title) => props.op('addInstance', { title, fields: { [groupBy]: column.value } })} />
      ) : null}
    </section>
  );
}

/** The drop place under a point: the column there and the first other card whose middle lies below it. */
function dropAt(board: HTMLElement, id: string, x: number, y: number): Move | null {
  for (const col of board.querySelectorAll<HTMLElement>('.board-column')) {
    const box = col.getBoundingClientRect();
    if (x < box.left || x > box.right) continue;
    let before: string | null = null;
    for (const card of col.querySelectorAll<HTMLElement>('[data-card]')) {
      if (card.dataset.card === id) continue;
      const r = card.getBoundingClientRect();
      if (r.top + r.height / 2 > y) {
        before = card.dataset.card ?? null;
        break;
      }
    }
    return { id, group: col.dataset.column ?? '', before };
  }
  return null;
}

export function BoardView(props: RendererProps) {
  const { store, spec, toolbar } = props;
  const model = props.model as BoardModel;
  const selected = useStore((s) => (s.detailsShown() ? s.selectedId : null), store);
  const [optimistic, setOptimistic] = useState<{ model: unknown; move: Move } | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragNow = useRef(drag);
  dragNow.current = drag;
  const board = useRef<HTMLDivElement>(null);
  // The optimistic place lasts until the next model arrives.
  const move = optimistic && optimistic.model === props.model ? optimistic.move : null;
  const columns = useMemo(() => movedColumns(model.columns ?? [], move), [model.columns, move]);
  const columnsRef = useRef(columns);
  columnsRef.current = columns;
  const count = columns.reduce((n, c) => n + c.rows.length, 0);
  const hidden = new Set([model.type?.title, model.groupBy, model.orderBy, 'note']);
  const tags = model.fields.filter((f) => !hidden.has(f.name) && f.valueType !== null);

  const send = (next: Move) => {
    const from = placeOf(columnsRef.current, next.id);
    if (!from || (from.group === next.group && from.before === next.before)) return;
    const asked = props.model;
    setOptimistic({ model: asked, move: next });
    void props.op('move', { instanceId: next.id, group: next.group, before: next.before }).then((reply) => {
      // A refused move goes back to where the model says the card is.
      if (!reply?.ok) setOptimistic((o) => (o?.move === next ? null : o));
    });
  };
  const moveTo = (id: string, group: string) => send({ id, group, before: null });

  // Dragging: armed by a press, started by moving (mouse) or by holding still (touch).
  const armed = useRef<{ row: ModelRow; el: HTMLElement; x: number; y: number; touch: boolean; started: boolean; timer: number } | null>(null);
  const press = (e: ReactPointerEvent<HTMLDivElement>, row: ModelRow) => {
    if (row.readOnly || e.button !== 0 || (e.target as HTMLElement).closest(NO_DRAG)) return;
    const el = e.currentTarget;
    const touch = e.pointerType === 'touch';
    const state = { row, el, x: e.clientX, y: e.clientY, touch, started: false, timer: 0 };
    armed.current = state;
    if (touch) state.timer = window.setTimeout(() => begin(state.x, state.y), TOUCH_HOLD_MS);
  };
  const begin = (x: number, y: number) => {
    const a = armed.current;
    if (!a || a.started) return;
    a.started = true;
    const box = a.el.getBoundingClientRect();
    setDrag({ id: a.row.id, dx: a.x - box.left, dy: a.y - box.top, width: box.width, x, y, target: placeOf(columnsRef.current, a.row.id) });
  };
  useEffect(() => {
    const onMove = (e: PointerEvent) => {
      const a = armed.current;
      if (!a) return;
      const dist = Math.hypot(e.clientX - a.x, e.clientY - a.y);
      if (!a.started) {
        if (a.touch) {
          if (dist > TOUCH_SLOP) {
            // Moving before the hold is scrolling.
            clearTimeout(a.timer);
            armed.current = null;
          }
          return;
        }
        if (dist <= MOUSE_SLOP) return;
        begin(e.clientX, e.clientY);
      }
      const target = board.current ? dropAt(board.current, a.row.id, e.clientX, e.clientY) : null;
      setDrag((d) => (d ? { ...d, x: e.clientX, y: e.clientY, target: target ?? d.target } : d));
    };
    const end = () => {
      const a = armed.current;
      armed.current = null;
      if (!a) return;
      clearTimeout(a.timer);
      if (!a.started) return;
      // The click that follows the release belongs to the drag.
      const swallow = (ev: Event) => {
        ev.stopPropagation();
        ev.preventDefault();
      };
      window.addEventListener('click', swallow, { capture: true, once: true });
      setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
      const target = dragNow.current?.target;
      setDrag(null);
      if (target) send(target);
    };
    const noScroll = (e: TouchEvent) => {
      if (armed.current?.started) e.preventDefault();
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    window.addEventListener('touchmove', noScroll, { passive: false });
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      window.removeEventListener('touchmove', noScroll);
    };
  });
  // The document says a card is being dragged, for the cursor and to stop touch scrolling.
  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    document.documentElement.dataset.dragging = 'card';
    return () => {
      delete document.documentElement.dataset.dragging;
    };
  }, [dragging]);

  const lifted = drag ? columns.flatMap((c) => c.rows).find((r) => r.id === drag.id) : null;
  const canAdd = model.type?.canAdd ? (model.type.label ?? 'card').toLowerCase() : null;
  return (
    <PageLayout column="wide" title={spec.title ?? model.type?.label} count={count} toolbar={toolbar} className="board-page">
      <div className="board-columns" ref={board}>
        {columns.map((c) => (
          <Column
            key={c.value}
            column={c}
            columns={columns}
            tags={tags}
            selected={selected}
            drag={drag}
            props={props}
            canAdd={canAdd}
            groupBy={model.groupBy}
            move={moveTo}
            press={press}
          />
        ))}
      </div>
      {drag && lifted ? (
        <div className="card card-lifted" aria-hidden="true" style={{ left: drag.x - drag.dx, top: drag.y - drag.dy, width: drag.width }}>
          <div className="card-title">{lifted.title || 'Untitled'}</div>
        </div>
      ) : null}
    </PageLayout>
  );
}

registerRenderer('core.board', BoardView);
