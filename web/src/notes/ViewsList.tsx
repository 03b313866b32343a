// The views page: every view the person can open, grouped by where it comes from, each with a pin.
import { LayoutGrid, Pin } from 'lucide-react';
import { Button, IconButton } from '../shared/ui/controls';
import { Empty, ListSection, PageLayout, Row } from '../shared/ui/lists';
import { pluginsRoute } from '../router/route';
import { cx } from '../shared/ui/classes';
import type { AppStore } from '../store/appStore';
import { useSelect } from '../editor/useSelect';
import { viewSources } from '../views/registry';
import { viewGroups, type ViewRowData } from './viewsLogic';
import './notes.css';

function ViewRow({ store, row }: { store: AppStore; row: ViewRowData }) {
  const open = () => (row.kind === 'half' ? row.open() : store.go({ name: 'lens', type: row.id }));
  const togglePin = () => (row.kind === 'half' ? store.toggleViewPin(row.id) : store.togglePin(row.id));
  return (
    <div className="views-row">
      <Row leading={row.kind === 'half' ? row.icon : <LayoutGrid size={16} aria-hidden="true" />} title={row.label} trailing={row.meta} onClick={open} />
      <IconButton
        label={`${row.pinned ? 'Unpin' : 'Pin'} ${row.label}`}
        variant="ghost"
        className={cx('views-row-pin', row.pinned && 'on')}
        aria-pressed={row.pinned}
        onClick={togglePin}
      >
        <Pin size={15} aria-hidden="true" fill={row.pinned ? 'currentColor' : 'none'} />
      </IconButton>
    </div>
  );
}

export function ViewsList({ store }: { store: AppStore }) {
  const version = useSelect(store, (s) => s.getVersion(), Object.is);
  void version;
  const src = viewSources();
  const contributions = src.contributions(store);
  const groups = viewGroups(store, contributions, src.requests(store), src.halves(store), store.layout() !== 'wide');
  return (
    <PageLayout column="list" title="Views" count={contributions.length} className="views-page">
      {groups.length === 0 ? (
        <Empty action={<Button onClick={() => store.go(pluginsRoute('browse'))}>Browse plugins</Button>}>No views yet</Empty>
      ) : (
        groups.map((g) => (
          <ListSection key={g.name} label={g.name === 'Pinned' && groups.length === 1 ? '' : g.name}>
            {g.rows.map((row) => (
              <ViewRow key={`${row.kind}:${row.id}`} store={store} row={row} />
            ))}
          </ListSection>
        ))
      )}
    </PageLayout>
  );
}
