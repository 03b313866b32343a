import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiRequest, apiUrl, post, rawFileUrl, seg, setApiHost, uploadFile } from './client';
import * as endpoints from './endpoints';

const host = { base: 'http://127.0.0.1:4100', token: 'tok en/+' };

interface Seen {
  url: string;
  init: RequestInit;
}

function fakeFetch(reply: () => Response) {
  const seen: Seen[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    seen.push({ url, init });
    return reply();
  });
  return seen;
}

const json = (value: unknown, status = 200, statusText = 'OK') =>
  new Response(JSON.stringify(value), { status, statusText, headers: { 'content-type': 'application/json' } });

beforeEach(() => setApiHost(host));
afterEach(() => {
  vi.unstubAllGlobals();
  setApiHost(undefined);
});

describe('ApiError messages', () => {
  it.each([
    ['a JSON error text', json({ error: 'That note is gone' }, 500, 'Internal Server Error'), 'That note is gone', 500, { error: 'That note is gone' }],
    ['an HTML body', new Response('<html>bad</html>', { status: 502, statusText: 'Bad Gateway' }), '502 Bad Gateway', 502, null],
    ['JSON without error', json({ ok: false }, 404, 'Not Found'), '404 Not Found', 404, { ok: false }],
    ['an empty error text', json({ error: '' }, 400, 'Bad Request'), '400 Bad Request', 400, { error: '' }],
  ])('%s', async (_name, res, message, status, body) => {
    fakeFetch(() => res);
    const failure = await apiRequest('/api/state').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ name: 'ApiError', message, status, body });
  });

  it('fails with the parser error when a 2xx body is not JSON', async () => {
    fakeFetch(() => new Response('not json', { status: 200 }));
    await expect(apiRequest('/api/state')).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe('requests', () => {
  it('sends no content-type on a GET and JSON content-type on a POST with a body, both with the bearer', async () => {
    const seen = fakeFetch(() => json({}));
    await apiRequest('/api/state', { headers: { 'x-dropped': '1' } });
    await post('/api/ops', { ops: [] });
    expect(seen[0].url).toBe('http://127.0.0.1:4100/api/state');
    expect(seen[0].init.headers).toEqual({ authorization: 'Bearer tok en/+' });
    expect(seen[1].init.headers).toEqual({ authorization: 'Bearer tok en/+', 'content-type': 'application/json' });
    expect(seen[1].init.body).toBe('{"ops":[]}');
  });

  it('uses relative paths and no authorization without HostInfo', async () => {
    setApiHost(undefined);
    const seen = fakeFetch(() => json({}));
    await apiRequest('/api/state');
    expect(seen[0].url).toBe('/api/state');
    expect(seen[0].init.headers).toEqual({});
    expect(rawFileUrl('f1')).toBe('/api/files/f1/raw');
  });

  it('uploads a nameless file as "pasted" with its type, and fails with the body error or the status', async () => {
    const seen = fakeFetch(() => json({ id: 'f1', name: 'pasted', mime: 'image/png', size: 3, created_at: 1 }));
    await uploadFile(new Blob(['abc'], { type: 'image/png' }));
    expect(seen[0].url).toBe('http://127.0.0.1:4100/api/files?name=pasted');
    expect(seen[0].init.headers).toEqual({ authorization: 'Bearer tok en/+', 'content-type': 'image/png' });
    fakeFetch(() => new Response('', { status: 413 }));
    await expect(uploadFile(new File(['x'], 'a b.txt'))).rejects.toThrow('Upload failed (413)');
  });
});

describe('the token in URLs', () => {
  it.each([
    ['events', () => apiUrl('/api/events', true), 'http://127.0.0.1:4100/api/events?t=tok%20en%2F%2B'],
    ['a path with a query', () => apiUrl('/api/x?a=1', true), 'http://127.0.0.1:4100/api/x?a=1&t=tok%20en%2F%2B'],
    ['a raw file', () => rawFileUrl('f_1'), 'http://127.0.0.1:4100/api/files/f_1/raw?t=tok%20en%2F%2B'],
    [
      'a raw file download: the flag first, then the token',
      () => rawFileUrl('f_1', true),
      'http://127.0.0.1:4100/api/files/f_1/raw?download=1&t=tok%20en%2F%2B',
    ],
  ])('%s', (_name, got, want) => expect(got()).toBe(want));
});

describe('ids in paths', () => {
  it('keeps ids of the page’s own form unchanged', () => {
    expect(seg('01JABCDEFGHJKMNPQRSTVWXYZ0')).toBe('01JABCDEFGHJKMNPQRSTVWXYZ0');
    expect(seg('bh_core.tasks')).toBe('bh_core.tasks');
    expect(seg(42)).toBe('42');
  });

  it.each(['a/../../api/account/delete', 'x?t=other', '..', '.', 'a#b', ''])(
    'an id of %j cannot change the path',
    async (id) => {
      const seen = fakeFetch(() => json({}));
      const calls = [
        () => endpoints.getBlockHistory(id),
        () => endpoints.restoreBlock(id, 'h1'),
        () => endpoints.detachFileFromBlock('b1', id),
        () => endpoints.decideSpan(id, { action: 'accept' }),
      ];
      for (const call of calls) {
        const outcome = await call().then(
          () => 'sent',
          (e: Error) => e.message,
        );
        if (outcome !== 'sent') {
          expect(outcome).toMatch(/can't be used in a request path/);
          continue;
        }
        const url = new URL(seen[seen.length - 1].url);
        expect(url.search).toBe('');
        expect(url.hash).toBe('');
        const segments = url.pathname.split('/');
        expect(segments.some((s) => decodeURIComponent(s) === id)).toBe(true);
      }
    },
  );
});

describe('plugin store listing', () => {
  it('reads a 404 as unavailable and passes other failures on', async () => {
    fakeFetch(() => json({ error: 'nope' }, 404, 'Not Found'));
    await expect(endpoints.getStoreListing()).resolves.toEqual({
      state: 'unavailable',
      error: "The store isn't available",
      serial: null,
      plugins: [],
    });
    fakeFetch(() => json({ error: 'down' }, 503, 'Service Unavailable'));
    await expect(endpoints.getStoreListing(true)).rejects.toThrow('down');
  });
});
