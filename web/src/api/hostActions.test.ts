// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';

/** Loads the host actions fresh, as a page whose host set these globals before any script ran. */
async function loadAs(globals: Partial<Window>) {
  vi.resetModules();
  Object.assign(window, globals);
  return import('./hostActions');
}

afterEach(() => {
  delete window.__TOVRIN__;
  delete window.__TOVRIN_SHELL__;
  delete window.__TOVRIN_BROWSER__;
  delete window.ReactNativeWebView;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('host actions', () => {
  it('desktop sign-in asks the server for the sign-in URL and opens it through the shell', async () => {
    const invoke = vi.fn(async () => null);
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      return new Response(JSON.stringify({ url: 'https://auth.example/start' }));
    });
    const actions = await loadAs({ __TOVRIN__: { base: 'http://127.0.0.1:5', token: 't' }, __TOVRIN_SHELL__: { invoke } });
    await expect(actions.signIn()).resolves.toEqual({});
    expect(fetched).toEqual(['http://127.0.0.1:5/auth/signin-url']);
    expect(invoke).toHaveBeenCalledWith('open_external', { url: 'https://auth.example/start' });
    await actions.openExternal('https://example.org');
    expect(invoke).toHaveBeenLastCalledWith('open_external', { url: 'https://example.org' });
  });

  it('phone sign-in posts to the server and reports cancelled as a boolean; reload goes to the phone host', async () => {
    const posted: string[] = [];
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      posted.push(`${init.method} ${String(init.body)}`);
      return new Response(JSON.stringify({ cancelled: 1 }));
    });
    const messages: string[] = [];
    const actions = await loadAs({
      __TOVRIN__: { base: 'http://phone', token: 't', phone: true },
      ReactNativeWebView: { postMessage: (m: string) => void messages.push(m) },
    });
    await expect(actions.signIn()).resolves.toEqual({ cancelled: true });
    expect(posted).toEqual(['POST {}']);
    window.location.hash = '#/settings';
    actions.reloadApp();
    expect(JSON.parse(messages[0])).toEqual({ t: 'reload', hash: '#/settings' });
  });

  it('the browser build signs in through its own host object and opens outside pages in a new context', async () => {
    const signIn = vi.fn(async () => ({ cancelled: false }));
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const actions = await loadAs({ __TOVRIN_BROWSER__: { signIn, cancelSignIn: () => undefined } });
    await expect(actions.signIn()).resolves.toEqual({ cancelled: false });
    await actions.openExternal('https://example.org');
    expect(open).toHaveBeenCalledWith('https://example.org', '_blank', 'noopener');
  });
});
