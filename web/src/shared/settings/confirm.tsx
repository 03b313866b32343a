// Confirmations of what can't be undone: a dialog with the line, an error line and the confirm button.
import { X } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import { Button, IconButton } from '../ui/controls';
import { Modal, ModalPresence } from '../ui/Modal';
import { errorText } from './places';
import { SettingsRow } from './rows';

export interface ConfirmDialogProps {
  title: string;
  line?: ReactNode;
  figure?: ReactNode;
  confirm: string;
  tone?: 'danger' | 'primary' | (string & {});
  onConfirm: () => unknown;
  onClose: () => void;
}

export function ConfirmDialog({ title, line, figure, confirm, tone = 'danger', onConfirm, onClose }: ConfirmDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await onConfirm();
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    } finally {
      running.current = false;
    }
  };
  return (
    <Modal label={title} onClose={busy ? undefined : onClose} className="modal st-confirm">
      <div className="modal-head">
        <h3>{title}</h3>
        <IconButton label="Close" variant="ghost" disabled={busy} onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </IconButton>
      </div>
      {figure != null ? <div className="st-confirm-figure">{figure}</div> : null}
      {line != null ? <p className="st-confirm-line">{line}</p> : null}
      {error !== null ? (
        <p className="st-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="st-confirm-foot">
        <Button variant="secondary" disabled={busy} onClick={onClose}>
          Cancel
        </Button>
        <Button variant={tone === 'danger' ? 'danger' : 'primary'} disabled={busy} aria-busy={busy || undefined} onClick={() => void run()}>
          {confirm}
        </Button>
      </div>
    </Modal>
  );
}

export interface DangerRowProps {
  label: ReactNode;
  meta?: ReactNode;
  disabled?: boolean;
  confirm: { title: string; line?: ReactNode; action: string; run: () => unknown };
}

/** A danger row that asks before it acts. */
export function DangerRow({ label, meta, disabled, confirm }: DangerRowProps) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <SettingsRow label={label} meta={meta} danger disabled={disabled} onClick={() => setOpen(true)} />
      <ModalPresence open={open}>
        <ConfirmDialog
          title={confirm.title}
          line={confirm.line}
          confirm={confirm.action}
          onConfirm={confirm.run}
          onClose={() => setOpen(false)}
        />
      </ModalPresence>
    </>
  );
}
