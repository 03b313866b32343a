// The made-by badge of a plugin's block (or the author badge of a block someone else wrote) and its small menu.
import { Search, UserCheck } from 'lucide-react';
import { useRef, useState } from 'react';
import { SegmentedControl } from '../shared/ui/controls';
import { Menu, MenuItem } from '../shared/ui/Popup';
import type { AppStore, PluginBlocksMode } from '../store/appStore';
import type { Block } from '../api/types';
import type { Badge } from './lineText';
import { useSelect } from './useSelect';

const MODES = [
  { id: 'show', label: 'Show' },
  { id: 'fold', label: 'Fold' },
  { id: 'hide', label: 'Hide' },
] as const;

export function MadeByBadge({ store, block, badge }: { store: AppStore; block: Block; badge: Badge }) {
  const ref = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const plugin = badge.plugin;
  const mode = useSelect(store, (s) => (plugin ? s.pluginBlocksMode(plugin) : 'show'));
  if (badge.kind === 'author') {
    return (
      <span className="author-badge" title={badge.note}>
        {badge.text}
      </span>
    );
  }
  return (
    <>
      <button
        ref={ref}
        type="button"
        className="made-by"
        title={badge.note}
        aria-haspopup="menu"
        aria-expanded={open}
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        {badge.text}
      </button>
      {open && plugin ? (
        <Menu label={`${badge.name}'s blocks`} anchor={ref.current} onClose={() => setOpen(false)} className="made-by-menu">
          <p className="made-by-note">{badge.note}</p>
          <MenuItem
            icon={<Search size={15} />}
            onClick={() => {
              setOpen(false);
              store.go({ name: 'search', q: `by:${plugin}` });
            }}
          >
            {` All of ${badge.name}'s blocks`}
          </MenuItem>
          <div className="made-by-modes">
            <span className="made-by-label">{`${badge.name}'s blocks in your notes`}</span>
            <SegmentedControl<PluginBlocksMode>
              label={`${badge.name}'s blocks in your notes`}
              role="group"
              value={mode}
              options={MODES}
              onChange={(m) => store.setPluginBlocksMode(plugin, m)}
            />
          </div>
          {!badge.home ? (
            <MenuItem
              icon={<UserCheck size={15} />}
              onClick={() => {
                setOpen(false);
                void store.makeItMine(block.id);
              }}
            >
              {' Make it mine'}
            </MenuItem>
          ) : null}
        </Menu>
      ) : null}
    </>
  );
}
