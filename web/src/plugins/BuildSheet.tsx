// The "Build a plugin" sheet: the guides, the prompt for a coding agent with the command that connects it, the
// plugins folder and the button that loads what is new in it.
import { useState } from 'react';
import { Copy } from 'lucide-react';
import { openExternal } from '../api/hostActions';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Modal } from '../shared/ui';
import { Button, SegmentedControl } from '../shared/ui/controls';
import { SettingsGroup, SettingsRow, SettingsTag } from '../shared/settings';
import { AGENT_COMMANDS, AGENT_DOCS_URL, DEVELOPER_GUIDE_URL, agentGuide, type AgentId } from './agentGuide';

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
  const [agent, setAgent] = useState<AgentId>('claude');
  const [shown, setShown] = useState(false);
  const command = AGENT_COMMANDS.find((a) => a.id === agent)!.command;
  const copy = (text: string, what: string) => (
    <Button onClick={() => void copyText(store, text, what)}>
      <Copy size={14} aria-hidden="true" /> Copy
    </Button>
  );
  return (
    <Modal label="Build a plugin" onClose={onClose} className="modal wide st-build">
      <header className="modal-head">
        <h3>Build a plugin</h3>
      </header>
      <SettingsGroup title="Learn">
        <SettingsRow label="Developer guide" meta={DEVELOPER_GUIDE_URL} onClick={() => void openExternal(DEVELOPER_GUIDE_URL)} />
        <SettingsRow label="Guide for your agent" meta={<code className="st-mono">{AGENT_DOCS_URL}</code>}>
          {copy(AGENT_DOCS_URL, 'Docs MCP URL')}
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title="Your coding agent">
        <SettingsRow label="Prompt" meta="Paste it, then say what you want">
          <Button onClick={() => setShown(!shown)}>{shown ? 'Hide' : 'Show'}</Button>
          <Button variant="primary" onClick={() => void copyText(store, agentGuide(folder), 'Prompt')}>
            <Copy size={14} aria-hidden="true" /> Copy
          </Button>
        </SettingsRow>
        {shown ? <pre className="st-code st-prompt">{agentGuide(folder)}</pre> : null}
        <SettingsRow label="Connect">
          <SettingsTag>Soon</SettingsTag>
        </SettingsRow>
        <SettingsRow label={<SegmentedControl label="Coding agent" value={agent} options={AGENT_COMMANDS.map((a) => ({ id: a.id, label: a.label }))} onChange={(id) => setAgent(id as AgentId)} />} meta={<code className="st-mono">{command}</code>} />
      </SettingsGroup>
      <SettingsGroup title="Plugins folder">
        <SettingsRow label={<code className="st-mono">{folder}</code>}>
          {copy(folder, 'Path')}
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
