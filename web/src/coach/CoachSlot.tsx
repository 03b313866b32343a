// A place beside a feature where its coach mark shows while it is the current hint's slot.
import { X } from 'lucide-react';
import { m } from 'motion/react';
import { useSyncExternalStore } from 'react';
import { IconButton } from '../shared/ui/controls';
import { currentHint, dismissHint, subscribeHint } from './coach';
import './coach.css';

export function CoachSlot({ name }: { name: string }) {
  const hint = useSyncExternalStore(subscribeHint, currentHint, currentHint);
  if (!hint || hint.slot !== name) return null;
  return (
    <m.div
      className="coach-slot"
      data-slot={name.split(':')[0]}
      initial={{ opacity: 0, y: 4 }}
      animate={{ opacity: 1, y: 0 }}
    >
      <div className="coach" role="status">
        <span className="coach-text">{hint.text}</span>
        <IconButton className="coach-close" variant="ghost" label="Dismiss" onClick={dismissHint}>
          <X size={14} aria-hidden="true" />
        </IconButton>
      </div>
    </m.div>
  );
}
