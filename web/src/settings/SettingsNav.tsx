// The sidebar while settings is open: the way back, the sections by group, and the spaces.
import { ChevronLeft, User } from 'lucide-react';
import { useRef, useState } from 'react';
import { hostCapabilities } from '../host/host';
import { useDeveloperMode } from '../data/developer';
import { spaceStatusLabel, useSpaceStatus, type Space } from '../data/spaceStatus';
import { routeHash } from '../router/route';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { nameSources } from '../chrome/AppPageBar';
import { pageName } from '../chrome/format';
import { cx } from '../shared/ui/classes';
import { SpacePicker } from '../shared/feedback/SpacePicker';
import { orderSpaces, SpaceMark } from '../spaces/SpaceSwitcher';
import { settingsHash } from '../shared/settings/places';
import { goSettings } from '../shared/settings/SettingsPage';
import { currentSection, sectionGroups } from './settingsRouter';
import { settingsSlots } from './slots';

/** The storage label of a space as the settings show it: "Synced", or where it is kept. */
export function storageLabel(space: Space): string {
  return space.kind === 'synced' ? 'Synced' : spaceStatusLabel(space, null, false, 0).label;
}

/** The spaces the navigation lists: the current one and the one whose settings are open, if another. */
export function navSpaces(spaces: readonly Space[], current: Space | null, viewedId: string | null): Space[] {
  const out: Space[] = [];
  if (current) out.push(current);
  const viewed = viewedId ? spaces.find((s) => s.id === viewedId) : undefined;
  if (viewed && viewed.id !== current?.id) out.push(viewed);
  return out;
}

export function SpaceDot({ space }: { space: Space }) {
  const label = storageLabel(space);
  return <span className={cx('sync-dot', space.kind !== 'synced' && 'local')} role="img" aria-label={label} title={label} />;
}

/** The space picker of the settings: picking a space opens its settings. A sheet without an anchor. */
export function SettingsSpacePicker({ anchor, onClose }: { anchor?: HTMLElement | null; onClose: () => void }) {
  const { spaces, current } = useSpaceStatus();
  return (
    <SpacePicker
      title="Spaces"
      anchor={anchor}
      sheet={!anchor}
      spaces={orderSpaces(spaces, current?.id ?? null).map((s) => ({
        id: s.id,
        name: s.name,
        mark: <SpaceMark id={s.id} />,
        line: storageLabel(s),
        current: s.id === current?.id,
      }))}
      onClose={onClose}
      onPick={(id) => {
        onClose();
        goSettings(['space', id]);
      }}
    />
  );
}

export function SettingsNav({ store = appStore }: { store?: AppStore }) {
  const route = useStore((s) => s.route, store);
  const from = useStore((s) => s.nav.settingsFrom, store);
  const developer = useDeveloperMode();
  const { spaces, current } = useSpaceStatus();
  const devicesNeedLook = settingsSlots.useDevicesNeedLook();
  const [picking, setPicking] = useState(false);
  const more = useRef<HTMLButtonElement>(null);
  const path = route.name === 'settings' ? route.path : [];
  const here = currentSection(path);
  const viewedId = path[0] === 'space' && path[1] ? path[1] : null;
  const fromName = pageName(from, nameSources(store));

  return (
    <nav className="st-nav" aria-label="Settings">
      <a className="st-nav-item st-nav-back" href={routeHash(from)} aria-label={`Back to ${fromName}`}>
        <ChevronLeft size={16} aria-hidden="true" />
        <span className="st-nav-label">Back</span>
      </a>
      {sectionGroups(hostCapabilities, developer).map(({ group, sections }) =>
        sections.length === 0 ? null : (
          <div className="st-nav-group" key={group}>
            <h2 className="st-nav-head">{group}</h2>
            {sections.map((s) => (
              <a
                key={s.id}
                className="st-nav-item"
                href={settingsHash([s.id])}
                aria-current={here === s.id ? 'page' : undefined}
                data-section={s.id}
              >
                <span className="st-nav-label">{s.label}</span>
                {s.id === 'devices' && devicesNeedLook ? (
                  <span className="st-nav-warn" role="img" aria-label="Needs a look" title="Needs a look" />
                ) : null}
              </a>
            ))}
          </div>
        ),
      )}
      <div className="st-nav-group">
        <h2 className="st-nav-head">Spaces</h2>
        {navSpaces(spaces, current, viewedId).map((s) => (
          <a
            key={s.id}
            className="st-nav-item"
            href={settingsHash(['space', s.id])}
            aria-current={here === 'space' && viewedId === s.id ? 'page' : undefined}
          >
            <span className="st-nav-label">{s.name}</span>
            <SpaceDot space={s} />
          </a>
        ))}
        {spaces.length > 1 ? (
          <button ref={more} type="button" className="st-nav-item st-nav-more" aria-haspopup="dialog" aria-expanded={picking} onClick={() => setPicking(!picking)}>
            <span className="st-nav-label">All spaces…</span>
          </button>
        ) : null}
      </div>
      {picking ? <SettingsSpacePicker anchor={more.current} onClose={() => setPicking(false)} /> : null}
    </nav>
  );
}

/** The avatar of the account row: the picture, else the first letter of the name, else a person. */
export function Avatar({ picture, name }: { picture?: string | null; name?: string | null }) {
  if (picture) return <img className="st-avatar" src={picture} alt="" />;
  const letter = name?.trim()[0];
  return <span className="st-avatar">{letter ? letter.toUpperCase() : <User size={18} aria-hidden="true" />}</span>;
}

