// Device notifications in the three hosts: the desktop shell's commands, the phone app's endpoints, and web
// notifications with a small worker in a browser. `notificationService` gives the back end of the host the page runs
// in; the module is loaded on demand.
import * as endpoints from '../api/endpoints';
import { readHostFlags, type HostFlags } from '../host/host';
import { readKey, writeKey } from '../lib/storage';

export interface NotificationStatus {
  permission: string;
  enabled: boolean;
  delivery: string;
  settingsLabel: string;
  canOpenSettings: boolean;
  detail: string;
}

export interface Notice {
  kind: string;
  job?: string;
  space?: string;
  line?: string;
}

export interface NotificationBackend {
  requiresEnrollment: boolean;
  status(): Promise<NotificationStatus>;
  enable(kind: string): Promise<NotificationStatus>;
  show(notice: Notice): Promise<void>;
  openSettings(): Promise<void>;
}

export interface NotificationContent {
  title: string;
  body: string;
  tag: string;
  route: string;
}

const CONTROL = /[\u0000-\u001f\u007f]/;

/** What a browser notification shows for a notice, and the page a click opens. */
export function notificationContent(notice: Notice): NotificationContent {
  if (notice.kind === 'reply') {
    return { title: 'Tovrin', body: 'New replies or mentions', tag: 'tovrin-inbox', route: '#/inbox' };
  }
  if (notice.kind === 'test') {
    return {
      title: 'Tovrin notifications',
      body: 'Notifications are working on this device.',
      tag: 'tovrin-test',
      route: '#/settings/notifications',
    };
  }
  const line = typeof notice.line === 'string' ? notice.line : '';
  const length = [...line].length;
  const body = length >= 1 && length <= 80 && !CONTROL.test(line) ? line : 'A cloud job';
  const job = typeof notice.job === 'string' ? notice.job : '';
  return { title: 'Needs your approval', body, tag: `tovrin-job-${job}`, route: `#/needs/${encodeURIComponent(job)}` };
}

// ---- Desktop ----

export const DESKTOP_UPDATE_NEEDED = 'Install the desktop update to use notifications.';

export const DESKTOP_FALLBACK: Readonly<NotificationStatus> = Object.freeze({
  permission: 'unavailable',
  enabled: false,
  delivery: 'unavailable',
  settingsLabel: 'System notification settings',
  canOpenSettings: false,
  detail: DESKTOP_UPDATE_NEEDED,
});

function desktopBackend(win: Window): NotificationBackend {
  const call = async <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    const shell = win.__TOVRIN_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') throw new Error(DESKTOP_UPDATE_NEEDED);
    try {
      return (await shell.invoke(name, args)) as T;
    } catch (e) {
      if (e instanceof Error) throw e;
      throw new Error(typeof e === 'string' ? e : String(e));
    }
  };
  return {
    requiresEnrollment: false,
    async status() {
      try {
        return await call<NotificationStatus>('notification_status');
      } catch {
        return { ...DESKTOP_FALLBACK };
      }
    },
    enable: () => call<NotificationStatus>('enable_notifications'),
    async show(notice) {
      await call('show_notification', { kind: notice.kind });
    },
    async openSettings() {
      await call('open_notification_settings');
    },
  };
}

// ---- Phone ----

export interface PhoneApi {
  getNativeNotifications(): Promise<unknown>;
  postNativeNotifications(): Promise<unknown>;
  postNativeLocalNotification(body: Record<string, unknown>): Promise<unknown>;
  showNativeNotification(body: Record<string, unknown>): Promise<unknown>;
  postNativeNotificationSettings(): Promise<unknown>;
  getSyncAccount(): Promise<unknown>;
  putComputePhone(body: Record<string, unknown>): Promise<unknown>;
}

const phoneServerApi: PhoneApi = {
  getNativeNotifications: endpoints.getNativeNotifications,
  postNativeNotifications: endpoints.postNativeNotifications,
  postNativeLocalNotification: endpoints.postNativeLocalNotification,
  showNativeNotification: endpoints.showNativeNotification,
  postNativeNotificationSettings: () => endpoints.postNativeNotificationSettings(),
  getSyncAccount: endpoints.getSyncAccount,
  putComputePhone: endpoints.putComputePhone,
};

export const ENROL_FIRST = 'Set up this device before turning on notifications.';

function phoneBackend(api: PhoneApi): NotificationBackend {
  return {
    requiresEnrollment: true,
    status: async () => (await api.getNativeNotifications()) as NotificationStatus,
    async enable(kind) {
      if (kind === 'reply') return (await api.postNativeLocalNotification({ kind })) as NotificationStatus;
      const account = (await api.getSyncAccount()) as { state?: unknown } | null;
      if (account?.state !== 'enrolled') throw new Error(ENROL_FIRST);
      await api.putComputePhone({ ask: true });
      return (await api.postNativeNotifications()) as NotificationStatus;
    },
    async show(notice) {
      await api.showNativeNotification({ ...notice });
    },
    async openSettings() {
      await api.postNativeNotificationSettings();
    },
  };
}

// ---- Browser ----

export const BROWSER_DETAIL =
  "Alerts arrive while this browser tab is open. To change permission, use your browser's site controls beside the address bar.";
export const BROWSER_UNSUPPORTED =
  'This browser cannot show notifications here. Use a supported browser over HTTPS, or the Tovrin app.';
export const ALLOW_FIRST = 'Allow notifications first.';
export const WORKER_FAILED = 'Notification support could not start. Reload and try again.';
export const WORKER_SLOW = 'Notification support took too long to start. Try again.';
export const BROWSER_SETTINGS =
  "Use your browser's site controls beside the address bar to change notification permission.";
export const WORKER_PATH = '/notifications-worker.js';
export const WORKER_SCOPE = '/notifications/';
const WORKER_WAIT = 10_000;

type WorkerLike = Pick<ServiceWorker, 'state' | 'addEventListener' | 'removeEventListener'>;

/** Waits for a worker to reach "activated"; fails when it turns redundant or after 10 s. */
export function waitForActivation(worker: WorkerLike, timeout = WORKER_WAIT): Promise<void> {
  if (worker.state === 'activated') return Promise.resolve();
  if (worker.state === 'redundant') return Promise.reject(new Error(WORKER_FAILED));
  return new Promise((resolve, reject) => {
    const done = (fn: () => void) => {
      clearTimeout(timer);
      worker.removeEventListener('statechange', onChange);
      fn();
    };
    const onChange = () => {
      if (worker.state === 'activated') done(resolve);
      else if (worker.state === 'redundant') done(() => reject(new Error(WORKER_FAILED)));
    };
    const timer = setTimeout(() => done(() => reject(new Error(WORKER_SLOW))), timeout);
    worker.addEventListener('statechange', onChange);
  });
}

function browserBackend(win: Window): NotificationBackend {
  const Web = () => (win as Window & { Notification?: typeof Notification }).Notification;
  const supported = () => Boolean(win.isSecureContext) && typeof Web() === 'function';
  const status = async (): Promise<NotificationStatus> => {
    const ok = supported();
    const raw = ok ? Web()!.permission : 'unavailable';
    const permission = raw === 'default' ? 'prompt' : raw;
    return {
      permission,
      enabled: ok && permission === 'granted' && readKey('tovrin.notifications') === 'on',
      delivery: ok ? 'while-open' : 'unavailable',
      settingsLabel: 'Browser site settings',
      canOpenSettings: false,
      detail: ok ? BROWSER_DETAIL : BROWSER_UNSUPPORTED,
    };
  };
  return {
    requiresEnrollment: false,
    status,
    async enable() {
      if (supported()) {
        const answer = await Web()!.requestPermission();
        if (answer === 'granted') writeKey('tovrin.notifications', 'on');
      }
      return status();
    },
    async show(notice) {
      if (!(await status()).enabled) throw new Error(ALLOW_FIRST);
      const content = notificationContent(notice);
      const workers = win.navigator.serviceWorker;
      if (workers) {
        const registration = await workers.register(WORKER_PATH, { scope: WORKER_SCOPE });
        if (!registration.active) {
          const pending = registration.installing ?? registration.waiting;
          if (!pending) throw new Error(WORKER_FAILED);
          await waitForActivation(pending);
        }
        await registration.showNotification(content.title, {
          body: content.body,
          tag: content.tag,
          data: { route: content.route },
        });
        return;
      }
      const shown = new (Web()!)(content.title, { body: content.body, tag: content.tag });
      shown.onclick = () => {
        shown.close();
        win.focus();
        win.location.hash = content.route;
      };
    },
    async openSettings() {
      throw new Error(BROWSER_SETTINGS);
    },
  };
}

/** The back end for the host the page runs in, decided now. */
export function notificationService(
  win: Window = window,
  flags: HostFlags = readHostFlags(win).flags,
  phoneApi: PhoneApi = phoneServerApi,
): NotificationBackend {
  if (flags.phone) return phoneBackend(phoneApi);
  if (flags.desktop) return desktopBackend(win);
  return browserBackend(win);
}
