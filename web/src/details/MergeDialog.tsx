// Merging a thing into another of its kind: notes that mention it will mention the other.
import { useEffect, useState } from 'react';
import { Button, Select } from '../shared/ui/controls';
import { Dialog } from '../shared/ui/Modal';
import { Empty, Skeleton } from '../shared/ui/lists';
import { truncate } from '../lib/format';
import { errorMessage } from '../store/model/api';
import type { AppStore, Entity } from '../store/appStore';

export function MergeDialog({ store, entity, onClose }: { store: AppStore; entity: Entity; onClose: () => void }) {
  const [options, setOptions] = useState<{ id: string; label: string | null }[] | null>(null);
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const label = entity.label || entity.id;

  useEffect(() => {
    let live = true;
    store.readEntitiesOfKind(entity.kind).then(
      (list) => live && setOptions(list.filter((e) => e.id !== entity.id)),
      () => live && setOptions([]),
    );
    return () => {
      live = false;
    };
  }, [store, entity.id, entity.kind]);

  const merge = async () => {
    setBusy(true);
    try {
      const into = await store.mergeEntity(entity.id, chosen);
      onClose();
      store.go({ name: 'entity', id: into });
    } catch (e) {
      store.toast(errorMessage(e), 'error');
      setBusy(false);
    }
  };

  return (
    <Dialog title={`Merge “${truncate(label, 40)}” into…`} onClose={onClose} className="detail-merge">
      {options === null ? (
        <Skeleton count={2} />
      ) : options.length === 0 ? (
        <Empty>{`No other ${entity.kind} to merge into`}</Empty>
      ) : (
        <>
          <Select aria-label={`Choose a ${entity.kind}`} value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
            <option value="" disabled>
              {`Choose a ${entity.kind}`}
            </option>
            {options.map((o) => (
              <option key={o.id} value={o.id}>
                {o.label || o.id}
              </option>
            ))}
          </Select>
          <p className="detail-hint">Notes that mention it will mention the other</p>
        </>
      )}
      <div className="detail-dialog-actions">
        <Button variant="ghost" onClick={onClose}>
          Cancel
        </Button>
        <Button variant="primary" disabled={chosen === '' || busy} onClick={() => void merge()}>
          Merge
        </Button>
      </div>
    </Dialog>
  );
}
