// The coding-agent bridge at the foot of the Developer page: a switch that lets the notes server offer plugin tools
// to a local agent, and the connection settings for that agent, copied as an MCP server configuration.
import { Check, Copy } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { getDeveloperBridge, putDeveloperBridge } from '../api/endpoints';
import { Button } from '../shared/ui/controls';
import { errorText, LearnMore, SettingsGroup, SettingsRow, SettingsSwitchRow } from '../shared/settings';

export interface BridgeState {
  on: boolean;
  command: string;
  args: string[];
  url: string;
  /** Made by the server for this session while the bridge is on; null while off. */
  token: string | null;
}

export const BRIDGE_LEARN = [
  'The local bridge can read the guide, scaffold a plugin, preview permissions and test it on synthetic notes. It has no access to your notes or saved keys, and it starts off each time Tovrin opens.',
  'The connection is an MCP server configuration for this session; turning the bridge off invalidates its token.',
] as const;

const COPY_REFUSED = "Couldn't copy the connection settings";

/** The server's answer, with anything missing or of the wrong kind read as empty. */
export function readBridge(value: unknown): BridgeState {
  const v = (value ?? {}) as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return {
    on: v.on === true,
    command: text(v.command),
    args: Array.isArray(v.args) ? v.args.filter((a): a is string => typeof a === 'string') : [],
    url: text(v.url),
    token: typeof v.token === 'string' ? v.token : null,
  };
}

/** The MCP configuration an agent is given to reach the bridge, indented by two spaces. */
export function mcpConfiguration(bridge: BridgeState): string {
  const server = {
    command: bridge.command,
    args: bridge.args,
    env: { TOVRIN_DEV_URL: bridge.url, TOVRIN_DEV_TOKEN: bridge.token },
  };
  return JSON.stringify({ mcpServers: { 'tovrin-dev': server } }, null, 2);
}

export function DeveloperBridge() {
  const [bridge, setBridge] = useState<BridgeState | null>(null);
  const [foot, setFoot] = useState<string | null>(null);
  // The token whose connection was copied: the button reads "Copied" until the token changes.
  const [copied, setCopied] = useState<string | null>(null);
  const live = useRef(true);

  const fetchState = useCallback(async () => {
    try {
      const next = readBridge(await getDeveloperBridge());
      if (live.current) setBridge(next);
    } catch (e) {
      if (live.current) setFoot(errorText(e));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void fetchState();
    return () => {
      live.current = false;
    };
  }, [fetchState]);

  const toggle = async (on: boolean) => {
    setFoot(null);
    try {
      await putDeveloperBridge({ on });
    } catch (e) {
      if (live.current) setFoot(errorText(e));
    }
    await fetchState();
  };

  const copy = async (state: BridgeState) => {
    try {
      await navigator.clipboard.writeText(mcpConfiguration(state));
    } catch {
      if (live.current) setFoot(COPY_REFUSED);
      return;
    }
    if (!live.current) return;
    setFoot(null);
    setCopied(state.token);
  };

  const isCopied = bridge?.token != null && copied === bridge.token;
  return (
    <SettingsGroup title="Coding agent" foot={foot} warn>
      <SettingsSwitchRow
        label="Plugin tools for agents"
        meta="No access to your notes or keys"
        on={bridge?.on ?? false}
        disabled={bridge === null}
        onChange={toggle}
      />
      {bridge?.on ? (
        <SettingsRow label="Agent connection" meta="This session only">
          <Button onClick={() => void copy(bridge)}>
            {isCopied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {isCopied ? 'Copied' : 'Copy'}
          </Button>
        </SettingsRow>
      ) : null}
      <LearnMore label="Learn about the bridge">
        {BRIDGE_LEARN.map((line) => (
          <p key={line}>{line}</p>
        ))}
      </LearnMore>
    </SettingsGroup>
  );
}
