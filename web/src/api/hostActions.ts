// What the page asks of its host: outside pages, sign-in, reloading, and the shell's update commands.
import { hostFlags } from '../host/host';
import { invokeShell } from '../host/shell';
import { accountSignIn, getSignInUrl } from './endpoints';

export async function openExternal(url: string): Promise<void> {
  if (hostFlags.desktop) {
    await invokeShell('open_external', { url });
    return;
  }
  window.open(url, '_blank', 'noopener');
}

export async function signIn(): Promise<{ cancelled?: boolean }> {
  if (hostFlags.desktop) {
    const { url } = await getSignInUrl();
    await invokeShell('open_external', { url });
    return {};
  }
  if (hostFlags.phone) {
    const reply = await accountSignIn();
    return { cancelled: Boolean(reply?.cancelled) };
  }
  if (hostFlags.browserBuild && window.__TOVRIN_BROWSER__) {
    return (await window.__TOVRIN_BROWSER__.signIn()) as { cancelled?: boolean };
  }
  window.location.assign('/auth/signin');
  return {};
}

export function reloadApp(): void {
  if (hostFlags.phone && window.ReactNativeWebView) {
    window.ReactNativeWebView.postMessage(JSON.stringify({ t: 'reload', hash: window.location.hash }));
    return;
  }
  window.location.reload();
}

export const updateStatus = () => invokeShell('update_status');
export const checkForUpdate = () => invokeShell('check_for_update');
export const restartToUpdate = () => invokeShell('restart_to_update');
