// The primary "New note" button of the page bar and the phone's bottom row.
import { Plus } from 'lucide-react';
import { appStore, type AppStore } from '../store/appStore';
import { Button } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { shortcutText, type Layout } from '../lib/layout';

export interface NewNoteButtonProps {
  layout: Layout;
  inline?: boolean;
  store?: AppStore;
}

export function NewNoteButton({ layout, inline = false, store = appStore }: NewNoteButtonProps) {
  const compact = layout === 'compact';
  return (
    <Button
      variant="primary"
      className={cx('new-note', 'bar-new-note', compact && !inline && 'round')}
      aria-label="New note"
      title={compact ? 'New note' : `New note (${shortcutText('N')})`}
      onClick={() => store.newNote()}
    >
      <Plus size={compact ? 20 : 15} aria-hidden="true" />
      {compact ? null : <span>New note</span>}
    </Button>
  );
}
