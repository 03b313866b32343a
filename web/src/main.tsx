import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LazyMotion, MotionConfig } from 'motion/react';
import './shared/design/index.css';
import { AppRoot } from './boot/AppRoot';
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
