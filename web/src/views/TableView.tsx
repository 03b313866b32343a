// The table ("core.table"): one row per instance, one column per field, each cell editing its field in place; long
// tables draw only the rows near the visible part.
import { memo, useRef, useState, type MouseEvent } from 'react';
import { cx } from '../shared/ui/classes';
import { Button, TextArea } from '../shared/ui/controls';
import { PageLayout } from '../shared/ui/lists';
import { useStore } from '../store/useStore';
import { FieldCell } from './FieldCell';
import { registerRenderer, type RendererProps } from './registry';
import { useWindow } from './useWindow';
import { EDIT_MEANING, type ModelField, type ModelRow, type TableModel } from './viewLogic';

/** The height of a table row, in pixels (the style sheet keeps rows to it). */
export const TABLE_ROW_HEIGHT = 41;

/** Clicks on these do their own thing; elsewhere a click on a row opens its details. */
const OWN_CLICK = 'input, select, textarea, button, a';

/** "Add": a button that becomes a one-line title field; Enter adds, Escape or leaving it empty puts the button back. */
export function AddRow({ label, add }: { label: string; add: (title: string) => Promise<unknown> }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  if (!open) {
    return (
      <Button variant="ghost" className="view-add" aria-label={label} title={label} onClick={() => setOpen(true)}>
        Add
      </Button>
    );
  }
  return (
    <TextArea
      className="view-add-field"
      rows={1}
      autoFocus
      placeholder="Title"
      aria-label={label}
      value={text}
      onChange={(e) => setText(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          setText('');
          setOpen(false);
        } else if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
          e.preventDefault();
          const title = text.trim();
          if (title === '') return;
          setText('');
          void add(title);
        }
      }}
      onBlur={() => {
        if (text.trim() === '') setOpen(false);
      }}
    />
  );
}

interface RowProps {
  row: ModelRow;
  fields: ModelField[];
  titleField: string | null;
  selected: boolean;
  props: RendererProps;
}

const TableRow = memo(function TableRow({ row, fields, titleField, selected, props }: RowProps) {
  const onClick = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest(OWN_CLICK)) return;
    props.inspectBlock(row.id);
  };
  return (
    <tr className={cx('table-row', selected && 'selected', row.readOnly && 'read-only')} data-row={row.id} onClick={onClick}>
      {fields.map((f) => (
        <td key={f.name} className={cx(f.valueType === 'number' && 'num')}>
          {f.name === titleField ? (
            <Button variant="ghost" className="table-title" onClick={() => props.inspectBlock(row.id)}>
              {row.title || 'Untitled'}
            </Button>
          ) : (
            <FieldCell
              field={f}
              row={row}
              set={(value) => void props.op('setField', { instanceId: row.id, field: f.name, value })}
              openThing={props.openBlock}
            />
          )}
        </td>
      ))}
      <td className="table-open">
        <Button variant="ghost" onClick={() => props.openBlock(row.id)}>
          Open note
        </Button>
      </td>
    </tr>
  );
});

export function TableView(props: RendererProps) {
  const { store, spec, toolbar } = props;
  const model = props.model as TableModel;
  const selected = useStore((s) => (s.detailsShown() ? s.selectedId : null), store);
  const body = useRef<HTMLTableSectionElement>(null);
  const rows = model.rows ?? [];
  const { start, end } = useWindow(body, rows.length, TABLE_ROW_HEIGHT);
  const byName = new Map(model.fields.map((f) => [f.name, f]));
  const fields = model.columns.map((c) => byName.get(c)).filter((f): f is ModelField => f !== undefined);
  const titleField = model.type?.title ?? null;
  const label = (model.type?.label ?? 'item').toLowerCase();
  return (
    <PageLayout column="wide" title={spec.title ?? model.type?.label} count={rows.length} toolbar={toolbar} className="table-page">
      <div className="table-scroll">
        <table className="view-table">
          <thead>
            <tr>
              {fields.map((f) => (
                <th key={f.name} className={cx(f.valueType === 'number' && 'num')} title={EDIT_MEANING[f.write] ?? ''}>
                  {f.label}
                </th>
              ))}
              <th>Open</th>
            </tr>
          </thead>
          <tbody ref={body}>
            {start > 0 ? <tr className="table-spacer" aria-hidden="true" style={{ height: start * TABLE_ROW_HEIGHT }} /> : null}
            {rows.slice(start, end).map((row) => (
              <TableRow key={row.id} row={row} fields={fields} titleField={titleField} selected={row.id === selected} props={props} />
            ))}
            {end < rows.length ? (
              <tr className="table-spacer" aria-hidden="true" style={{ height: (rows.length - end) * TABLE_ROW_HEIGHT }} />
            ) : null}
          </tbody>
        </table>
      </div>
      {model.type?.canAdd ? (
        <div className="view-add-row">
          <AddRow label={`Add a ${label}`} add={(title) => props.op('addInstance', { title })} />
        </div>
      ) : null}
    </PageLayout>
  );
}

registerRenderer('core.table', TableView);
