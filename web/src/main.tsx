import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LazyMotion, MotionConfig } from 'motion/react';
import './shared/design/index.css';
import { AppRoot, connectApp } from './app/AppRoot';
import { hostFlags, hostInfo } from './host/host';
import { installPhoneBridge } from './host/phoneBridge';
import { applyPlatformAttributes, installPressFeedback, installTouchBlur, trackKeyboardInset } from './host/platform';
import { appStore } from './store/appStore';
import { motionTokens } from './shared/design/motion';
import { holdUntilFirstPaint } from './lib/firstPaint';
import { firstScreenDrawn } from './boot/firstScreenDrawn';

/** The page's start, in its order. */
function start(): void {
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

  const loadFeatures = () => import('./boot/motionFeatures').then((m) => m.default);

  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <LazyMotion features={loadFeatures} strict>
        <MotionConfig reducedMotion="user" transition={{ duration: motionTokens.standard, ease: motionTokens.easeOut }}>
          <AppRoot />
        </MotionConfig>
      </LazyMotion>
    </StrictMode>,
  );
}

// On a note's page whose first screen is painted from the early answer, the start waits until that screen has been
// drawn (and, when this script runs before the answer is in, a little for the answer): its work (the routing, the
// store's set-up, the first render) would otherwise run between the answer and the frame that shows its lines.
const drawn = firstScreenDrawn(window);
if (drawn) void drawn.then(start);
else start();
