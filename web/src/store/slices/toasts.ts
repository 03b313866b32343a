// Toasts: short notices at the foot of the page. Errors and toasts with an action stay until dismissed.
import type { AppStore } from './surface';

const TOAST_LIFETIME = 6000;

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  action?: { label: string; run: () => unknown };
}

export const TOASTS_MEMBERS = ['toasts', 'toast', 'dismissToast'] as const satisfies readonly (keyof ToastSlice)[];

export class ToastSlice {
  toasts: Toast[] = [];
  private nextToastId = 1;

  constructor(private readonly app: AppStore) {}

  toast(text: string, kind: ToastKind = 'info', action?: Toast['action']): number {
    if (!action) {
      const same = this.toasts.find((t) => t.text === text && t.kind === kind);
      if (same) return same.id;
    }
    const toast: Toast = { id: this.nextToastId++, text, kind, action };
    this.toasts = [...this.toasts, toast];
    this.app.changed();
    if (kind !== 'error' && !action) setTimeout(() => this.dismissToast(toast.id), TOAST_LIFETIME);
    return toast.id;
  }

  dismissToast(id: number): void {
    const before = this.toasts.length;
    this.toasts = this.toasts.filter((t) => t.id !== id);
    if (this.toasts.length !== before) this.app.changed();
  }
}
