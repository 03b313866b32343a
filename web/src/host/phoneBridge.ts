// In the phone host every request to the notes server goes through the phone app's message channel: fetch,
// event sources and media attributes under `base` are carried by this bridge.
import type { HostInfo } from './host';

interface Pending {
  resolve: (res: Response) => void;
  reject: (e: Error) => void;
}

interface BridgedSource {
  readyState: number;
  dispatch(type: string, data: string): void;
}

const CHUNK = 32768;

function toBase64(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += CHUNK) {
    out += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(out);
}

function fromBase64(text: string): Uint8Array {
  const bin = atob(text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

async function encodeBody(body: unknown): Promise<{ body: string | null; base64: boolean }> {
  if (body === undefined || body === null) return { body: null, base64: false };
  if (typeof body === 'string') return { body, base64: false };
  if (body instanceof Blob) return { body: toBase64(new Uint8Array(await body.arrayBuffer())), base64: true };
  if (body instanceof ArrayBuffer) return { body: toBase64(new Uint8Array(body)), base64: true };
  if (ArrayBuffer.isView(body)) {
    return { body: toBase64(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)), base64: true };
  }
  return { body: String(body), base64: false };
}

export function installPhoneBridge(win: Window, info: HostInfo): () => void {
  const native = win.ReactNativeWebView;
  if (!info.phone || !native) return () => undefined;
  const base = info.base;
  const under = (url: string) => url.startsWith(base);
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const sources = new Set<BridgedSource>();
  const originalFetch = win.fetch.bind(win);
  const OriginalEventSource = (win as unknown as { EventSource: typeof EventSource }).EventSource;

  const bridgedFetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (!under(url)) return originalFetch(input, init);
    const headers: Record<string, string> = {};
    new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined)).forEach((v, k) => {
      headers[k] = v;
    });
    const { body, base64 } = await encodeBody(init.body);
    const id = nextId++;
    const message: Record<string, unknown> = {
      t: 'req',
      id,
      method: init.method ?? 'GET',
      path: url.slice(base.length),
      headers,
      body,
    };
    if (base64) message.base64 = true;
    return new Promise<Response>((resolve, reject) => {
      pending.set(id, { resolve, reject });
      native.postMessage(JSON.stringify(message));
    });
  };

  class BridgedEventSource extends EventTarget implements BridgedSource {
    readonly url: string;
    readyState = 1;
    onmessage: ((e: MessageEvent) => void) | null = null;
    onerror: ((e: Event) => void) | null = null;
    onopen: ((e: Event) => void) | null = null;
    constructor(url: string) {
      super();
      this.url = url;
      sources.add(this);
    }
    close() {
      this.readyState = 2;
      sources.delete(this);
    }
    dispatch(type: string, data: string) {
      if (this.readyState === 2) return;
      const event = new MessageEvent(type, { data });
      this.dispatchEvent(event);
      if (type === 'message') this.onmessage?.(event);
    }
  }

  function PatchedEventSource(url: string | URL, init?: EventSourceInit): EventSource {
    const text = String(url);
    if (under(text)) return new BridgedEventSource(text) as unknown as EventSource;
    return new OriginalEventSource(url, init);
  }

  const onMessage = (e: Event) => {
    const raw = (e as MessageEvent).data;
    let msg: { t?: string; id?: number; status?: number; headers?: Record<string, string>; body?: unknown; base64?: boolean; type?: string; data?: unknown };
    try {
      msg = typeof raw === 'string' ? JSON.parse(raw) : null;
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (msg.t === 'res' && typeof msg.id === 'number') {
      const waiting = pending.get(msg.id);
      if (!waiting) return;
      pending.delete(msg.id);
      const body =
        msg.body === null || msg.body === undefined
          ? null
          : msg.base64
            ? fromBase64(String(msg.body))
            : String(msg.body);
      const status = typeof msg.status === 'number' ? msg.status : 200;
      const nullBody = status === 204 || status === 304;
      waiting.resolve(new Response(nullBody ? null : (body as BodyInit | null), { status, headers: msg.headers ?? {} }));
    } else if (msg.t === 'event' && typeof msg.type === 'string') {
      const data = JSON.stringify(msg.data ?? {});
      for (const source of [...sources]) source.dispatch(msg.type, data);
    }
  };

  // Media under `base` is fetched through the bridge once per URL and shown from an object URL.
  const media = new Map<string, Promise<string>>();
  const mediaUrl = (url: string) => {
    let found = media.get(url);
    if (!found) {
      found = bridgedFetch(url).then(async (res) => URL.createObjectURL(await res.blob()));
      media.set(url, found);
    }
    return found;
  };
  const rewrite = (el: Element, attr: string) => {
    if (attr === 'href' && el.tagName !== 'A') return;
    const value = el.getAttribute(attr);
    if (!value || !under(value)) return;
    el.setAttribute(attr, '');
    void mediaUrl(value).then((objectUrl) => el.setAttribute(attr, objectUrl), () => undefined);
  };
  const scan = (root: Element | Document) => {
    const els = root instanceof Element ? [root, ...root.querySelectorAll('[src], [poster], a[href]')] : [...root.querySelectorAll('[src], [poster], a[href]')];
    for (const el of els) for (const attr of ['src', 'poster', 'href']) rewrite(el, attr);
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes' && r.target instanceof Element && r.attributeName) rewrite(r.target, r.attributeName);
      for (const node of r.addedNodes) if (node instanceof Element) scan(node);
    }
  });

  win.fetch = bridgedFetch as typeof win.fetch;
  (win as unknown as { EventSource: unknown }).EventSource = PatchedEventSource;
  win.addEventListener('message', onMessage);
  win.document.addEventListener('message', onMessage);
  scan(win.document);
  observer.observe(win.document, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['src', 'poster', 'href'],
  });
  return () => {
    observer.disconnect();
    win.removeEventListener('message', onMessage);
    win.document.removeEventListener('message', onMessage);
    win.fetch = originalFetch;
    (win as unknown as { EventSource: unknown }).EventSource = OriginalEventSource;
  };
}
