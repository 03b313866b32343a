// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { capabilitiesFor, readHostFlags } from './host';
import { invokeShell } from './shell';

describe('host detection', () => {
  it.each([
    ['desktop', { __TOVRIN__: { base: 'http://127.0.0.1:1', token: 't' } }, { desktop: true, phone: false, browserBuild: false }, 'run', true],
    ['phone', { __TOVRIN__: { base: 'b', token: 't', phone: 1, build: { version: '2' } } }, { desktop: false, phone: true, browserBuild: false }, 'manage', true],
    ['browser build', { __TOVRIN_BROWSER__: { signIn() {}, cancelSignIn() {} } }, { desktop: false, phone: false, browserBuild: true }, 'manage', false],
    ['no host', {}, { desktop: false, phone: false, browserBuild: false }, 'run', true],
  ])('%s', (_name, globals, flags, plugins, history) => {
    const { flags: got } = readHostFlags(globals as Partial<Window>);
    expect(got).toMatchObject(flags);
    const caps = capabilitiesFor(got);
    expect(caps).toEqual({ plugins, cloudJobHistory: history });
    expect(Object.isFrozen(caps)).toBe(true);
  });

  it('keeps the phone build info only on the phone', () => {
    expect(readHostFlags({ __TOVRIN__: { base: 'b', token: 't', phone: true, build: { version: '2' } } }).flags.phoneBuild).toEqual({ version: '2' });
    expect(readHostFlags({ __TOVRIN__: { base: 'b', token: 't', build: { version: '2' } } }).flags.phoneBuild).toBeNull();
  });
});

describe('shell commands', () => {
  afterEach(() => {
    delete window.__TOVRIN_SHELL__;
  });

  it('calls the shell bridge with the name and camelCase arguments and resolves with its result', async () => {
    const invoke = vi.fn(async () => ({ state: 'idle' }));
    window.__TOVRIN_SHELL__ = { invoke };
    await expect(invokeShell('open_external', { url: 'https://example.org' })).resolves.toEqual({ state: 'idle' });
    expect(invoke).toHaveBeenCalledWith('open_external', { url: 'https://example.org' });
  });

  it('rejects with the shell’s message text', async () => {
    window.__TOVRIN_SHELL__ = { invoke: async () => Promise.reject('Windows Hello is not set up') };
    await expect(invokeShell('confirm_presence', { reason: 'x' })).rejects.toThrow('Windows Hello is not set up');
  });

  it('fails clearly outside the desktop shell', async () => {
    await expect(invokeShell('update_status')).rejects.toThrow('The desktop shell is not available.');
  });
});
