// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installPhoneBridge } from './phoneBridge';

const base = 'http://127.0.0.1:7777';
let sent: Record<string, unknown>[];
let uninstall: () => void;
let ownFetch: ReturnType<typeof vi.fn>;

const reply = (msg: unknown) => window.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(msg) }));

beforeEach(() => {
  sent = [];
  ownFetch = vi.fn(async () => new Response('own'));
  window.fetch = ownFetch as unknown as typeof fetch;
  window.ReactNativeWebView = { postMessage: (m: string) => void sent.push(JSON.parse(m)) };
  uninstall = installPhoneBridge(window, { base, token: 't', phone: true });
});
afterEach(() => {
  uninstall();
  delete window.ReactNativeWebView;
});

describe('PhoneBridge', () => {
  it('carries requests under base through the message channel and completes them from replies', async () => {
    const pending = fetch(`${base}/api/ops`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"ops":[]}' });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toEqual({
      t: 'req', id: 1, method: 'POST', path: '/api/ops', headers: { 'content-type': 'application/json' }, body: '{"ops":[]}',
    });
    reply('not json');
    reply({ t: 'res', id: 1, status: 201, headers: { 'content-type': 'application/json' }, body: '{"created":[]}' });
    const res = await pending;
    expect(res.status).toBe(201);
    expect(await res.json()).toEqual({ created: [] });
  });

  it('sends binary bodies as base64 and decodes base64 replies', async () => {
    const pending = fetch(`${base}/api/files?name=a`, { method: 'POST', body: new Uint8Array([0, 255, 1]) });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ method: 'POST', body: 'AP8B', base64: true });
    reply({ t: 'res', id: sent[0].id, status: 200, body: 'AP8B', base64: true });
    expect([...new Uint8Array(await (await pending).arrayBuffer())]).toEqual([0, 255, 1]);
  });

  it('leaves other URLs to the webview’s own fetch', async () => {
    await fetch('https://example.org/x');
    expect(ownFetch).toHaveBeenCalledTimes(1);
    expect(sent).toHaveLength(0);
  });

  it('delivers bridged events to open event sources until they close', () => {
    const source = new EventSource(`${base}/api/events?t=t`);
    const got: string[] = [];
    source.addEventListener('blocks', (e) => got.push((e as MessageEvent).data));
    expect(source.readyState).toBe(1);
    reply({ t: 'event', type: 'blocks', data: { seq: 3 } });
    reply({ t: 'event', type: 'blocks' });
    source.close();
    expect(source.readyState).toBe(2);
    reply({ t: 'event', type: 'blocks', data: { seq: 4 } });
    expect(got).toEqual(['{"seq":3}', '{}']);
  });

  it('shows media under base from the bridged bytes and leaves other media alone', async () => {
    document.body.innerHTML = '';
    const mine = document.createElement('img');
    mine.setAttribute('src', `${base}/api/files/f1/raw?t=t`);
    const other = document.createElement('img');
    other.setAttribute('src', 'https://example.org/cat.png');
    document.body.append(mine, other);
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ method: 'GET', path: '/api/files/f1/raw?t=t' });
    expect(mine.getAttribute('src')).toBe('');
    reply({ t: 'res', id: sent[0].id, status: 200, headers: { 'content-type': 'image/png' }, body: 'iVBORw==', base64: true });
    await vi.waitFor(() => expect(mine.getAttribute('src')).toMatch(/^blob:/));
    expect(other.getAttribute('src')).toBe('https://example.org/cat.png');
    expect(sent).toHaveLength(1);
  });
});
