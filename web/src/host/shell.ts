// The desktop shell's commands, reached through the webview shell's global API object.

export type ShellCommand =
  | 'open_external'
  | 'update_status'
  | 'check_for_update'
  | 'restart_to_update'
  | 'notification_status'
  | 'enable_notifications'
  | 'open_notification_settings'
  | 'show_notification'
  | 'confirm_presence';

/** Calls one shell command with camelCase arguments; rejects with the shell's message text. */
export async function invokeShell<T = unknown>(name: ShellCommand, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window === 'undefined' ? undefined : window.__TOVRIN_SHELL__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new Error('The desktop shell is not available.');
  }
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (e) {
    throw new Error(shellMessage(e));
  }
}

function shellMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}
