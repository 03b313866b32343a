// The app's notices: the store's toasts in order, each fading in and out, with its action and a dismiss button.
import { CircleAlert, X } from 'lucide-react';
import { AnimatePresence, m, useReducedMotion } from 'motion/react';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { AsyncButton } from '../shared/feedback/AsyncButton';
import { IconButton } from '../shared/ui/controls';
import { presence } from '../shared/ui/motion';

export function ToastArea({ store = appStore }: { store?: AppStore }) {
  const toasts = useStore((s) => s.toasts, store);
  const reduced = useReducedMotion() ?? false;
  const preset = presence('toast', reduced);
  const fade = reduced ? { ...preset, initial: { opacity: 0 }, exit: { opacity: 0 } } : preset;
  return (
    <div className="toasts toast-area" aria-label="App notices">
      <AnimatePresence initial={false}>
        {toasts.map((t) => (
          <m.div
            key={t.id}
            layout={!reduced}
            className="toast"
            data-kind={t.kind}
            initial={fade.initial}
            animate={fade.animate}
            exit={fade.exit}
            transition={fade.transition}
          >
            {t.kind === 'error' ? <CircleAlert className="toast-mark" size={16} aria-hidden="true" /> : null}
            <span className="toast-text" role={t.kind === 'error' ? 'alert' : 'status'}>
              {t.text}
            </span>
            {t.action ? (
              <AsyncButton
                variant="ghost"
                className="toast-action"
                pendingLabel="Restoring…"
                action={async () => {
                  try {
                    await t.action!.run();
                  } finally {
                    store.dismissToast(t.id);
                  }
                }}
                onError={(message) => store.toast(message, 'error')}
              >
                {t.action.label}
              </AsyncButton>
            ) : null}
            <IconButton variant="ghost" className="toast-dismiss" label="Dismiss" onClick={() => store.dismissToast(t.id)}>
              <X size={14} aria-hidden="true" />
            </IconButton>
          </m.div>
        ))}
      </AnimatePresence>
    </div>
  );
}
