// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setApiHost } from '../api/client';
import { $, cleanup, render } from '../shared/ui/testRender';
import { DeveloperBridge, mcpConfiguration, readBridge } from './DeveloperBridge';

describe('the MCP configuration the bridge copies', () => {
  it('names the bridge program and hands it the address and token, indented by two spaces', () => {
    const state = readBridge({ on: true, command: 'tovrin-mcp', args: ['--stdio'], url: 'http://127.0.0.1:4100', token: 'ab12' });
    expect(mcpConfiguration(state)).toBe(`{
  "mcpServers": {
    "tovrin-dev": {
      "command": "tovrin-mcp",
      "args": [
        "--stdio"
      ],
      "env": {
        "TOVRIN_DEV_URL": "http://127.0.0.1:4100",
        "TOVRIN_DEV_TOKEN": "ab12"
      }
    }
  }
}`);
  });
});

describe('the Coding agent group', () => {
  // A bridge the fake server keeps; `fail` makes the named request answer an error.
  let bridge = { on: false, command: 'tovrin-mcp', args: [] as string[], url: 'http://127.0.0.1:4100', token: null as string | null };
  let fail: { GET?: string; PUT?: string } = {};
  let writeText: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    bridge = { ...bridge, on: false, token: null };
    fail = {};
    setApiHost({ base: 'http://127.0.0.1:4100', token: 'app' });
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit = {}) => {
      const method = (init.method ?? 'GET') as 'GET' | 'PUT';
      const refusal = fail[method];
      if (refusal) return new Response(JSON.stringify({ error: refusal }), { status: 500 });
      if (method === 'PUT') {
        const on = (JSON.parse(String(init.body)) as { on: boolean }).on;
        bridge = { ...bridge, on, token: on ? 'tok-1' : null };
      }
      return new Response(JSON.stringify(bridge));
    });
    writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });

  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
    setApiHost(undefined);
  });

  // Lets the page's requests answer until the check holds (a few turns of the event loop; no clock involved).
  const until = async (check: () => void) => {
    for (let turn = 0; ; turn++) {
      try {
        check();
        return;
      } catch (e) {
        if (turn > 200) throw e;
      }
      await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    }
  };
  const toggle = () => $('[role="switch"]') as HTMLButtonElement;
  const foot = () => document.querySelector('.st-foot')?.textContent ?? null;
  const copyButton = () => [...document.querySelectorAll('button')].find((b) => /^Cop(y|ied)$/.test(b.textContent ?? ''));

  it('keeps the switch disabled until the state is known, and shows a failed fetch as its foot', async () => {
    fail.GET = 'The notes server is not answering.';
    render(<DeveloperBridge />);
    expect(toggle().disabled).toBe(true);
    await until(() => expect(foot()).toBe('The notes server is not answering.'));
    expect(toggle().disabled).toBe(true);
    expect($('.st-foot').getAttribute('role')).toBe('alert');
  });

  it('switches through the server, copies the connection, and says so when the copy is refused', async () => {
    render(<DeveloperBridge />);
    await until(() => expect(toggle().disabled).toBe(false));
    expect(document.body.textContent).not.toContain('Agent connection');

    await act(async () => toggle().click());
    await until(() => expect(document.body.textContent).toContain('Agent connection'));
    expect(toggle().getAttribute('aria-checked')).toBe('true');

    writeText.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'));
    await act(async () => copyButton()!.click());
    await until(() => expect(foot()).toBe("Couldn't copy the connection settings"));
    expect(copyButton()!.textContent).toBe('Copy');

    await act(async () => copyButton()!.click());
    await until(() => expect(copyButton()!.textContent).toBe('Copied'));
    expect(writeText).toHaveBeenLastCalledWith(mcpConfiguration(readBridge(bridge)));
    expect(foot()).toBeNull();

    // A refused switch shows the server's message and keeps the state the server reports.
    fail.PUT = 'The bridge could not be switched.';
    await act(async () => toggle().click());
    await until(() => expect(foot()).toBe('The bridge could not be switched.'));
    await until(() => expect(toggle().getAttribute('aria-checked')).toBe('true'));
  });
});
