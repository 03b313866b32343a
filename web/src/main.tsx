import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LazyMotion, MotionConfig } from 'motion/react';
import './shared/design/index.css';
import { AppRoot, connectApp } from './boot/AppRoot';
import { hostFlags, hostInfo } from './boot/host';
import { installPhoneBridge } from './boot/phoneBridge';
import { applyPlatformAttributes, installPressFeedback, installTouchBlur, trackKeyboardInset } from './boot/platform';
import { appStore } from './store/appStore';
import { motionTokens } from './shared/design/motion';

if (hostInfo && hostFlags.phone) installPhoneBridge(window, hostInfo);
appStore.applyTheme();
applyPlatformAttributes(document, hostFlags.phone);
trackKeyboardInset(window);
installPressFeedback(window);
installTouchBlur(window);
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
