// @vitest-environment happy-dom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { HostFlags } from '../host/host';
import {
  ALLOW_FIRST,
  BROWSER_UNSUPPORTED,
  DESKTOP_FALLBACK,
  DESKTOP_UPDATE_NEEDED,
  ENROL_FIRST,
  WORKER_FAILED,
  WORKER_SLOW,
  notificationContent,
  notificationService,
  waitForActivation,
  type PhoneApi,
} from './notificationService';

const desktop: HostFlags = { browserBuild: false, desktop: true, phone: false, phoneBuild: null };
const browser: HostFlags = { browserBuild: false, desktop: false, phone: false, phoneBuild: null };
const phone: HostFlags = { browserBuild: false, desktop: false, phone: true, phoneBuild: null };

afterEach(() => {
  delete window.__TOVRIN_SHELL__;
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('notification content', () => {
  it.each<[Record<string, string>, string, string, string, string]>([
    [{ kind: 'reply' }, 'Tovrin', 'New replies or mentions', 'tovrin-inbox', '#/inbox'],
    [{ kind: 'test' }, 'Tovrin notifications', 'Notifications are working on this device.', 'tovrin-test', '#/settings/notifications'],
    [{ kind: 'cloud-job', job: 'j/1', line: 'Summarise the notes' }, 'Needs your approval', 'Summarise the notes', 'tovrin-job-j/1', '#/needs/j%2F1'],
    [{ kind: 'cloud-job', job: 'j1', line: 'a\tb' }, 'Needs your approval', 'A cloud job', 'tovrin-job-j1', '#/needs/j1'],
    [{ kind: 'cloud-job', job: 'j1', line: 'x'.repeat(81) }, 'Needs your approval', 'A cloud job', 'tovrin-job-j1', '#/needs/j1'],
    [{ kind: 'cloud-job', job: 'j1', line: 'x'.repeat(80) }, 'Needs your approval', 'x'.repeat(80), 'tovrin-job-j1', '#/needs/j1'],
    [{ kind: 'cloud-job', job: 'j1', line: '' }, 'Needs your approval', 'A cloud job', 'tovrin-job-j1', '#/needs/j1'],
    [{ kind: 'cloud-job', job: 'j1', line: 'del\u007f' }, 'Needs your approval', 'A cloud job', 'tovrin-job-j1', '#/needs/j1'],
  ])('%j', (notice, title, body, tag, route) => {
    expect(notificationContent(notice as never)).toEqual({ title, body, tag, route });
  });
});

describe('desktop back end', () => {
  it('reports the fallback status when the shell does not know the command or is missing', async () => {
    window.__TOVRIN_SHELL__ = { invoke: vi.fn(async () => Promise.reject('unknown command notification_status')) };
    expect(await notificationService(window, desktop).status()).toEqual(DESKTOP_FALLBACK);
    delete window.__TOVRIN_SHELL__;
    expect(await notificationService(window, desktop).status()).toEqual(DESKTOP_FALLBACK);
    await expect(notificationService(window, desktop).enable('reply')).rejects.toThrow(DESKTOP_UPDATE_NEEDED);
  });

  it('calls the shell commands, passing only the kind to show, and turns text rejections into errors', async () => {
    const invoke = vi.fn(async (name: string) => {
      if (name === 'show_notification') return Promise.reject('Enable notifications first.');
      return { permission: 'granted', enabled: true };
    });
    window.__TOVRIN_SHELL__ = { invoke };
    const service = notificationService(window, desktop);
    expect(service.requiresEnrollment).toBe(false);
    expect(await service.status()).toEqual({ permission: 'granted', enabled: true });
    const failure = await service.show({ kind: 'cloud-job', job: 'j1', line: 'x' }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('Enable notifications first.');
    expect(invoke).toHaveBeenCalledWith('show_notification', { kind: 'cloud-job' });
    await service.openSettings();
    expect(invoke).toHaveBeenLastCalledWith('open_notification_settings', {});
  });
});

describe('phone back end', () => {
  const api = (state: string): PhoneApi & Record<string, ReturnType<typeof vi.fn>> => ({
    getNativeNotifications: vi.fn(async () => ({ permission: 'granted' })),
    postNativeNotifications: vi.fn(async () => ({ enabled: true })),
    postNativeLocalNotification: vi.fn(async () => ({ enabled: true, local: true })),
    showNativeNotification: vi.fn(async () => null),
    postNativeNotificationSettings: vi.fn(async () => null),
    getSyncAccount: vi.fn(async () => ({ state })),
    putComputePhone: vi.fn(async () => ({})),
  });

  it('reply alerts need no account; approval alerts need an enrolled device', async () => {
    const open = api('none');
    const service = notificationService(window, phone, open);
    expect(service.requiresEnrollment).toBe(true);
    expect(await service.enable('reply')).toEqual({ enabled: true, local: true });
    await expect(service.enable('cloud-job')).rejects.toThrow(ENROL_FIRST);
    expect(open.putComputePhone).not.toHaveBeenCalled();
    const enrolled = api('enrolled');
    expect(await notificationService(window, phone, enrolled).enable('cloud-job')).toEqual({ enabled: true });
    expect(enrolled.putComputePhone).toHaveBeenCalledWith({ ask: true });
  });
});

describe('browser back end', () => {
  it('over plain HTTP reports unavailable with the secure-connection detail', async () => {
    vi.stubGlobal('isSecureContext', false);
    const status = await notificationService(window, browser).status();
    expect(status).toMatchObject({ permission: 'unavailable', enabled: false, delivery: 'unavailable', detail: BROWSER_UNSUPPORTED });
    await expect(notificationService(window, browser).show({ kind: 'reply' })).rejects.toThrow(ALLOW_FIRST);
  });

  it('enables only with permission granted, and reports "default" as "prompt"', async () => {
    vi.stubGlobal('isSecureContext', true);
    let permission = 'default';
    class Fake {
      static get permission() {
        return permission;
      }
      static requestPermission = vi.fn(async () => {
        permission = 'granted';
        return permission;
      });
    }
    vi.stubGlobal('Notification', Fake);
    const service = notificationService(window, browser);
    expect(await service.status()).toMatchObject({ permission: 'prompt', enabled: false, delivery: 'while-open' });
    expect(await service.enable('reply')).toMatchObject({ permission: 'granted', enabled: true });
    expect(localStorage.getItem('tovrin.notifications')).toBe('on');
    await expect(service.openSettings()).rejects.toThrow("site controls");
  });

  it('waits for the worker to activate, at most 10 s', async () => {
    vi.useFakeTimers();
    const worker = () => {
      const w = new EventTarget() as EventTarget & { state: string };
      w.state = 'installing';
      return w;
    };
    const ok = worker();
    const done = waitForActivation(ok as never);
    ok.state = 'activated';
    ok.dispatchEvent(new Event('statechange'));
    await expect(done).resolves.toBeUndefined();
    const bad = worker();
    const failed = waitForActivation(bad as never);
    bad.state = 'redundant';
    bad.dispatchEvent(new Event('statechange'));
    await expect(failed).rejects.toThrow(WORKER_FAILED);
    const slow = waitForActivation(worker() as never);
    const caught = slow.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await caught).toBe(WORKER_SLOW);
  });
});

describe('notification worker', () => {
  const source = readFileSync(join(__dirname, '../../public/notifications-worker.js'), 'utf8');

  function loadWorker(clients: { url: string; navigate?: (u: string) => Promise<unknown> }[]) {
    const handlers: Record<string, (e: unknown) => void> = {};
    const opened: string[] = [];
    const focused: string[] = [];
    const windows = clients.map((c) => ({
      url: c.url,
      navigate: c.navigate ?? (async (u: string) => ({ url: u, focus: async () => focused.push(u) })),
      focus: async () => focused.push(c.url),
    }));
    const self = {
      location: { origin: 'http://tovrin.localhost' },
      skipWaiting: vi.fn(),
      addEventListener: (name: string, fn: (e: unknown) => void) => (handlers[name] = fn),
      clients: {
        matchAll: vi.fn(async () => windows),
        openWindow: vi.fn(async (u: string) => opened.push(u)),
      },
    };
    new Function('self', source)(self);
    async function click(data: unknown) {
      let wait: Promise<unknown> = Promise.resolve();
      const close = vi.fn();
      handlers.notificationclick({ notification: { data, close }, waitUntil: (p: Promise<unknown>) => (wait = p) });
      await wait;
      expect(close).toHaveBeenCalled();
    }
    return { self, handlers, opened, focused, click };
  }

  it('skips waiting on install', () => {
    const w = loadWorker([]);
    w.handlers.install({});
    expect(w.self.skipWaiting).toHaveBeenCalled();
  });

  it.each<[unknown, string]>([
    [{ route: '#/inbox' }, '#/inbox'],
    [{ route: '#/settings/jobs/job_1-a' }, '#/settings/jobs/job_1-a'],
    [{ route: '#/settings/jobs' }, '#/settings/jobs'],
    [{ route: '#/needs/j1' }, '#/needs/j1'],
    [{ route: '#/needs' }, '#/needs'],
    [{ route: '#/b/n1' }, '#/settings/notifications'],
    [{ route: '#/needs/a/b' }, '#/settings/notifications'],
    [{ route: '#/needs/a%2Fb' }, '#/settings/notifications'],
    [{ route: 'https://elsewhere.example/#/inbox' }, '#/settings/notifications'],
    [null, '#/settings/notifications'],
  ])('a click with %j opens %s in the first window of the origin', async (data, route) => {
    const w = loadWorker([{ url: 'https://other.example/' }, { url: 'http://tovrin.localhost/#/' }]);
    await w.click(data);
    expect(w.focused).toEqual([`http://tovrin.localhost/${route}`]);
    expect(w.opened).toEqual([]);
  });

  it('opens a new window when no window of the origin is open, or when one cannot be navigated', async () => {
    const none = loadWorker([{ url: 'https://other.example/' }]);
    await none.click({ route: '#/inbox' });
    expect(none.opened).toEqual(['http://tovrin.localhost/#/inbox']);
    const stuck = loadWorker([{ url: 'http://tovrin.localhost/', navigate: async () => Promise.reject(new TypeError('not controlled')) }]);
    await stuck.click({ route: '#/inbox' });
    expect(stuck.opened).toEqual(['http://tovrin.localhost/#/inbox']);
  });
});
