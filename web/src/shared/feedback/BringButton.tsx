// An icon button that brings a space to this device, with a spinning ring while it works.
import { Download } from 'lucide-react';
import { IconButton } from '../ui/controls';

export function BringButton({ label, pending, onClick }: { label: string; pending?: boolean; onClick: () => void }) {
  return (
    <IconButton
      label={label}
      className="ui-bring"
      variant="ghost"
      disabled={pending}
      aria-busy={pending || undefined}
      onClick={onClick}
    >
      {pending ? <span className="ui-bring-ring" aria-hidden="true" /> : <Download size={16} aria-hidden="true" />}
    </IconButton>
  );
}
