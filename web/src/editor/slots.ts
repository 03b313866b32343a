// Places inside a line that other features draw into. The editor never imports those features: each registers its
// component here when its module loads, and an empty place draws nothing.
import type { ComponentType, ReactNode } from 'react';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import type { EditorMode } from './keys';

export interface LineSlotProps {
  store: AppStore;
  block: Block;
  mode: EditorMode;
}

/** The ask form of a plugin opened on a line, with the question it starts with. */
export interface AskState {
  plugin: unknown;
  question: string;
}

export interface AskSlotProps extends LineSlotProps {
  ask: AskState;
  close: () => void;
}

/** What the mention picker does with a key while it is open: true when it took the key. */
export interface MentionPicker {
  onKey: (key: string) => boolean;
}

export interface MentionSlotProps extends LineSlotProps {
  text: string;
  caret: number;
  /** The picker reports itself while open (null when closed) so that it gets Escape, arrows, Enter and Tab first. */
  register: (picker: MentionPicker | null) => void;
  /** Replaces the text area's text and caret after a pick. */
  replace: (text: string, caret: number) => void;
  /** Opens the ask form of a plugin on the line. */
  openAsk: (ask: AskState) => void;
}

/** An overflow action of the actions tray, shown in the paragraph menu. */
export interface TrayAction {
  key: string;
  label: string;
  plugin: string;
  icon?: ReactNode;
  pending?: boolean;
  active?: boolean;
  run: () => Promise<void> | void;
}

export interface EditorSlots {
  /** The rendered text with its link spans; the plain text is drawn when absent. */
  text?: ComponentType<LineSlotProps>;
  /** The open ask form of a line. */
  askForm?: ComponentType<AskSlotProps>;
  /** Mention status lines under the text. */
  mentionStatus?: ComponentType<LineSlotProps>;
  /** The mention picker while editing. */
  mentionPicker?: ComponentType<MentionSlotProps>;
  /**
   * Whether the picker may show anything for this text and caret: while it may not, before and after a key, the key
   * does not render it. Without it every key does.
   */
  mentionMayShow?: (text: string, caret: number) => boolean;
  /** The open link-suggestion panel. */
  spanPanel?: ComponentType<LineSlotProps>;
  /** The fact tags of a line. */
  factTags?: ComponentType<LineSlotProps>;
  /** The attachments of a line. */
  attachments?: ComponentType<LineSlotProps>;
  /** The actions tray in its line place. */
  lineTray?: ComponentType<LineSlotProps>;
  /** The tray's overflow actions for a line. */
  trayOverflow?: (store: AppStore, block: Block) => TrayAction[];
  /** The default assistant plugin, or null when none is installed. */
  defaultAssistant?: (store: AppStore) => unknown;
}

export const editorSlots: EditorSlots = {};

/** Registers one or more slot components; later registrations replace earlier ones. */
export function registerEditorSlots(slots: EditorSlots): void {
  Object.assign(editorSlots, slots);
}
