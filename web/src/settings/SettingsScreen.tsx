// The settings page (route "settings"): old places are mapped first, then the home (compact, empty path) or the
// section router picks the page.
import { useEffect } from 'react';
import { hostFlags } from '../host/host';
import { useSpaceStatus } from '../data/spaceStatus';
import { legacySettingsRoute, routeHash } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { BannerSlot } from '../shared/settings';
import { useLayout } from '../lib/layout';
import { DesignGallery, SettingsGallery } from './galleries';
import {
  AboutSection,
  AiOverviewSection,
  AppearanceSection,
  DeveloperSection,
  KeyboardSection,
  PrivacySection,
  StorageSection,
} from './sections';
import { SettingsHome } from './SettingsHome';
import { settingsPlace, type SettingsPlace } from './settingsRouter';
import { AI_BACK, settingsSlots } from './slots';

function SectionPage({ place }: { place: SettingsPlace }) {
  const s = settingsSlots;
  switch (place.page) {
    case 'account':
      return <s.account />;
    case 'devices':
      return <s.devices sub={place.sub} />;
    case 'jobs':
      return <s.jobs sub={place.sub} />;
    case 'notifications':
      return <s.notifications />;
    case 'ai-account':
      return <s.aiAccount back={AI_BACK} />;
    case 'ai-item': {
      const Page = place.item === 'keys' ? s.aiKeys : place.item === 'device' ? s.aiDevice : s.aiLocal;
      return <Page sub={place.sub} back={AI_BACK} />;
    }
    case 'ai':
      return <AiOverviewSection />;
    case 'settings-gallery':
      return <SettingsGallery />;
    case 'design-gallery':
      return <DesignGallery from={place.from} />;
    case 'appearance':
      return <AppearanceSection />;
    case 'privacy':
      return <PrivacySection tab={place.tab} sub={place.sub} />;
    case 'storage':
      return <StorageSection />;
    case 'keyboard':
      return <KeyboardSection />;
    case 'about':
      return <AboutSection />;
    case 'developer':
      return <DeveloperSection />;
    case 'space':
      return <s.space id={place.id} tab={place.tab} sub={place.sub} />;
  }
}

export function SettingsScreen({ store = appStore }: { store?: AppStore }) {
  const route = useStore((s) => s.route, store);
  const layout = useLayout();
  const { spaces, current } = useSpaceStatus();
  const path = route.name === 'settings' ? route.path : [];
  // Not yet known while the space list is empty; known but none current reads as an id no space has.
  const spaceId = spaces.length === 0 ? null : (current?.id ?? '');
  const mapped = legacySettingsRoute(path, spaceId);
  const target = mapped && mapped !== 'wait' ? routeHash(mapped) : null;
  useEffect(() => {
    if (mapped && mapped !== 'wait') store.replace(mapped);
    // The mapping is compared by where it leads.
  }, [target, store]);

  if (mapped !== null) return null;
  if (layout === 'compact' && path.length === 0) return <SettingsHome />;
  const place = settingsPlace(path, hostFlags);
  const Banner = settingsSlots.securityBanner;
  return (
    <BannerSlot banner={place.page === 'devices' ? null : <Banner />}>
      <SectionPage place={place} />
    </BannerSlot>
  );
}
