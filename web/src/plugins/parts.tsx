// Small pieces the plugins pages share.
import { SettingsGroup, SettingsRow } from '../shared/settings';

/** Rows that stand in for a list while it loads. */
export function SkeletonRows({ n }: { n: number }) {
  return (
    <SettingsGroup>
      {Array.from({ length: n }, (_, i) => (
        <SettingsRow key={i} label="Loading" className="pl-skeleton" />
      ))}
    </SettingsGroup>
  );
}
