// The state a settings section shows until its pages are built: its own title and a plain empty state.
import type { ReactNode } from 'react';
import { Feedback } from '../shared/feedback/Feedback';
import { SettingsPage, type BackTarget } from '../shared/settings';

export interface PlaceholderProps {
  title: string;
  back?: BackTarget | null;
  empty?: { title: string; detail: ReactNode };
}

export function notYetText(what: string): { title: string; detail: string } {
  return { title: 'Not in this version yet', detail: `${what} come in a later version of Tovrin.` };
}

export function SectionPlaceholder({ title, back, empty }: PlaceholderProps) {
  return (
    <SettingsPage title={title} back={back}>
      <div className="st-placeholder">
        <Feedback empty={empty ?? notYetText(`${title} settings`)} />
      </div>
    </SettingsPage>
  );
}
