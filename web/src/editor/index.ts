export { OutlineTree, OutlineLine } from './OutlineTree';
export { LineEditor } from './LineEditor';
export { applyKey, zoomRootOf, type EditorMode, type KeyPress, type Caret, type KeyOutcome } from './keys';
export { registerEditorSlots, editorSlots, type EditorSlots, type LineSlotProps, type AskState, type AskSlotProps, type MentionSlotProps, type TrayAction } from './slots';
export { useSelect, shallowEqual } from './useSelect';
export { badgeFor, placeholderText, stampText, stampTitle, isOwnWords } from './lineText';
export { WindowedOutline, type WindowedOutlineProps } from './WindowedOutline';
export type { OutlineSection } from './outlineRows';
