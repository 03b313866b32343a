// The "Build a plugin" sheet: the plugins folder and the button that loads what is new in it.
import { Copy } from 'lucide-react';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Modal } from '../shared/ui';
import { Button } from '../shared/ui/controls';
import { SettingsGroup, SettingsRow } from '../shared/settings';

/** The plugins folder the listing names, or "plugins/" before it is known. */
export function pluginsFolder(store: AppStore): string {
  const dir = (store.plugins as { localDir?: unknown } | null)?.localDir;
  return typeof dir === 'string' && dir !== '' ? dir : 'plugins/';
}

export async function copyText(store: AppStore, text: string, what: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return;
  }
  store.toast(`${what} copied`, 'success');
}

export function BuildSheet({ store, onClose }: { store: AppStore; onClose: () => void }) {
  const folder = useStore((s) => pluginsFolder(s), store);
  return (
    <Modal label="Build a plugin" onClose={onClose} className="modal wide st-build">
      <header className="modal-head">
        <h3>Build a plugin</h3>
      </header>
      <SettingsGroup title="Plugins folder">
        <SettingsRow label={<code className="st-mono">{folder}</code>}>
          <Button onClick={() => void copyText(store, folder, 'Path')}>
            <Copy size={14} aria-hidden="true" /> Copy
          </Button>
        </SettingsRow>
        <SettingsRow label="Look for new plugins" accent onClick={() => void store.reloadPlugins()} />
      </SettingsGroup>
      <div className="pl-foot">
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      </div>
    </Modal>
  );
}
