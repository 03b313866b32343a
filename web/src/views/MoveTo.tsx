// "Move to" for the instance the details pane shows, on a board page: the board's other columns.
import { useRef, useState } from 'react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button } from '../shared/ui/controls';
import { Menu, MenuItem } from '../shared/ui/Popup';
import type { BoardModel } from './viewLogic';

export function BoardMoveTo({ store, id }: { store: AppStore; id: string }) {
  const page = useStore((s) => s.page, store);
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  if (page?.spec?.type !== 'core.board' || !page.model) return null;
  const columns = (page.model as BoardModel).columns ?? [];
  const from = columns.find((c) => c.rows.some((r) => r.id === id));
  const row = from?.rows.find((r) => r.id === id);
  if (!from || !row || row.readOnly) return null;
  return (
    <>
      <Button ref={button} className="detail-move-to" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        Move to
      </Button>
      {open ? (
        <Menu label="Move to" anchor={button.current} onClose={() => setOpen(false)} role="menu">
          {columns
            .filter((c) => c.value !== from.value)
            .map((c) => (
              <MenuItem
                key={c.value}
                onClick={() => {
                  setOpen(false);
                  void store.viewOp('move', { instanceId: id, group: c.value, before: null });
                }}
              >
                {c.label}
              </MenuItem>
            ))}
        </Menu>
      ) : null}
    </>
  );
}
