// What the host that loaded the page set before any script ran, read once when the module loads.

export interface PhoneBuildInfo {
  version?: string;
  build?: string;
  update?: { id?: string; publishedAt?: string } | null;
}

export interface HostInfo {
  base: string;
  token: string;
  phone?: unknown;
  build?: PhoneBuildInfo;
}

export interface BrowserHost {
  signIn(): Promise<unknown> | unknown;
  cancelSignIn(): unknown;
}

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TOVRIN__?: HostInfo;
    __TOVRIN_BROWSER__?: BrowserHost;
    __TOVRIN_SHELL__?: ShellBridge;
    ReactNativeWebView?: { postMessage(message: string): void };
  }
}

export interface HostFlags {
  browserBuild: boolean;
  desktop: boolean;
  phone: boolean;
  phoneBuild: PhoneBuildInfo | null;
}

export interface HostCapabilities {
  readonly plugins: 'run' | 'manage';
  readonly cloudJobHistory: boolean;
}

export function readHostFlags(w: Partial<Window> | undefined): { info: HostInfo | undefined; flags: HostFlags } {
  const info = w?.__TOVRIN__ ?? undefined;
  const phone = Boolean(info?.phone);
  return {
    info,
    flags: {
      browserBuild: w?.__TOVRIN_BROWSER__ !== undefined && w?.__TOVRIN_BROWSER__ !== null,
      desktop: info !== undefined && info !== null && !info.phone,
      phone,
      phoneBuild: phone ? (info?.build ?? null) : null,
    },
  };
}

export function capabilitiesFor(flags: HostFlags): HostCapabilities {
  return Object.freeze({
    plugins: flags.phone || flags.browserBuild ? 'manage' : 'run',
    cloudJobHistory: !flags.browserBuild,
  });
}

const initial = readHostFlags(typeof window === 'undefined' ? undefined : window);

/** The host information as the page found it at load; undefined in the browser build. */
export const hostInfo: HostInfo | undefined = initial.info;
export const hostFlags: Readonly<HostFlags> = Object.freeze(initial.flags);
export const hostCapabilities: HostCapabilities = capabilitiesFor(initial.flags);
