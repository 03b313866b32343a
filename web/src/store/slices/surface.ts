// AppStore as the slices see it: the members every slice offers and the store's own. The slices reach each other
// through it; appStore.ts builds the object that has this shape.
import type { FACTS_MEMBERS, FactsSlice } from './facts';
import type { FILES_MEMBERS, FilesSlice } from './files';
import type { INBOX_MEMBERS, InboxSlice } from './inbox';
import type { INTERFACE_MEMBERS, InterfaceSlice } from './interface';
import type { NOTES_MEMBERS, NotesSlice } from './notes';
import type { PAGES_MEMBERS, PagesSlice } from './pages';
import type { PLUGINS_MEMBERS, PluginsSlice } from './plugins';
import type { ROUTING_MEMBERS, RoutingSlice } from './routing';
import type { STRUCTURE_MEMBERS, StructureSlice } from './structure';
import type { SYNC_MEMBERS, SyncSlice } from './sync';
import type { TOASTS_MEMBERS, ToastSlice } from './toasts';
import type { TRAY_MEMBERS, TraySlice } from './tray';
import type { TREE_MEMBERS, TreeSlice } from './tree';

/** Every slice, built once per store. */
export interface Slices {
  sync: SyncSlice;
  tree: TreeSlice;
  structure: StructureSlice;
  notes: NotesSlice;
  files: FilesSlice;
  ui: InterfaceSlice;
  toasts: ToastSlice;
  pages: PagesSlice;
  plugins: PluginsSlice;
  inbox: InboxSlice;
  routing: RoutingSlice;
  facts: FactsSlice;
  tray: TraySlice;
}

type Offered<S, K extends readonly (keyof S)[]> = Pick<S, K[number]>;

// The members each slice offers, as they appear on AppStore.
export interface OfferedMembers
  extends Offered<SyncSlice, typeof SYNC_MEMBERS>,
    Offered<TreeSlice, typeof TREE_MEMBERS>,
    Offered<StructureSlice, typeof STRUCTURE_MEMBERS>,
    Offered<NotesSlice, typeof NOTES_MEMBERS>,
    Offered<FilesSlice, typeof FILES_MEMBERS>,
    Offered<InterfaceSlice, typeof INTERFACE_MEMBERS>,
    Offered<ToastSlice, typeof TOASTS_MEMBERS>,
    Offered<PagesSlice, typeof PAGES_MEMBERS>,
    Offered<PluginsSlice, typeof PLUGINS_MEMBERS>,
    Offered<InboxSlice, typeof INBOX_MEMBERS>,
    Offered<RoutingSlice, typeof ROUTING_MEMBERS>,
    Offered<FactsSlice, typeof FACTS_MEMBERS>,
    Offered<TraySlice, typeof TRAY_MEMBERS> {}

/** What the store itself holds besides its slices' members. */
export interface StoreCore {
  /** The change counter that `useStore` follows. */
  version: number;
  /** Bumped after every change that history, facts, file and plugin views must read again. */
  historyTick: number;
  readonly slices: Slices;
  subscribe: (listener: () => void) => () => void;
  getVersion: () => number;
  changed(structural?: boolean): void;
  bumpHistory(): void;
}

export interface AppStore extends StoreCore, OfferedMembers {}
