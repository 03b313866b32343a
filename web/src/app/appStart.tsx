// The app's start, in its order: loaded by src/main.tsx once the first screen allows it (see firstScreenDrawn), or,
// where the page paints no first screen, run with the page by a script of the page's head (see vite.config.ts).
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { LazyMotion, MotionConfig } from 'motion/react';
import { AppRoot, connectApp } from './AppRoot';
import { hostFlags, hostInfo } from '../host/host';
import { installPhoneBridge } from '../host/phoneBridge';
import { applyPlatformAttributes, installPressFeedback, installTouchBlur, trackKeyboardInset } from '../host/platform';
import { appStore } from '../store/appStore';
import { motionTokens } from '../shared/design/motion';
import { holdUntilFirstPaint } from '../lib/firstPaint';

/** The page's start, in its order. */
export function start(): void {
  if (hostInfo && hostFlags.phone) installPhoneBridge(window, hostInfo);
  appStore.applyTheme();
  applyPlatformAttributes(document, hostFlags.phone);
  trackKeyboardInset(window);
  installPressFeedback(window);
  installTouchBlur(window);
  // What the first screen does not show waits until it is painted.
  holdUntilFirstPaint();
  // Routing, the first load of the notes and the event stream start before the first render, so that the request for
  // the notes runs while the frame is drawn for the first time.
  connectApp(appStore, window);

  const loadFeatures = () => import('../boot/motionFeatures').then((m) => m.default);

  // The first render is done at once, in this task: rendered in slices (React's default for a new root), each slice
  // gave way to the page's other tasks, and on a busy machine the editable line came later.
  const root = createRoot(document.getElementById('root')!);
  flushSync(() => root.render(
    <StrictMode>
      <LazyMotion features={loadFeatures} strict>
        <MotionConfig reducedMotion="user" transition={{ duration: motionTokens.standard, ease: motionTokens.easeOut }}>
          <AppRoot />
        </MotionConfig>
      </LazyMotion>
    </StrictMode>,
  ));
}

if (window.__TOVRIN_APP_AT_ONCE__) start();
