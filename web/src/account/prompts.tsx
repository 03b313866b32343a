// The settings rows every account page uses: sign in, set up this device, loading and error rows, small buttons
// and the "more" menu.
import { MoreHorizontal } from 'lucide-react';
import { useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { SettingsGroup, SettingsRow } from '../shared/settings';
import { Button, IconButton } from '../shared/ui/controls';
import { Menu } from '../shared/ui/Popup';
import { deviceSetupStore, useStartedDeviceSetup, type SetupIntent } from './deviceSetupStore';

export function SignInPrompt({ why = 'For sync and Tovrin private AI', intent = { kind: 'device' } }: { why?: string; intent?: SetupIntent }) {
  return (
    <SettingsGroup>
      <SettingsRow label="Sign in" meta={why} accent onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent })} />
    </SettingsGroup>
  );
}

/** The settings home's set-up prompt: while signed in on a device that is known not to be set up yet. */
export function HomeSetUpPrompt({ signedIn }: { signedIn: boolean }) {
  const store = useStartedDeviceSetup();
  if (!signedIn || !store.status || store.status.state === 'enrolled') return null;
  return <SetUpDevicePrompt />;
}

/** Opens the device-setup flow: to sign in only (`account`), or to set up this device. */
export function openSignIn(kind: 'account' | 'device'): void {
  deviceSetupStore.open({ kind: 'device-setup', intent: { kind } });
}

export function SetUpDevicePrompt({ intent = { kind: 'device' }, meta = 'Secure it for sync' }: { intent?: SetupIntent; meta?: string }) {
  return (
    <SettingsGroup>
      <SettingsRow label="Set up this device" meta={meta} accent onClick={() => deviceSetupStore.open({ kind: 'device-setup', intent })} />
    </SettingsGroup>
  );
}

export function LoadingRows({ rows = 3, title }: { rows?: number; title?: ReactNode }) {
  return (
    <SettingsGroup title={title}>
      {Array.from({ length: rows }, (_, n) => (
        <div
          key={n}
          className="st-row dv-loading"
          data-ui-row=""
          {...(n === 0 ? { role: 'status', 'aria-label': 'Loading' } : { 'aria-hidden': true })}
        >
          <span className="dv-bar" style={{ width: `${34 + ((17 * n) % 26)}%` } as CSSProperties} />
          <span className="dv-bar" style={{ width: `${14 + ((11 * n) % 12)}%` } as CSSProperties} />
        </div>
      ))}
    </SettingsGroup>
  );
}

export function ErrorRow({ error, retry }: { error: string; retry?: () => void }) {
  return (
    <SettingsRow
      label={
        <span className="st-error" role="alert">
          {error}
        </span>
      }
    >
      {retry ? <RowButton onClick={retry}>Retry</RowButton> : null}
    </SettingsRow>
  );
}

export function RowButton({
  kind = 'plain',
  disabled,
  onClick,
  children,
}: {
  kind?: 'plain' | 'primary' | 'danger';
  disabled?: boolean;
  onClick: () => void;
  children?: ReactNode;
}) {
  const variant = kind === 'primary' ? 'primary' : kind === 'danger' ? 'danger' : 'secondary';
  return (
    <Button variant={variant} className="dv-row-button" disabled={disabled} onClick={onClick}>
      {children}
    </Button>
  );
}

export function MoreMenu({ label, children }: { label: string; children: (close: () => void) => ReactNode }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  return (
    <>
      <IconButton ref={anchor} label={label} variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} aria-hidden="true" />
      </IconButton>
      {open ? (
        <Menu label={label} anchor={anchor.current} align="end" role="menu" onClose={() => setOpen(false)}>
          {children(() => setOpen(false))}
        </Menu>
      ) : null}
    </>
  );
}
