// AppStore: the page's one client store and the only owner of the notes. Edits apply here at once and are queued as
// BlockOps that the send loop delivers until the server has them; the server's changes are merged without ever
// overwriting a block the person is still changing.
//
// The store is one surface over slices, each a small class with its own state in slices/: blocks and sync, tree
// reads, structural edits, notes and visits, files, interface state, toasts, pages and views, plugins, the inbox
// and routing. Every slice lists the members it offers on AppStore; components and tests only see AppStore.
import { serverApi, serverDetailsApi, serverInterfaceApi, type DetailsApi, type InterfaceApi, type StoreApi } from './model/api';
import { FACTS_MEMBERS, FactsSlice } from './slices/facts';
import { FILES_MEMBERS, FilesSlice } from './slices/files';
import { INBOX_MEMBERS, InboxSlice } from './slices/inbox';
import { INTERFACE_MEMBERS, InterfaceSlice } from './slices/interface';
import { NOTES_MEMBERS, NotesSlice } from './slices/notes';
import { PAGES_MEMBERS, PagesSlice } from './slices/pages';
import { PLUGINS_MEMBERS, PluginsSlice } from './slices/plugins';
import { ROUTING_MEMBERS, RoutingSlice } from './slices/routing';
import { STRUCTURE_MEMBERS, StructureSlice } from './slices/structure';
import { SYNC_MEMBERS, SyncSlice } from './slices/sync';
import { TOASTS_MEMBERS, ToastSlice } from './slices/toasts';
import { TRAY_MEMBERS, TraySlice } from './slices/tray';
import { TREE_MEMBERS, TreeSlice } from './slices/tree';
import type { OfferedMembers, Slices } from './slices/surface';

export { serverApi, serverDetailsApi, serverInterfaceApi, type DetailsApi, type InterfaceApi, type StoreApi } from './model/api';
export { type Entity } from './slices/facts';
export { type BuiltInHalf, type OfferedAction, type TrayRequest } from './slices/tray';
export { type ViewerPrefs } from './slices/files';
export { type Conversations, type Notice } from './slices/inbox';
export { type Theme } from './slices/interface';
export { type OpenPage, type SavedView, type ViewOpReply, type ViewProposal, type ViewSpec } from './slices/pages';
export { BUILT_IN_PLUGINS, type MentionRequest, type PluginList } from './slices/plugins';
export { type NavigationKind } from './slices/routing';
export { DRAIN_FAILED } from './slices/sync';
export { type Toast, type ToastKind } from './slices/toasts';
export {
  type Activity,
  type EntryGroup,
  type FoldedGroup,
  type PluginBlocksMode,
  type PluginSummary,
} from './slices/tree';

export type { Slices } from './slices/surface';

// The members each slice offers, as they appear on AppStore.
export interface AppStore extends OfferedMembers {}

export class AppStore {
  /** The change counter that `useStore` follows. */
  version = 0;
  /** Bumped after every change that history, facts, file and plugin views must read again. */
  historyTick = 0;
  readonly slices: Slices;
  private listeners = new Set<() => void>();

  constructor(api: StoreApi = serverApi, ui: InterfaceApi = serverInterfaceApi, details: DetailsApi = serverDetailsApi) {
    this.slices = {
      sync: new SyncSlice(this, api),
      tree: new TreeSlice(this),
      structure: new StructureSlice(this),
      notes: new NotesSlice(this),
      files: new FilesSlice(this, api),
      ui: new InterfaceSlice(this),
      toasts: new ToastSlice(this),
      pages: new PagesSlice(this, ui),
      plugins: new PluginsSlice(this, ui),
      inbox: new InboxSlice(this, ui),
      routing: new RoutingSlice(this),
      facts: new FactsSlice(this, details),
      tray: new TraySlice(this, details),
    };
    this.slices.tree.attach(this.slices.sync.blocks);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  /**
   * Bumps the version and calls every listener. `structural` says that blocks were added, moved or removed; the
   * tree keeps its children lists right through the block map, so the flag only documents the change.
   */
  changed(_structural = false): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
  }

  bumpHistory(): void {
    this.historyTick++;
    this.changed();
  }
}

/**
 * Puts a slice's members on AppStore: methods call the slice, fields and getters read and write it. A member
 * offered twice is a mistake caught when the module loads.
 */
function offer<K extends keyof Slices>(slice: K, type: { prototype: object }, members: readonly string[]): void {
  for (const name of members) {
    if (Object.prototype.hasOwnProperty.call(AppStore.prototype, name)) {
      throw new Error(`AppStore offers ${name} twice`);
    }
    const own = Object.getOwnPropertyDescriptor(type.prototype, name);
    if (own && typeof own.value === 'function') {
      Object.defineProperty(AppStore.prototype, name, {
        // `arguments` handed on as it is: the tree's reads are called for every drawn block.
        value: function (this: AppStore) {
          const target = this.slices[slice] as unknown as Record<string, (...a: unknown[]) => unknown>;
          return target[name].apply(target, arguments as unknown as unknown[]);
        },
        writable: true,
        configurable: true,
      });
    } else {
      Object.defineProperty(AppStore.prototype, name, {
        get(this: AppStore) {
          return (this.slices[slice] as unknown as Record<string, unknown>)[name];
        },
        set(this: AppStore, value: unknown) {
          (this.slices[slice] as unknown as Record<string, unknown>)[name] = value;
        },
        configurable: true,
      });
    }
  }
}

offer('sync', SyncSlice, SYNC_MEMBERS);
offer('tree', TreeSlice, TREE_MEMBERS);
offer('structure', StructureSlice, STRUCTURE_MEMBERS);
offer('notes', NotesSlice, NOTES_MEMBERS);
offer('files', FilesSlice, FILES_MEMBERS);
offer('ui', InterfaceSlice, INTERFACE_MEMBERS);
offer('toasts', ToastSlice, TOASTS_MEMBERS);
offer('pages', PagesSlice, PAGES_MEMBERS);
offer('plugins', PluginsSlice, PLUGINS_MEMBERS);
offer('inbox', InboxSlice, INBOX_MEMBERS);
offer('routing', RoutingSlice, ROUTING_MEMBERS);
offer('facts', FactsSlice, FACTS_MEMBERS);
offer('tray', TraySlice, TRAY_MEMBERS);

export const appStore = new AppStore();
