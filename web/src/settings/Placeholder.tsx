// The state a settings section shows until its pages are built: its own title and a plain empty state.
import type { ReactNode } from 'react';
import { hostFlags } from '../boot/host';
import { Feedback } from '../shared/feedback/Feedback';
import { SettingsPage, type BackTarget } from '../shared/settings';
import { deviceWord } from '../shared/ui/layout';

export interface PlaceholderProps {
  title: string;
  back?: BackTarget | null;
  empty?: { title: string; detail: ReactNode };
}

export function notYetText(what: string): { title: string; detail: string } {
  return { title: 'Not in this version yet', detail: `${what} come in a later version of Tovrin.` };
}

/** What Account shows while this version has no sign-in. */
export const NO_ACCOUNT = {
  title: 'No account yet',
  detail: `This version of Tovrin works without one: your notes stay on this ${deviceWord(hostFlags.phone)}.`,
};

export function SectionPlaceholder({ title, back, empty }: PlaceholderProps) {
  return (
    <SettingsPage title={title} back={back}>
      <div className="st-placeholder">
        <Feedback empty={empty ?? notYetText(`${title} settings`)} />
      </div>
    </SettingsPage>
  );
}
