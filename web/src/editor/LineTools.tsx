// The thin row of tools at the end of a line: the stamp, the actions tray and the paragraph menu.
import {
  ChevronsDownUp,
  ChevronsUpDown,
  Copy,
  Clock,
  Info,
  Maximize2,
  Ellipsis,
  Paperclip,
  Sparkles,
  Trash,
  UserCheck,
} from 'lucide-react';
import { useRef, useState } from 'react';
import { FilesInput, IconButton } from '../shared/ui/controls';
import { Menu, MenuItem, MenuSeparator } from '../shared/ui/Popup';
import { pluginsRoute } from '../router/route';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import { stampText, stampTitle } from './lineText';
import { editorSlots, type AskState, type TrayAction } from './slots';

export const ASSISTANT_PLUGIN = 'net.tovrin.assistant';

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface LineToolsProps {
  store: AppStore;
  block: Block;
  hasKids: boolean;
  folded: boolean;
  home: boolean;
  openAsk: (ask: AskState) => void;
}

export function LineTools({ store, block, hasKids, folded, home, openAsk }: LineToolsProps) {
  const moreRef = useRef<HTMLButtonElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const id = block.id;
  const stamp = stampText(block);
  const Tray = editorSlots.lineTray;
  const name = block.made_by_label || block.made_by || '';

  const close = () => {
    setOpen(false);
    setConfirmDelete(false);
  };
  /** Every item closes the menu before it acts. */
  const item = (run: () => void) => () => {
    close();
    run();
  };

  const runTray = async (action: TrayAction) => {
    close();
    try {
      await action.run();
    } catch (e) {
      store.toast(errorText(e), 'error');
    }
  };

  const askAssistant = () => {
    const assistant = editorSlots.defaultAssistant?.(store) ?? null;
    if (assistant) openAsk({ plugin: assistant, question: '' });
    else store.go(pluginsRoute('browse', ASSISTANT_PLUGIN));
  };

  const copyText = () => {
    const clip = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
    if (!clip) {
      store.toast("Couldn't copy the text", 'error');
      return;
    }
    clip.writeText(block.text).catch((e: unknown) => store.toast(`Couldn't copy the text: ${errorText(e)}`, 'error'));
  };

  const overflow = open ? (editorSlots.trayOverflow?.(store, block) ?? []) : [];

  return (
    <div className="line-tools" onMouseDown={(e) => e.stopPropagation()} onClick={(e) => e.stopPropagation()}>
      <button type="button" className="line-stamp" title={stampTitle(block)} onClick={() => store.openAbout(id, 'history')}>
        {stamp}
      </button>
      {Tray ? <Tray store={store} block={block} mode="stream" /> : null}
      <IconButton
        ref={moreRef}
        label="More"
        className="line-more"
        variant="ghost"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <Ellipsis size={16} aria-hidden="true" />
      </IconButton>
      <FilesInput ref={fileRef} multiple className="line-files" onFiles={(files) => void store.attachFiles(id, files)} />
      {open ? (
        <Menu label="Paragraph actions" anchor={moreRef.current} onClose={close} align="end">
          <MenuItem icon={<Sparkles size={15} />} onClick={item(askAssistant)}>
            Ask assistant
          </MenuItem>
          {overflow.map((action) => (
            <MenuItem
              key={action.key}
              icon={action.icon}
              hint={action.plugin}
              disabled={action.pending}
              aria-pressed={action.active ? true : undefined}
              className={action.active ? 'active' : undefined}
              onClick={() => void runTray(action)}
            >
              {action.label}
            </MenuItem>
          ))}
          <MenuItem icon={<Info size={15} />} onClick={item(() => store.openAbout(id))}>
            Details
          </MenuItem>
          <MenuItem icon={<Clock size={15} />} hint={stamp} onClick={item(() => store.openAbout(id, 'history'))}>
            History
          </MenuItem>
          <MenuSeparator />
          <MenuItem icon={<Paperclip size={15} />} onClick={item(() => fileRef.current?.click())}>
            Attach files…
          </MenuItem>
          <MenuItem icon={<Maximize2 size={15} />} onClick={item(() => store.zoom(id))}>
            Open as a note
          </MenuItem>
          {hasKids ? (
            <MenuItem
              icon={folded ? <ChevronsUpDown size={15} /> : <ChevronsDownUp size={15} />}
              onClick={item(() => store.setCollapsed(id, !folded))}
            >
              {folded ? 'Expand' : 'Collapse'}
            </MenuItem>
          ) : null}
          <MenuItem icon={<Copy size={15} />} onClick={item(copyText)}>
            Copy text
          </MenuItem>
          {block.made_by && !home ? (
            <MenuItem
              icon={<UserCheck size={15} />}
              title={`Made by ${name}: make it plainly yours`}
              onClick={item(() => void store.makeItMine(id))}
            >
              Make it mine
            </MenuItem>
          ) : null}
          <MenuSeparator />
          <MenuItem
            icon={<Trash size={15} />}
            danger
            onClick={() => {
              if (!confirmDelete) {
                setConfirmDelete(true);
                return;
              }
              close();
              store.remove(id, true);
            }}
          >
            {confirmDelete ? 'Click again to delete' : 'Delete'}
          </MenuItem>
        </Menu>
      ) : null}
    </div>
  );
}
