// AppStore: the page's one client store and the only owner of the notes. Edits apply here at once and are queued as
// BlockOps that the send loop delivers until the server has them; the server's changes are merged without ever
// overwriting a block the person is still changing.
import { ulid } from 'ulid';
import * as endpoints from '../api/endpoints';
import { sendOpsOnExit } from '../api/client';
import { getStoreListing, pageSpec, type StoreListing } from '../api/endpoints';
import { Navigation, type Traversal } from '../router/navigation';
import { NEEDS_LINK, parseRoute, pluginsRoute, routeHash, type Route } from '../router/route';
import { currentLayout, type Layout } from '../shared/ui/layout';
import { buildIndex, emptyDerived, type DerivedIndex } from './derived';
import { compareSiblings, keyBetween } from './order';
import { parseOutlineText } from './outline';
import { readJsonObject, readKey, readTextList, writeKey } from './storage';
import type { Block, BlockOp, DerivedData, FileRecord, OutlineItem, StateSnapshot } from './types';

export const DRAIN_FAILED =
  "Your edits haven't finished saving. Keep Tovrin open and try again when the connection is back.";

const TYPING_DELAY = 400;
const LOAD_RETRY = 1500;
const SEND_RETRY = 2000;
const ENTRY_WINDOW = 1_800_000;
const TOAST_LIFETIME = 6000;
const FLASH_LIFETIME = 1800;
const VIEW_REFRESH_DELAY = 150;
const STORE_CHECK_INTERVAL = 21_600_000;
const MAX_INSPECTIONS = 100;

/** Built-in plugins that count as off unless the test hook turns them on. */
export const BUILT_IN_PLUGINS: readonly string[] = ['core.tasks', 'core.library', 'core.cards', 'core.research', 'core.gather'];

declare global {
  interface Window {
    __TOVRIN_TEST__?: { builtIns?: boolean };
  }
}

function builtInsOn(): boolean {
  return typeof window !== 'undefined' && window.__TOVRIN_TEST__?.builtIns === true;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** What the interface side needs of the notes server and the notification service; tests pass their own. */
export interface InterfaceApi {
  runView(body: { spec?: unknown; viewId?: string }): Promise<unknown>;
  viewOp(body: Record<string, unknown>): Promise<unknown>;
  getViews(): Promise<unknown>;
  getPlugins(): Promise<unknown>;
  putPlugin(id: string, body: Record<string, unknown>): Promise<unknown>;
  rerunPlugin(id: string): Promise<unknown>;
  reloadPlugins(): Promise<unknown>;
  clearPluginStore(id: string): Promise<unknown>;
  getStoreListing(): Promise<StoreListing>;
  getConversations(): Promise<unknown>;
  /** Shows a device notification through the notification service, loaded on first use. */
  notify(notice: { kind: string }): Promise<void>;
}

export const serverInterfaceApi: InterfaceApi = {
  runView: endpoints.runView,
  viewOp: endpoints.viewOp,
  getViews: endpoints.getViews,
  getPlugins: endpoints.getPlugins,
  putPlugin: endpoints.putPlugin,
  rerunPlugin: (id) => endpoints.rerunPlugin(id),
  reloadPlugins: endpoints.reloadPlugins,
  clearPluginStore: endpoints.clearPluginStore,
  getStoreListing: () => getStoreListing(),
  getConversations: endpoints.getConversations,
  notify: async (notice) => {
    const { notificationService } = await import('../notifications/notificationService');
    await notificationService().show(notice);
  },
};

export type NavigationKind = 'tab' | 'replace' | null;

export interface ViewSpec {
  type: string;
  title?: string;
  [key: string]: unknown;
}

export interface SavedView {
  id: string;
  intent?: string;
  [key: string]: unknown;
}

export interface OpenPage {
  title: string;
  conceptId: string | null;
  viewId: string | null;
  loading: boolean;
  error: string | null;
  data: unknown;
  spec: ViewSpec | null;
  lens: string | null;
  model: unknown;
}

function blankPage(title: string): OpenPage {
  return { title, conceptId: null, viewId: null, loading: true, error: null, data: null, spec: null, lens: null, model: null };
}

export interface ViewProposal {
  op: string;
  options?: { label?: string; args?: Record<string, unknown> }[];
  [key: string]: unknown;
}

export interface ViewOpReply {
  ok?: boolean;
  error?: string;
  proposal?: unknown;
  [key: string]: unknown;
}

export interface PluginList {
  plugins?: unknown[];
  states?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface MentionRequest {
  plugin: unknown;
  pluginId: string;
  ask: unknown;
}

export interface Notice {
  id: string;
  plugin: string;
  read?: boolean;
  [key: string]: unknown;
}

export interface Conversations {
  notices: Notice[];
  muted: string[];
  assistant: unknown;
}

export type ViewerPrefs = Record<string, { on: string[]; off: string[] }>;

function readViewerPrefs(): ViewerPrefs {
  const out: ViewerPrefs = {};
  const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  for (const [key, value] of Object.entries(readJsonObject('k3lto.viewers'))) {
    if (!value || typeof value !== 'object') continue;
    const v = value as { on?: unknown; off?: unknown };
    out[key] = { on: texts(v.on), off: texts(v.off) };
  }
  return out;
}

const DEFAULT_PINS = ['tasks.board', 'core.calendar', 'core.concepts'];

/** What the store needs of the notes server; the page uses the real client, tests pass their own. */
export interface StoreApi {
  getState(): Promise<StateSnapshot>;
  getBlocksSince(seq: number): Promise<{ seq: number; blocks: Block[] | null; gone?: string[] }>;
  postOps(ops: BlockOp[]): Promise<{ created?: { id: string; session_id: string | null; created_at: number }[] }>;
  getDerived(): Promise<DerivedData>;
  uploadFile(file: File | Blob): Promise<FileRecord>;
  attachFileToBlock(blockId: string, assetId: string): Promise<unknown>;
  detachFileFromBlock(blockId: string, assetId: string): Promise<unknown>;
  saveFileContent(fileId: string, content: Blob | string): Promise<FileRecord>;
  makeBlockMine(blockId: string): Promise<unknown>;
  restoreBlock(blockId: string, hlc: unknown): Promise<{ block?: Block }>;
  undeleteBlock(blockId: string): Promise<{ blocks?: Block[] }>;
  decideSpan(spanId: string, body: Record<string, unknown>): Promise<unknown>;
  sendOpsOnExit(ops: BlockOp[]): void;
}

export const serverApi: StoreApi = {
  getState: endpoints.getState,
  getBlocksSince: endpoints.getBlocksSince,
  postOps: endpoints.postOps,
  getDerived: endpoints.getDerived,
  uploadFile: endpoints.uploadFile,
  attachFileToBlock: endpoints.attachFileToBlock,
  detachFileFromBlock: endpoints.detachFileFromBlock,
  saveFileContent: endpoints.saveFileContent,
  makeBlockMine: endpoints.makeBlockMine,
  restoreBlock: endpoints.restoreBlock,
  undeleteBlock: endpoints.undeleteBlock,
  decideSpan: endpoints.decideSpan,
  sendOpsOnExit,
};

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  action?: { label: string; run: () => unknown };
}

export type Theme = 'light' | 'dark' | 'system';
export type PluginBlocksMode = 'show' | 'fold' | 'hide';

export interface FoldedGroup {
  plugin: string;
  label: string;
  count: number;
}

export interface PluginSummary {
  plugin: string;
  label: string;
  count: number;
  inHome: number;
  edited: number;
  home: string | null;
  newest: number;
}

export interface Activity {
  at: number;
  block: string;
  kind: 'new' | 'edited' | 'added';
}

export interface EntryGroup {
  key: string;
  created_at: number;
  ids: string[];
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const isOwn = (b: Block) => b.author === undefined || b.author === null || b.author === 'user';

export class AppStore {
  // Data
  blocks = new Map<string, Block>();
  files = new Map<string, FileRecord>();
  /**
   * Local changes to files and attachments are numbered; a whole-state answer asked for before one of them
   * must not undo it (the server may have read its state first). Per block and per file: the number of the
   * last local change.
   */
  private attachmentEdits = 0;
  private attachmentsEditedAt = new Map<string, number>();
  private fileEditedAt = new Map<string, number>();
  attachments = new Map<string, string[]>();
  uploads = new Map<string, string[]>();
  uploadError: string | null = null;
  derived: DerivedData = emptyDerived();
  index: DerivedIndex = buildIndex(this.derived);
  blocksSeq = 0;
  loaded = false;
  offline = false;
  queue: BlockOp[] = [];
  inflight: BlockOp[] = [];
  flushing = false;
  textTimers = new Map<string, ReturnType<typeof setTimeout>>();
  historyTick = 0;
  version = 0;

  // Interface state
  route: Route = { name: 'stream' };
  nav = new Navigation();
  editingId: string | null = null;
  selectedId: string | null = null;
  focusRequest: { id: string; caret: 'end' | number; end?: number } | null = null;
  flashId: string | null = null;
  openSpanId: string | null = null;
  editorPosition: { note: string; id: string; start: number; end: number } | null = null;
  toasts: Toast[] = [];
  theme: Theme;
  sidebarOpen: boolean;
  streamMode: 'outline' | 'list';
  showTimestamps: boolean;
  factMargin: boolean;
  pins: string[];
  unpinnedViews: string[];
  viewerPrefs: ViewerPrefs;
  inspectorOpen = false;
  sheetOpen = false;
  drawerOpen = false;
  inspectorTab = 'about';
  popover: string | null = null;
  needsFocus: string | null = null;
  paletteOpen = false;
  paletteMode = 'all';
  views: SavedView[] = [];
  page: OpenPage | null = null;
  proposal: ViewProposal | null = null;
  lensSpecs = new Map<string, ViewSpec>();
  viewInspections = new Map<string, string>();
  specFor: (lens: string) => ViewSpec | null = () => null;
  plugins: PluginList | null = null;
  pluginStates: Record<string, unknown> = {};
  mentionRequests = new Map<string, MentionRequest[]>();
  conversations: Conversations = { notices: [], muted: [], assistant: null };
  storeUpdates = 0;
  storeCheckedAt = 0;
  /** The frame's layout; tests replace it. */
  layout: () => Layout = currentLayout;
  /** Whether the page is hidden or the window lacks focus; tests replace it. */
  pageAway: () => boolean = () =>
    typeof document !== 'undefined' && (document.hidden || (typeof document.hasFocus === 'function' && !document.hasFocus()));
  visit: { noteId: string; entryId: string } | null = null;
  freshNote: string | null = null;

  private listeners = new Set<() => void>();
  private childrenCache: Map<string | null, Block[]> | null = null;
  private fetchingBlocks = false;
  private blockTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private nextToastId = 1;
  private collapsed: Set<string>;
  private openHomes: Set<string>;
  private pluginModes: Record<string, unknown>;
  private openFolds = new Set<string>();
  private win: Window | null = null;
  private pluginsSeq = 0;
  private inboxSeq = 0;
  private inboxLoaded = false;

  constructor(
    private api: StoreApi = serverApi,
    private ui: InterfaceApi = serverInterfaceApi,
  ) {
    const theme = readKey('k3lto.theme');
    this.theme = theme === 'dark' || theme === 'system' ? theme : 'light';
    this.sidebarOpen = readKey('k3lto.sidebar') !== 'closed';
    this.streamMode = readKey('k3lto.streamMode') === 'outline' ? 'outline' : 'list';
    this.showTimestamps = readKey('k3lto.timestamps') === 'always';
    this.factMargin = readKey('tovrin.factMargin') !== 'off';
    this.pins = readKey('k3lto.pins') === null ? [...DEFAULT_PINS] : readTextList('k3lto.pins');
    this.unpinnedViews = readTextList('tovrin.unpinnedViews');
    this.viewerPrefs = readViewerPrefs();
    this.collapsed = new Set(readTextList('k3lto.collapsed'));
    this.openHomes = new Set(readTextList('k3lto.openHomes'));
    this.pluginModes = readJsonObject('k3lto.pluginBlocks');
  }

  // ---- Subscription ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  changed(structural = false): void {
    this.version++;
    if (structural) this.childrenCache = null;
    for (const listener of [...this.listeners]) listener();
  }

  // ---- Loading and merging ----

  async load(): Promise<void> {
    let snapshot: StateSnapshot;
    let asked: number;
    for (;;) {
      try {
        asked = this.attachmentEdits + 1;
        snapshot = await this.api.getState();
        break;
      } catch {
        this.offline = true;
        this.changed();
        await sleep(LOAD_RETRY);
      }
    }
    this.offline = false;
    // What was written before the first answer (typing starts a note at once) stays.
    this.mergeSnapshotBlocks(snapshot);
    this.placeEarlyNotesLast(snapshot);
    this.replaceFilesAndAttachments(snapshot, asked);
    this.setDerived(snapshot.derived ?? emptyDerived());
    this.loaded = true;
    this.changed(true);
    if (this.route.name === 'stream' && this.streamMode === 'outline') {
      const notes = this.children(null);
      const last = notes[notes.length - 1];
      if (!last || (last.text.trim() === '' && this.children(last.id).length === 0)) this.newBlockAtEnd();
    }
  }

  /**
   * Notes started before the first answer took their order keys from an empty list, so they could tie with
   * or sort before the server's notes: each moves after the server's last note, keeping their own order.
   */
  private placeEarlyNotesLast(snapshot: StateSnapshot) {
    const fromServer = new Set<string>();
    let last: string | null = null;
    for (const b of snapshot.blocks ?? []) {
      fromServer.add(b.id);
      if (b.parent_id === null && (last === null || b.order_key > last)) last = b.order_key;
    }
    for (const note of this.children(null)) {
      if (fromServer.has(note.id)) continue;
      if (last !== null && note.order_key <= last) this.move(note.id, null, keyBetween(last, null));
      last = this.blocks.get(note.id)!.order_key;
    }
  }

  /** Takes the files and attachments of a whole-state answer asked for when local change `asked` was next. */
  private replaceFilesAndAttachments(snapshot: StateSnapshot, asked: number) {
    const since = (at: Map<string, number>, id: string) => (at.get(id) ?? 0) >= asked;
    const keptLists = [...this.attachments].filter(([blockId]) => since(this.attachmentsEditedAt, blockId));
    const keptFiles = [...this.files.values()].filter(
      (f) => since(this.fileEditedAt, f.id) || keptLists.some(([, list]) => list.includes(f.id)),
    );
    this.files = new Map((snapshot.files ?? []).map((f) => [f.id, f]));
    this.attachments = new Map();
    for (const { block_id, asset_id } of snapshot.attachments ?? []) {
      const list = this.attachments.get(block_id);
      if (list) list.push(asset_id);
      else this.attachments.set(block_id, [asset_id]);
    }
    for (const [blockId, list] of keptLists) this.attachments.set(blockId, list);
    for (const f of keptFiles) this.files.set(f.id, f);
  }

  private noteAttachmentEdit(blockIds: Iterable<string>, fileId?: string) {
    const n = ++this.attachmentEdits;
    for (const id of blockIds) this.attachmentsEditedAt.set(id, n);
    if (fileId) this.fileEditedAt.set(fileId, n);
  }

  private setDerived(data: DerivedData) {
    this.derived = data;
    this.index = buildIndex(data);
  }

  /** The ids that incoming data must not overwrite: the edited block, pending typing, queued or in-flight ops. */
  protectedIds(): Set<string> {
    const ids = new Set<string>(this.textTimers.keys());
    if (this.editingId) ids.add(this.editingId);
    for (const op of this.queue) ids.add(op.id);
    for (const op of this.inflight) ids.add(op.id);
    return ids;
  }

  isProtected(id: string): boolean {
    return this.protectedIds().has(id);
  }

  scheduleBlockChanges(delay = 120): void {
    if (this.blockTimer) clearTimeout(this.blockTimer);
    this.blockTimer = setTimeout(() => {
      this.blockTimer = null;
      void this.applyBlockChanges();
    }, delay);
  }

  async applyBlockChanges(): Promise<void> {
    if (this.fetchingBlocks) {
      this.scheduleBlockChanges(200);
      return;
    }
    this.fetchingBlocks = true;
    try {
      const changes = await this.api.getBlocksSince(this.blocksSeq);
      if (changes.blocks === null || changes.blocks === undefined) {
        this.fetchingBlocks = false;
        await this.reloadBlocks();
        return;
      }
      const guard = this.protectedIds();
      let any = false;
      for (const block of changes.blocks) {
        any = true;
        if (!guard.has(block.id)) this.blocks.set(block.id, block);
      }
      for (const id of changes.gone ?? []) {
        any = true;
        if (!guard.has(id)) this.blocks.delete(id);
      }
      if (typeof changes.seq === 'number') this.blocksSeq = changes.seq;
      if (any) this.changed(true);
    } catch {
      // The next event tries again.
    } finally {
      this.fetchingBlocks = false;
    }
  }

  async reloadBlocks(): Promise<void> {
    let snapshot: StateSnapshot;
    const asked = this.attachmentEdits + 1;
    try {
      snapshot = await this.api.getState();
    } catch {
      return;
    }
    this.mergeSnapshotBlocks(snapshot);
    this.replaceFilesAndAttachments(snapshot, asked);
    if (snapshot.derived) this.setDerived(snapshot.derived);
    this.changed(true);
  }

  /** Takes the blocks of a whole-state answer, sparing the protected ones. */
  private mergeSnapshotBlocks(snapshot: StateSnapshot) {
    const guard = this.protectedIds();
    const seen = new Set<string>();
    for (const block of snapshot.blocks ?? []) {
      seen.add(block.id);
      if (!guard.has(block.id)) this.blocks.set(block.id, block);
    }
    for (const id of [...this.blocks.keys()]) {
      if (!seen.has(id) && !guard.has(id)) this.blocks.delete(id);
    }
    this.blocksSeq = typeof snapshot.seq === 'number' ? snapshot.seq : 0;
  }

  scheduleRefresh(delay = 250): void {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.refreshDerived();
    }, delay);
  }

  async refreshDerived(): Promise<void> {
    try {
      this.setDerived(await this.api.getDerived());
      this.offline = false;
    } catch {
      this.offline = true;
    }
    this.historyTick++;
    this.changed();
  }

  // ---- Text ----

  setText(id: string, text: string, notify = false): void {
    const block = this.blocks.get(id);
    if (!block || block.text === text) return;
    this.blocks.set(id, { ...block, text, updated_at: Date.now(), author: 'user', author_label: null });
    const timer = this.textTimers.get(id);
    if (timer) clearTimeout(timer);
    this.textTimers.set(
      id,
      setTimeout(() => this.flushText(id), TYPING_DELAY),
    );
    if (notify) this.changed();
  }

  flushText(id: string): void {
    const timer = this.textTimers.get(id);
    if (timer === undefined) return;
    clearTimeout(timer);
    this.textTimers.delete(id);
    const block = this.blocks.get(id);
    if (block) this.send({ type: 'update', id, text: block.text });
  }

  flushAllText(): void {
    for (const id of [...this.textTimers.keys()]) this.flushText(id);
  }

  queueTyping(): void {
    for (const [id, timer] of [...this.textTimers]) {
      clearTimeout(timer);
      this.textTimers.delete(id);
      const block = this.blocks.get(id);
      if (block) this.queue.push({ type: 'update', id, text: block.text });
    }
  }

  // ---- Sending ----

  send(op: BlockOp): void {
    this.queue.push(op);
    void this.flush();
  }

  async flush(): Promise<void> {
    if (this.flushing) return;
    this.flushing = true;
    while (this.queue.length > 0) {
      this.inflight = this.queue.splice(0, this.queue.length);
      try {
        const reply = await this.api.postOps(this.inflight);
        const created = Array.isArray(reply?.created) ? reply.created : [];
        for (const c of created) {
          const block = this.blocks.get(c.id);
          if (block) this.blocks.set(c.id, { ...block, session_id: c.session_id, created_at: c.created_at });
        }
        if (this.offline || created.length > 0) this.offline = false;
        this.inflight = [];
      } catch {
        this.queue = [...this.inflight, ...this.queue];
        this.inflight = [];
        this.offline = true;
        this.changed();
        await sleep(SEND_RETRY);
      }
    }
    this.scheduleRefresh(600);
    this.flushing = false;
    this.inflight = [];
    this.changed();
  }

  get saving(): boolean {
    return this.flushing || this.queue.length > 0 || this.textTimers.size > 0;
  }

  async saveNow(): Promise<void> {
    this.queueTyping();
    void this.flush();
    for (let step = 0; step < 50 && (this.flushing || this.queue.length > 0); step++) await sleep(100);
  }

  async drain(): Promise<void> {
    this.flushAllText();
    const deadline = Date.now() + 15_000;
    while (this.flushing || this.queue.length > 0) {
      if (Date.now() >= deadline) throw new Error(DRAIN_FAILED);
      await sleep(50);
    }
  }

  saveOnExit(): void {
    this.queueTyping();
    if (this.queue.length === 0) return;
    const ops = this.queue.splice(0, this.queue.length);
    this.api.sendOpsOnExit(ops);
  }

  // ---- Structure ----

  insert(parentId: string | null, orderKey: string, text: string, entryId: string | null = null): string {
    this.flushAllText();
    const id = ulid();
    const now = Date.now();
    this.blocks.set(id, {
      id,
      text,
      parent_id: parentId,
      order_key: orderKey,
      session_id: null,
      entry_id: entryId,
      created_at: now,
      updated_at: now,
    });
    this.changed(true);
    this.send({ type: 'create', id, parent_id: parentId, order_key: orderKey, text, entry_id: entryId });
    return id;
  }

  private lastWritten: string | null = null;

  insertTree(parentId: string, items: OutlineItem[], entryId: string | null): string[] {
    const ids: string[] = [];
    for (const item of items) {
      const id = this.appendChild(parentId, item.text, entryId);
      this.lastWritten = id;
      ids.push(id);
      if (item.children.length > 0) this.insertTree(id, item.children, entryId);
    }
    return ids;
  }

  private siblingsOf(block: Block): Block[] {
    return this.children(block.parent_id);
  }

  createAfter(id: string, text: string): string | null {
    const block = this.blocks.get(id);
    if (!block) return null;
    const siblings = this.siblingsOf(block);
    const next = siblings[siblings.findIndex((b) => b.id === id) + 1];
    return this.insert(block.parent_id, keyBetween(block.order_key, next?.order_key ?? null), text, block.entry_id);
  }

  createBefore(id: string, text: string): string | null {
    const block = this.blocks.get(id);
    if (!block) return null;
    const siblings = this.siblingsOf(block);
    const prev = siblings[siblings.findIndex((b) => b.id === id) - 1];
    return this.insert(block.parent_id, keyBetween(prev?.order_key ?? null, block.order_key), text, block.entry_id);
  }

  createFirstChild(parentId: string, text: string): string | null {
    const parent = this.blocks.get(parentId);
    if (!parent) return null;
    if (this.isCollapsed(parentId)) this.setCollapsed(parentId, false);
    const first = this.children(parentId)[0];
    return this.insert(parentId, keyBetween(null, first?.order_key ?? null), text, parent.entry_id);
  }

  appendChild(parentId: string, text: string, entryId: string | null = ulid()): string {
    const kids = this.children(parentId);
    const last = kids[kids.length - 1];
    return this.insert(parentId, keyBetween(last?.order_key ?? null, null), text, entryId);
  }

  appendRoot(text: string): string {
    const notes = this.children(null);
    const last = notes[notes.length - 1];
    return this.insert(null, keyBetween(last?.order_key ?? null, null), text, null);
  }

  move(id: string, parentId: string | null, orderKey: string): void {
    const block = this.blocks.get(id);
    if (!block) return;
    this.flushAllText();
    this.blocks.set(id, { ...block, parent_id: parentId, order_key: orderKey });
    this.changed(true);
    this.send({ type: 'move', id, parent_id: parentId, order_key: orderKey });
  }

  indent(id: string): void {
    const block = this.blocks.get(id);
    if (!block) return;
    const siblings = this.siblingsOf(block);
    const prev = siblings[siblings.findIndex((b) => b.id === id) - 1];
    if (!prev) return;
    const kids = this.children(prev.id);
    const last = kids[kids.length - 1];
    if (this.isCollapsed(prev.id)) this.setCollapsed(prev.id, false);
    this.move(id, prev.id, keyBetween(last?.order_key ?? null, null));
  }

  outdent(id: string): void {
    const block = this.blocks.get(id);
    if (!block || block.parent_id === null) return;
    const parent = this.blocks.get(block.parent_id);
    if (!parent) return;
    const siblings = this.siblingsOf(parent);
    const next = siblings[siblings.findIndex((b) => b.id === parent.id) + 1];
    this.move(id, parent.parent_id, keyBetween(parent.order_key, next?.order_key ?? null));
  }

  shift(id: string, d: 1 | -1): void {
    const block = this.blocks.get(id);
    if (!block) return;
    const siblings = this.siblingsOf(block);
    const at = siblings.findIndex((b) => b.id === id);
    // The two siblings around the target place, leaving the block itself out.
    const [before, after] = d === -1 ? [siblings[at - 2], siblings[at - 1]] : [siblings[at + 1], siblings[at + 2]];
    if ((d === -1 && at <= 0) || (d === 1 && at >= siblings.length - 1)) return;
    this.move(id, block.parent_id, keyBetween(before?.order_key ?? null, after?.order_key ?? null));
  }

  /** The block and all blocks under it. */
  subtree(id: string): string[] {
    const out: string[] = [];
    const walk = (at: string) => {
      out.push(at);
      for (const child of this.children(at)) walk(child.id);
    };
    if (this.blocks.has(id)) walk(id);
    return out;
  }

  remove(id: string, toast = false): void {
    if (!this.blocks.has(id)) return;
    this.flushAllText();
    const gone = new Set(this.subtree(id));
    for (const b of gone) this.blocks.delete(b);
    if (this.selectedId && gone.has(this.selectedId)) this.selectedId = null;
    if (this.editingId && gone.has(this.editingId)) this.editingId = null;
    this.changed(true);
    this.send({ type: 'delete', id });
    if (toast) this.toast('Note moved to History', 'success', { label: 'Undo', run: () => this.undelete(id) });
  }

  // ---- Notes and visits ----

  newNote(text = '', files: File[] = []): string {
    const entry = ulid();
    let items: OutlineItem[] = text.includes('\n') ? parseOutlineText(text) : [{ text, children: [] }];
    if (items.length === 0) items = [{ text: '', children: [] }];
    const [first, ...rest] = items;
    const noteId = this.insert(null, this.keyAfterLastNote(), first.text, entry);
    this.lastWritten = noteId;
    this.insertTree(noteId, [...first.children, ...rest], entry);
    const last = this.lastWritten ?? noteId;
    this.go({ name: 'block', id: noteId }, true);
    this.visit = { noteId, entryId: entry };
    this.freshNote = noteId;
    this.edit(last, 'end');
    if (files.length > 0) void this.attachFiles(noteId, files);
    return noteId;
  }

  writeNote(text: string): string {
    return this.insert(null, this.keyAfterLastNote(), text, ulid());
  }

  addParagraph(noteId: string, text: string): string | null {
    const note = this.blocks.get(noteId);
    if (!note) return null;
    return this.appendChild(noteId, text, note.entry_id ?? ulid());
  }

  private keyAfterLastNote(): string {
    const notes = this.children(null);
    return keyBetween(notes[notes.length - 1]?.order_key ?? null, null);
  }

  entryForVisit(noteId: string): string {
    if (this.visit && this.visit.noteId === noteId) return this.visit.entryId;
    const kids = this.children(noteId);
    const last = kids[kids.length - 1];
    let entry: string;
    if (last?.entry_id && Date.now() - Math.max(last.created_at, last.updated_at) < ENTRY_WINDOW) {
      entry = last.entry_id;
    } else {
      entry = ulid();
    }
    this.visit = { noteId, entryId: entry };
    return entry;
  }

  private isBlank(block: Block): boolean {
    return block.text.trim() === '' && this.children(block.id).length === 0 && this.filesOf(block.id).length === 0;
  }

  continueNote(noteId: string, text = '', files: File[] = []): string | null {
    if (!this.blocks.has(noteId)) return null;
    if (this.isCollapsed(noteId)) this.setCollapsed(noteId, false);
    const entry = this.entryForVisit(noteId);
    const kids = this.children(noteId);
    const last = kids[kids.length - 1];
    let reuse: Block | null = null;
    if (last && this.isBlank(last)) {
      if (last.entry_id === entry) reuse = last;
      else this.remove(last.id);
    }
    let target: string;
    if (text.includes('\n')) {
      if (reuse) this.remove(reuse.id);
      this.lastWritten = null;
      this.insertTree(noteId, parseOutlineText(text), entry);
      target = this.lastWritten ?? this.appendChild(noteId, '', entry);
    } else if (reuse) {
      if (text !== '') this.setText(reuse.id, reuse.text + text, true);
      target = reuse.id;
    } else {
      target = this.appendChild(noteId, text, entry);
    }
    if (files.length > 0) void this.attachFiles(target, files);
    this.edit(target, 'end');
    return target;
  }

  leaveNote(noteId: string): void {
    const note = this.blocks.get(noteId);
    if (note) {
      if (this.freshNote === noteId && this.isBlank(note)) {
        this.remove(noteId);
      } else {
        const kids = this.children(noteId);
        const last = kids[kids.length - 1];
        if (
          last &&
          this.isBlank(last) &&
          this.visit?.noteId === noteId &&
          last.entry_id === this.visit.entryId
        ) {
          this.remove(last.id);
        }
      }
    }
    if (this.freshNote === noteId) this.freshNote = null;
    if (this.visit?.noteId === noteId) this.visit = null;
  }

  newBlockAtEnd(text = ''): string {
    let parent: string | null = null;
    if (this.route.name === 'block' && this.blocks.has(this.route.id)) {
      parent = this.route.id;
      if (this.isCollapsed(parent)) this.setCollapsed(parent, false);
    } else if (this.route.name !== 'stream') {
      this.go({ name: 'stream' }, true);
    }
    const kids = this.children(parent);
    const last = kids[kids.length - 1];
    let id: string;
    if (last && this.isBlank(last)) id = last.id;
    else id = parent === null ? this.appendRoot('') : this.appendChild(parent, '');
    if (text !== '') this.setText(id, text, true);
    this.edit(id, 'end');
    return id;
  }

  // ---- Files ----

  async attachFiles(blockId: string, files: (File | Blob)[]): Promise<void> {
    if (files.length === 0) return;
    const names = files.map((f) => ('name' in f && f.name ? f.name : 'pasted file'));
    this.uploads.set(blockId, [...(this.uploads.get(blockId) ?? []), ...names]);
    this.uploadError = null;
    this.changed();
    try {
      await this.drain();
    } catch (e) {
      this.uploadError = (e as Error).message;
      this.uploads.delete(blockId);
      this.toast((e as Error).message, 'error');
      return;
    }
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      const name = names[i];
      try {
        const record = await this.api.uploadFile(file);
        await this.api.attachFileToBlock(blockId, record.id);
        this.files.set(record.id, record);
        this.attachments.set(blockId, [...(this.attachments.get(blockId) ?? []), record.id]);
        this.noteAttachmentEdit([blockId], record.id);
      } catch (e) {
        const message = (e as Error).message;
        this.uploadError = `${name}: ${message}`;
        this.toast(`Couldn't attach ${name}: ${message}`, 'error');
      }
      const left = [...(this.uploads.get(blockId) ?? [])];
      const at = left.indexOf(name);
      if (at >= 0) left.splice(at, 1);
      this.uploads.set(blockId, left);
      this.changed();
    }
    this.uploads.delete(blockId);
    this.historyTick++;
    this.changed();
    this.scheduleRefresh(400);
  }

  async attachToNewBlock(files: (File | Blob)[]): Promise<void> {
    if (this.route.name !== 'stream') this.go({ name: 'stream' }, true);
    await this.attachFiles(this.newBlockAtEnd(), files);
  }

  async detachFile(blockId: string, fileId: string): Promise<void> {
    const list = (this.attachments.get(blockId) ?? []).filter((id) => id !== fileId);
    this.attachments.set(blockId, list);
    this.noteAttachmentEdit([blockId]);
    this.changed();
    try {
      await this.api.detachFileFromBlock(blockId, fileId);
    } catch (e) {
      this.toast((e as Error).message, 'error');
    }
    // An answer read before the server took the detach must not bring the file back either.
    this.noteAttachmentEdit([blockId]);
    this.historyTick++;
    this.scheduleRefresh(400);
    this.changed();
  }

  async saveFileVersion(fileId: string, content: Blob | string): Promise<FileRecord> {
    const record = await this.api.saveFileContent(fileId, content);
    this.files.set(record.id, record);
    const holders: string[] = [];
    for (const [blockId, list] of this.attachments) {
      if (!list.includes(fileId)) continue;
      this.attachments.set(blockId, list.map((id) => (id === fileId ? record.id : id)));
      holders.push(blockId);
    }
    this.noteAttachmentEdit(holders, record.id);
    this.historyTick++;
    this.scheduleRefresh(400);
    this.changed();
    return record;
  }

  // ---- Server-side changes ----

  async makeItMine(id: string): Promise<void> {
    const block = this.blocks.get(id);
    if (!block || !block.made_by) return;
    const label = block.made_by_label || block.made_by;
    this.blocks.set(id, { ...block, made_by: null, made_by_label: null, author: 'user', author_label: null });
    this.changed();
    try {
      await this.api.makeBlockMine(id);
      this.toast(`It's yours now; ${label} no longer counts it among its blocks`, 'success');
    } catch (e) {
      this.toast(`Couldn't make it yours: ${(e as Error).message}`, 'error');
    }
    await this.reloadBlocks();
  }

  async restoreVersion(id: string, hlc: unknown): Promise<void> {
    this.stopEditing(id);
    await this.drain();
    const reply = await this.api.restoreBlock(id, hlc);
    if (reply?.block) this.blocks.set(reply.block.id, reply.block);
    this.historyTick++;
    this.changed(true);
    this.scheduleRefresh(600);
  }

  async undelete(id: string): Promise<void> {
    await this.drain();
    const reply = await this.api.undeleteBlock(id);
    const back = Array.isArray(reply?.blocks) ? reply.blocks : [];
    for (const block of back) this.blocks.set(block.id, block);
    this.historyTick++;
    this.changed(true);
    if (back.length > 0) this.jump(id);
  }

  async decideSpan(spanId: string, action: string, targetId: string | null): Promise<void> {
    await this.api.decideSpan(spanId, { action, target_id: targetId });
    await this.refreshDerived();
  }

  // ---- Tree reads ----

  children(parentId: string | null): Block[] {
    if (!this.childrenCache) {
      const cache = new Map<string | null, Block[]>();
      for (const block of this.blocks.values()) {
        const list = cache.get(block.parent_id);
        if (list) list.push(block);
        else cache.set(block.parent_id, [block]);
      }
      for (const list of cache.values()) list.sort(compareSiblings);
      this.childrenCache = cache;
    }
    return this.childrenCache.get(parentId) ?? [];
  }

  path(id: string): string[] {
    const out: string[] = [];
    const seen = new Set<string>([id]);
    let parent = this.blocks.get(id)?.parent_id ?? null;
    while (parent !== null && !seen.has(parent)) {
      seen.add(parent);
      out.unshift(parent);
      parent = this.blocks.get(parent)?.parent_id ?? null;
    }
    return out;
  }

  noteOf(id: string): string {
    return this.path(id)[0] ?? id;
  }

  descendantCount(id: string): number {
    return this.subtree(id).length - 1;
  }

  lastDescendant(id: string): string {
    let at = id;
    for (;;) {
      const kids = this.children(at);
      if (kids.length === 0 || this.isCollapsed(at)) return at;
      at = kids[kids.length - 1].id;
    }
  }

  filesOf(id: string): FileRecord[] {
    const out: FileRecord[] = [];
    for (const fileId of this.attachments.get(id) ?? []) {
      const file = this.files.get(fileId);
      if (file) out.push(file);
    }
    return out;
  }

  isHome(block: Block | undefined): boolean {
    return !!block && block.parent_id === null && block.id.startsWith('bh_') && !!block.made_by;
  }

  inOwnHome(block: Block): boolean {
    const note = this.blocks.get(this.noteOf(block.id));
    return !!note && note.id !== block.id && this.isHome(note) && note.made_by === block.made_by;
  }

  pluginBlocksMode(plugin: string): PluginBlocksMode {
    const mode = this.pluginModes[plugin];
    return mode === 'fold' || mode === 'hide' ? mode : 'show';
  }

  setPluginBlocksMode(plugin: string, mode: PluginBlocksMode): void {
    this.pluginModes = { ...this.pluginModes, [plugin]: mode };
    writeKey('k3lto.pluginBlocks', JSON.stringify(this.pluginModes));
    for (const fold of [...this.openFolds]) if (fold.endsWith(`|${plugin}`)) this.openFolds.delete(fold);
    this.changed(true);
  }

  toggleFold(parentId: string, plugin: string): void {
    const key = `${parentId}|${plugin}`;
    if (this.openFolds.has(key)) this.openFolds.delete(key);
    else this.openFolds.add(key);
    this.changed();
  }

  shownChildren(id: string): { shown: Block[]; folded: FoldedGroup[] } {
    const parent = this.blocks.get(id);
    return this.shownChildrenOf(id, !parent || this.isHome(this.blocks.get(this.noteOf(id))));
  }

  /** The shown children of a parent when it is known whether the parent is missing or inside a plugin home. */
  private shownChildrenOf(id: string, everything: boolean): { shown: Block[]; folded: FoldedGroup[] } {
    const kids = this.children(id);
    const parent = this.blocks.get(id);
    if (!parent || everything) return { shown: kids, folded: [] };
    let shown: Block[] | null = null;
    const folded = new Map<string, FoldedGroup>();
    for (let i = 0; i < kids.length; i++) {
      const child = kids[i];
      const maker = child.made_by;
      const mode = !maker || maker === parent.made_by || isOwn(child) ? 'show' : this.pluginBlocksMode(maker);
      const show = mode === 'show' || (mode === 'fold' && this.openFolds.has(`${id}|${maker}`));
      if (show) {
        shown?.push(child);
        continue;
      }
      // Copy only once something is left out: most parents show every child.
      shown ??= kids.slice(0, i);
      if (mode === 'fold' && maker) {
        const group = folded.get(maker) ?? { plugin: maker, label: child.made_by_label || maker, count: 0 };
        group.count++;
        folded.set(maker, group);
      }
    }
    return { shown: shown ?? kids, folded: [...folded.values()] };
  }

  homePreview(id: string): Block[] {
    return this.children(id).slice(-10);
  }

  isHomeOpen(id: string): boolean {
    return this.openHomes.has(id);
  }

  setHomeOpen(id: string, open: boolean): void {
    if (open) this.openHomes.add(id);
    else this.openHomes.delete(id);
    writeKey('k3lto.openHomes', JSON.stringify([...this.openHomes]));
    this.changed();
  }

  isCollapsed(id: string): boolean {
    return this.collapsed.has(id);
  }

  setCollapsed(id: string, collapsed: boolean): void {
    if (this.collapsed.has(id) === collapsed) return;
    if (collapsed) this.collapsed.add(id);
    else this.collapsed.delete(id);
    writeKey('k3lto.collapsed', JSON.stringify([...this.collapsed]));
    this.changed();
  }

  visibleOrder(): string[] {
    const out: string[] = [];
    const zoomed = this.route.name === 'block' && this.blocks.has(this.route.id) ? this.route.id : null;
    const walk = (id: string, inHome: boolean) => {
      out.push(id);
      const block = this.blocks.get(id)!;
      const home = inHome || this.isHome(block);
      if (this.isHome(block) && id !== zoomed) {
        if (this.isHomeOpen(id)) for (const child of this.homePreview(id)) walk(child.id, true);
        return;
      }
      if (id !== zoomed && this.collapsed.has(id)) return;
      for (const child of this.shownChildrenOf(id, home).shown) walk(child.id, home);
    };
    if (zoomed) walk(zoomed, this.isHome(this.blocks.get(this.noteOf(zoomed))));
    else for (const note of this.children(null)) walk(note.id, false);
    return out;
  }

  neighbor(id: string, offset: number): string | null {
    const order = this.visibleOrder();
    const at = order.indexOf(id);
    if (at < 0) return null;
    return order[at + offset] ?? null;
  }

  isYourNote(block: Block): boolean {
    if (block.text.trim() === '' && this.children(block.id).length === 0 && this.filesOf(block.id).length === 0) {
      return false;
    }
    if (!this.isHome(block)) return true;
    return this.subtree(block.id).some((id) => id !== block.id && !this.blocks.get(id)?.made_by);
  }

  madeByPlugins(): PluginSummary[] {
    const groups = new Map<string, PluginSummary>();
    for (const block of this.blocks.values()) {
      if (!block.made_by || this.isHome(block)) continue;
      const plugin = block.made_by;
      let group = groups.get(plugin);
      if (!group) {
        const home = [...this.children(null)].find((n) => this.isHome(n) && n.made_by === plugin);
        group = {
          plugin,
          label: block.made_by_label || plugin,
          count: 0,
          inHome: 0,
          edited: 0,
          home: home?.id ?? null,
          newest: 0,
        };
        groups.set(plugin, group);
      }
      group.count++;
      if (this.inOwnHome(block)) group.inHome++;
      if (isOwn(block)) group.edited++;
      group.newest = Math.max(group.newest, block.created_at);
    }
    return [...groups.values()].sort((a, b) => b.count - a.count);
  }

  activity(noteId: string): Activity | null {
    const note = this.blocks.get(noteId);
    if (!note) return null;
    let at = Math.max(note.created_at, note.updated_at);
    let latest = note;
    for (const id of this.subtree(noteId)) {
      if (id === noteId) continue;
      const block = this.blocks.get(id)!;
      if (!isOwn(block)) continue;
      const when = Math.max(block.created_at, block.updated_at);
      if (when > at) {
        at = when;
        latest = block;
      }
    }
    const late = latest.updated_at - latest.created_at;
    if (latest.id === noteId && late <= 300_000) return { at, block: noteId, kind: 'new' };
    if (late > 300_000) return { at, block: latest.id, kind: 'edited' };
    let earliest = latest;
    for (const id of this.subtree(noteId)) {
      const block = this.blocks.get(id)!;
      if (id !== noteId && block.entry_id === latest.entry_id && block.created_at < earliest.created_at) {
        earliest = block;
      }
    }
    return { at, block: earliest.id, kind: 'added' };
  }

  entriesOf(noteId: string): EntryGroup[] {
    const note = this.blocks.get(noteId);
    if (!note) return [];
    const keyOf = (b: Block) => b.entry_id ?? b.session_id ?? `t${Math.floor(b.created_at / ENTRY_WINDOW)}`;
    const noteKey = keyOf(note);
    const groups: EntryGroup[] = [{ key: noteKey, created_at: note.created_at, ids: [] }];
    for (const child of this.children(noteId)) {
      let key = keyOf(child);
      if (!child.entry_id && !note.entry_id && child.session_id && child.session_id === note.session_id) {
        key = noteKey;
      }
      const last = groups[groups.length - 1];
      if (last.key === key) last.ids.push(child.id);
      else groups.push({ key, created_at: child.created_at, ids: [child.id] });
    }
    return groups;
  }

  isPending(id: string): boolean {
    return this.index.pending.has(id);
  }

  reveal(id: string): void {
    let changed = false;
    for (const ancestor of this.path(id)) {
      if (this.collapsed.delete(ancestor)) changed = true;
    }
    if (changed) {
      writeKey('k3lto.collapsed', JSON.stringify([...this.collapsed]));
      this.changed();
    }
  }

  // ---- Editing and selection ----

  edit(id: string, caret: 'end' | number = 'end', end?: number): void {
    this.editingId = id;
    this.selectedId = id;
    this.focusRequest = { id, caret, end };
    this.changed();
  }

  stopEditing(id: string): void {
    this.flushText(id);
    if (this.editingId === id) {
      this.editingId = null;
      this.changed();
    }
  }

  select(id: string | null): void {
    this.selectedId = id;
    this.changed();
  }

  /** On a note page, remembers the caret so that coming back from settings puts it back. */
  rememberEditor(id: string, start: number, end: number): void {
    if (this.route.name !== 'block') return;
    this.editorPosition = { note: this.route.id, id, start, end };
  }

  zoom(id: string): void {
    this.flushAllText();
    this.go({ name: 'block', id });
  }

  jump(id: string): void {
    if (!this.blocks.has(id)) return;
    const note = this.noteOf(id);
    const onPage = this.route.name === 'block' && (this.route.id === id || this.path(id).includes(this.route.id));
    if (!onPage && !(this.route.name === 'stream' && this.streamMode === 'outline')) {
      this.go({ name: 'block', id: note });
    }
    this.reveal(id);
    this.selectedId = id;
    this.flash(id);
    this.changed();
  }

  private flash(id: string): void {
    this.flashId = id;
    setTimeout(() => {
      if (this.flashId !== id) return;
      this.flashId = null;
      this.changed();
    }, FLASH_LIFETIME);
  }

  /** A known block is jumped to; anything else opens as an item page. */
  openThing(id: string): void {
    if (this.blocks.has(id)) this.jump(id);
    else this.go({ name: 'entity', id });
  }

  async openConversationBlock(id: string): Promise<void> {
    if (!this.blocks.has(id)) await this.reloadBlocks();
    if (!this.blocks.has(id)) {
      this.toast('This paragraph is no longer available.', 'error');
      return;
    }
    this.go({ name: 'block', id });
    this.selectedId = id;
    this.changed();
  }

  toggleSpan(spanId: string): void {
    this.openSpanId = this.openSpanId === spanId ? null : spanId;
    this.changed();
  }

  // ---- Preferences ----

  setStreamMode(mode: 'outline' | 'list'): void {
    this.streamMode = mode;
    writeKey('k3lto.streamMode', mode);
    this.changed();
  }

  toggleTimestamps(): void {
    this.showTimestamps = !this.showTimestamps;
    writeKey('k3lto.timestamps', this.showTimestamps ? 'always' : 'hover');
    this.changed();
  }

  setFactMargin(on: boolean): void {
    this.factMargin = on;
    writeKey('tovrin.factMargin', on ? 'on' : 'off');
    this.changed();
  }

  isPinned(id: string): boolean {
    return this.pins.includes(id);
  }

  togglePin(id: string): void {
    this.pins = this.isPinned(id) ? this.pins.filter((p) => p !== id) : [...this.pins, id];
    writeKey('k3lto.pins', JSON.stringify(this.pins));
    this.changed();
  }

  isViewPinned(viewId: string): boolean {
    return !this.unpinnedViews.includes(viewId);
  }

  toggleViewPin(viewId: string): void {
    this.unpinnedViews = this.isViewPinned(viewId)
      ? [...this.unpinnedViews, viewId]
      : this.unpinnedViews.filter((v) => v !== viewId);
    writeKey('tovrin.unpinnedViews', JSON.stringify(this.unpinnedViews));
    this.changed();
  }

  setTheme(theme: Theme): void {
    this.theme = theme;
    writeKey('k3lto.theme', theme);
    this.applyTheme();
    this.changed();
  }

  applyTheme(): void {
    if (typeof document === 'undefined') return;
    let dark = this.theme === 'dark';
    if (this.theme === 'system') {
      try {
        dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
      } catch {
        dark = false;
      }
    }
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }

  // ---- Panels ----

  toggleSidebar(): void {
    const layout = this.layout();
    if (layout === 'compact') return;
    if (layout === 'medium') {
      this.drawerOpen = !this.drawerOpen;
    } else {
      this.sidebarOpen = !this.sidebarOpen;
      writeKey('k3lto.sidebar', this.sidebarOpen ? 'open' : 'closed');
    }
    this.changed();
  }

  /** The details: a sheet in the compact and medium layouts, the side inspector in the wide one. */
  detailsShown(): boolean {
    return this.layout() === 'wide' ? this.inspectorOpen : this.sheetOpen;
  }

  private showDetails(open: boolean): void {
    if (this.layout() === 'wide') this.inspectorOpen = open;
    else this.sheetOpen = open;
  }

  toggleInspector(): void {
    this.showDetails(!this.detailsShown());
    this.changed();
  }

  setInspectorTab(tab: string): void {
    this.inspectorTab = tab;
    if (!this.detailsShown()) this.showDetails(true);
    this.changed();
  }

  openAbout(id: string, tab = 'about'): void {
    this.selectedId = id;
    if (this.route.name === 'view' || this.route.name === 'lens') {
      const hash = routeHash(this.route);
      this.viewInspections.delete(hash);
      this.viewInspections.set(hash, id);
      while (this.viewInspections.size > MAX_INSPECTIONS) {
        this.viewInspections.delete(this.viewInspections.keys().next().value as string);
      }
    }
    this.setInspectorTab(tab);
  }

  closeOverlays(): void {
    this.sheetOpen = false;
    this.drawerOpen = false;
    this.changed();
  }

  setPopover(name: string | null): void {
    this.popover = name;
    if (name !== 'needs') this.needsFocus = null;
    this.changed();
  }

  openNeeds(focus: string | null = null): void {
    this.popover = 'needs';
    this.needsFocus = focus;
    this.changed();
  }

  openPalette(mode = 'all'): void {
    this.paletteOpen = true;
    this.paletteMode = mode;
    this.changed();
  }

  closePalette(): void {
    this.paletteOpen = false;
    this.changed();
  }

  // ---- Files and viewers ----

  viewerPrefKey(file: { mime?: string | null }): string {
    const mime = typeof file.mime === 'string' ? file.mime : '';
    const family = mime.split('/')[0];
    return family === 'image' || family === 'audio' || family === 'video' ? family : mime;
  }

  activeViewerKeys(file: { mime?: string | null }, viewers: readonly { key: string; role?: string }[]): string[] {
    const prefs = this.viewerPrefs[this.viewerPrefKey(file)] ?? { on: [], off: [] };
    const out: string[] = [];
    const primary = viewers.find((v) => v.role === 'primary');
    if (primary && !prefs.off.includes(primary.key)) out.push(primary.key);
    for (const v of viewers) if (prefs.on.includes(v.key) && !out.includes(v.key)) out.push(v.key);
    return out;
  }

  toggleViewer(file: { mime?: string | null }, key: string, off: boolean): void {
    const prefKey = this.viewerPrefKey(file);
    const prefs = this.viewerPrefs[prefKey] ?? { on: [], off: [] };
    const on = prefs.on.filter((k) => k !== key);
    const offList = prefs.off.filter((k) => k !== key);
    if (off) offList.push(key);
    else on.push(key);
    this.viewerPrefs = { ...this.viewerPrefs, [prefKey]: { on, off: offList } };
    writeKey('k3lto.viewers', JSON.stringify(this.viewerPrefs));
    this.changed();
  }

  // ---- Toasts ----

  toast(text: string, kind: ToastKind = 'info', action?: Toast['action']): number {
    if (!action) {
      const same = this.toasts.find((t) => t.text === text && t.kind === kind);
      if (same) return same.id;
    }
    const toast: Toast = { id: this.nextToastId++, text, kind, action };
    this.toasts = [...this.toasts, toast];
    this.changed();
    if (kind !== 'error' && !action) setTimeout(() => this.dismissToast(toast.id), TOAST_LIFETIME);
    return toast.id;
  }

  dismissToast(id: number): void {
    const before = this.toasts.length;
    this.toasts = this.toasts.filter((t) => t.id !== id);
    if (this.toasts.length !== before) this.changed();
  }

  // ---- Pages ----

  openCompose(intent: string, conceptId: string | null = null): void {
    this.go({ name: 'compose', intent, conceptId });
  }

  openView(viewId: string): void {
    this.go({ name: 'view', id: viewId });
  }

  closePage(): void {
    this.page = null;
    this.changed();
  }

  async loadViews(): Promise<void> {
    try {
      const reply = await this.ui.getViews();
      const list = Array.isArray(reply) ? reply : (reply as { views?: unknown } | null)?.views;
      if (Array.isArray(list)) {
        this.views = list as SavedView[];
        this.changed();
      }
    } catch {
      // The list stays as it was; the next load tries again.
    }
  }

  async runCompose(intent: string, conceptId: string | null): Promise<void> {
    const spec = pageSpec(intent, conceptId) as ViewSpec;
    const page: OpenPage = { ...blankPage(intent), conceptId, spec };
    this.page = page;
    this.changed();
    try {
      const reply = (await this.ui.runView({ spec })) as { model?: unknown } | null;
      if (this.page !== page) return;
      this.page = { ...page, loading: false, data: reply?.model ?? null };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.changed();
  }

  async runView(viewId: string): Promise<void> {
    const saved = this.views.find((v) => v.id === viewId);
    const title = typeof saved?.intent === 'string' && saved.intent !== '' ? saved.intent : 'Pinned page';
    const page: OpenPage = { ...blankPage(title), viewId };
    this.page = page;
    this.changed();
    try {
      const reply = (await this.ui.runView({ viewId })) as { spec?: ViewSpec; model?: unknown } | null;
      if (this.page !== page) return;
      const spec = reply?.spec ?? null;
      const model = reply?.model ?? null;
      this.page = {
        ...page,
        loading: false,
        spec,
        model,
        title: typeof spec?.title === 'string' ? spec.title : page.title,
        data: spec?.type === 'core.page' ? model : null,
      };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.changed();
  }

  async runSpec(spec: ViewSpec, lens: string | null): Promise<void> {
    if (lens) this.lensSpecs.set(lens, spec);
    const open = this.page;
    const same = open !== null && open.spec?.type === spec.type && open.lens === lens;
    const page: OpenPage = same
      ? { ...open, spec, lens, error: null }
      : {
          ...blankPage(typeof spec.title === 'string' ? spec.title : (lens ?? spec.type)),
          spec,
          lens,
        };
    this.page = page;
    this.changed();
    try {
      const reply = (await this.ui.runView({ spec })) as { model?: unknown } | null;
      if (this.page !== page) return;
      this.page = { ...page, loading: false, model: reply?.model ?? null };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.changed();
  }

  async reloadView(): Promise<void> {
    const page = this.page;
    if (!page) return;
    if (page.viewId) return this.runView(page.viewId);
    if (page.spec && page.spec.type !== 'core.page') return this.runSpec(page.spec, page.lens);
    return this.runCompose(page.title, page.conceptId);
  }

  async recompose(): Promise<void> {
    const page = this.page;
    if (!page || page.viewId || (page.spec && page.spec.type !== 'core.page')) return;
    return this.runCompose(page.title, page.conceptId);
  }

  async pinPage(): Promise<void> {
    const page = this.page;
    if (!page || page.viewId || page.loading || !page.spec || page.spec.type !== 'core.page' || page.data === null) {
      return;
    }
    let reply: { viewId?: unknown } | null;
    try {
      reply = (await this.ui.viewOp({ spec: page.spec, op: 'pin', args: { page: page.data } })) as typeof reply;
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return;
    }
    const viewId = typeof reply?.viewId === 'string' ? reply.viewId : null;
    if (!viewId) return;
    if (this.page === page) this.page = { ...page, viewId };
    await this.loadViews();
    if (this.unpinnedViews.includes(viewId)) {
      this.unpinnedViews = this.unpinnedViews.filter((v) => v !== viewId);
      writeKey('tovrin.unpinnedViews', JSON.stringify(this.unpinnedViews));
    }
    this.changed();
    this.go({ name: 'view', id: viewId });
  }

  async deletePage(): Promise<void> {
    const viewId = this.page?.viewId;
    if (!viewId) return;
    try {
      await this.ui.viewOp({ viewId, op: 'unpin' });
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return;
    }
    await this.loadViews();
    this.go({ name: 'gather' });
  }

  async arrangePage(op: string, blockId: string, direction: string): Promise<void> {
    const viewId = this.page?.viewId;
    if (!viewId) return;
    let reply: { ok?: unknown; error?: unknown } | null;
    try {
      reply = (await this.ui.viewOp({ viewId, op, args: { blockId, direction } })) as typeof reply;
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return;
    }
    if (!reply?.ok) {
      this.toast(typeof reply?.error === 'string' && reply.error !== '' ? reply.error : "Couldn't change the page.", 'error');
      return;
    }
    await Promise.all([this.runView(viewId), this.loadViews()]);
  }

  async viewOp(op: string, args: Record<string, unknown> = {}): Promise<ViewOpReply | null> {
    const page = this.page;
    if (!page?.spec) return null;
    let reply: ViewOpReply;
    try {
      reply = ((await this.ui.viewOp({ spec: page.spec, viewId: page.viewId, op, args })) ?? {}) as ViewOpReply;
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return null;
    }
    if (reply.proposal) {
      this.proposal = reply.proposal as ViewProposal;
      this.changed();
    }
    if (!reply.ok && typeof reply.error === 'string' && reply.error !== '') this.toast(reply.error, 'error');
    void this.reloadView();
    this.refreshSoon();
    return reply;
  }

  async chooseProposal(option: { args?: Record<string, unknown> }): Promise<void> {
    const proposal = this.proposal;
    if (!proposal) return;
    this.proposal = null;
    this.changed();
    await this.viewOp(proposal.op, option.args ?? {});
  }

  dismissProposal(): void {
    this.proposal = null;
    this.changed();
  }

  /** Re-reads the blocks 150 ms from now, after a view operation changed them on the server. */
  refreshSoon(): void {
    setTimeout(() => void this.reloadBlocks(), VIEW_REFRESH_DELAY);
  }

  // ---- Plugins ----

  async loadPlugins(): Promise<void> {
    const seq = ++this.pluginsSeq;
    let reply: PluginList;
    try {
      reply = (await this.ui.getPlugins()) as PluginList;
    } catch {
      return;
    }
    if (seq !== this.pluginsSeq || !reply || typeof reply !== 'object') return;
    const requests = new Map<string, MentionRequest[]>();
    for (const plugin of Array.isArray(reply.plugins) ? reply.plugins : []) {
      const asks = (plugin as { ui?: { asks?: unknown } })?.ui?.asks;
      if (!Array.isArray(asks)) continue;
      const pluginId = (plugin as { id?: unknown }).id;
      for (const ask of asks) {
        const blockId = (ask as { mention?: { block?: unknown } })?.mention?.block;
        if (typeof blockId !== 'string' || blockId === '') continue;
        const list = requests.get(blockId) ?? [];
        if (list.some((r) => r.plugin === plugin)) continue;
        list.push({ plugin, ask, pluginId: typeof pluginId === 'string' ? pluginId : '' });
        requests.set(blockId, list);
      }
    }
    this.plugins = reply;
    this.pluginStates = reply.states && typeof reply.states === 'object' ? { ...reply.states } : {};
    this.mentionRequests = requests;
    this.changed();
  }

  isPluginEnabled(id: string): boolean {
    if (BUILT_IN_PLUGINS.includes(id) && !builtInsOn()) return false;
    const state = this.pluginStates[id];
    if (state === false) return false;
    if (state && typeof state === 'object' && (state as { enabled?: unknown }).enabled === false) return false;
    return true;
  }

  async setPluginEnabled(id: string, name: string, on: boolean): Promise<void> {
    const old = this.pluginStates[id];
    this.pluginStates = {
      ...this.pluginStates,
      [id]: old && typeof old === 'object' ? { ...(old as object), enabled: on } : { enabled: on },
    };
    this.changed();
    try {
      await this.ui.putPlugin(id, { enabled: on });
    } catch (e) {
      this.pluginStates = { ...this.pluginStates, [id]: old };
      this.toast(errorMessage(e), 'error');
      await this.loadPlugins();
      return;
    }
    this.toast(`${name} turned ${on ? 'on' : 'off'}`, 'success');
    this.bumpHistory();
    await this.loadPlugins();
    this.scheduleRefresh(300);
  }

  async rerunPlugin(id: string, name: string): Promise<void> {
    try {
      await this.ui.rerunPlugin(id);
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return;
    }
    this.toast(`${name} is reading your files again`, 'success');
    this.bumpHistory();
    await this.loadPlugins();
  }

  async reloadPlugins(): Promise<void> {
    let reply: { added?: unknown; failed?: unknown } | null;
    try {
      reply = (await this.ui.reloadPlugins()) as typeof reply;
    } catch (e) {
      this.toast(errorMessage(e), 'error');
      return;
    }
    const failed = Array.isArray(reply?.failed) ? reply.failed : [];
    const added = Array.isArray(reply?.added) ? reply.added : [];
    if (failed.length > 0) {
      this.toast(`${failed.length} plugin folder(s) failed to load`, 'error');
    } else if (added.length > 0) {
      const names = added.map((a) =>
        typeof a === 'string' ? a : String((a as { name?: unknown; id?: unknown })?.name ?? (a as { id?: unknown })?.id ?? ''),
      );
      this.toast(`Loaded ${names.join(', ')}`, 'success');
    } else {
      this.toast('No new background plugins found. UI halves load on their own.', 'info');
    }
    await this.loadPlugins();
  }

  async clearPluginStore(id: string, name: string): Promise<void> {
    try {
      const reply = (await this.ui.clearPluginStore(id)) as { cleared?: unknown } | null;
      const n = typeof reply?.cleared === 'number' ? reply.cleared : 0;
      this.toast(`Cleared ${n} saved item${n === 1 ? '' : 's'} from ${name}'s store`, 'success');
    } catch (e) {
      this.toast(`Couldn't clear ${name}'s store: ${errorMessage(e)}`, 'error');
    }
    await this.loadPlugins();
  }

  async checkStoreUpdates(force = false): Promise<void> {
    const now = Date.now();
    if (!force && this.storeCheckedAt !== 0 && now - this.storeCheckedAt < STORE_CHECK_INTERVAL) return;
    this.storeCheckedAt = now;
    try {
      this.noteStoreListing(await this.ui.getStoreListing());
    } catch {
      // The next check tries again.
    }
  }

  noteStoreListing(listing: { plugins?: unknown } | null | undefined): void {
    const plugins = Array.isArray(listing?.plugins) ? listing.plugins : [];
    this.storeUpdates = plugins.filter((p) => {
      const update = (p as { update?: unknown } | null)?.update;
      return update !== undefined && update !== null && update !== false;
    }).length;
    this.changed();
  }

  bumpHistory(): void {
    this.historyTick++;
    this.changed();
  }

  // ---- Inbox ----

  async loadInbox(): Promise<void> {
    const seq = ++this.inboxSeq;
    let reply: { notices?: unknown; muted?: unknown; assistant?: unknown } | null;
    try {
      reply = (await this.ui.getConversations()) as typeof reply;
    } catch {
      return;
    }
    if (seq !== this.inboxSeq || !Array.isArray(reply?.notices)) return;
    const notices = reply.notices as Notice[];
    const muted = Array.isArray(reply.muted) ? (reply.muted as string[]) : [];
    const key = (n: Notice) => `${n.plugin}:${n.id}`;
    if (this.inboxLoaded) {
      const before = new Set(this.conversations.notices.map(key));
      const fresh = notices.some((n) => !n.read && !muted.includes(n.plugin) && !before.has(key(n)));
      if (fresh && readKey('tovrin.inbox.alerts') === 'on' && this.pageAway()) {
        this.ui.notify({ kind: 'reply' }).catch(() => {});
      }
    }
    this.inboxLoaded = true;
    this.conversations = { notices, muted, assistant: reply.assistant ?? null };
    this.changed();
  }

  // ---- Routing ----

  /** Follows the location hash; returns the removal of its listener. */
  initRouting(win: Window = window): () => void {
    this.win = win;
    const onHash = () => {
      if (this.needsLink(win.location.hash)) return;
      const route = parseRoute(win.location.hash);
      const traversal = this.nav.enterHistory(win.history);
      if (routeHash(route) !== routeHash(this.route)) this.applyRoute(route, traversal);
    };
    win.addEventListener('hashchange', onHash);
    this.nav.enterHistory(win.history);
    const hash = win.location.hash;
    if (NEEDS_LINK.test(hash)) {
      this.applyRoute({ name: 'stream' }, null);
      this.needsLink(hash);
    } else {
      this.applyRoute(parseRoute(hash), null);
    }
    return () => {
      win.removeEventListener('hashchange', onHash);
      if (this.win === win) this.win = null;
    };
  }

  /** A "Needs you" link is not a page: the location goes back to the current page and the popover opens. */
  needsLink(hash: string): boolean {
    const m = NEEDS_LINK.exec(hash);
    if (!m) return false;
    this.writeHash(routeHash(this.route), true);
    let focus: string | null = null;
    if (m[1]) {
      try {
        focus = decodeURIComponent(m[1]);
      } catch {
        focus = null;
      }
    }
    this.openNeeds(focus || null);
    return true;
  }

  private writeHash(hash: string, replace: boolean): void {
    const win = this.win;
    if (!win) return;
    if (replace) {
      const url = `${win.location.pathname}${win.location.search}${hash}`;
      win.history.replaceState(win.history.state, '', url);
    } else {
      win.location.hash = hash;
    }
  }

  private locationMatches(hash: string): boolean {
    const current = this.win?.location.hash ?? '';
    return current === hash || (hash === '#/' && (current === '' || current === '#'));
  }

  /** Goes to a route. Without a window to follow, the route applies at once. */
  go(route: Route, force = false, kind: NavigationKind = null): void {
    if (kind === 'replace') {
      this.replace(route);
      return;
    }
    const hash = routeHash(route);
    if (!this.win) {
      this.applyRoute(route, null, kind);
      return;
    }
    const already = this.locationMatches(hash);
    if (!already) this.writeHash(hash, false);
    if (already || force || kind === 'tab') {
      const traversal = already ? null : this.nav.enterHistory(this.win.history);
      this.applyRoute(route, traversal, kind);
    }
  }

  replace(route: Route): void {
    this.writeHash(routeHash(route), true);
    this.applyRoute(route, null, 'replace');
  }

  /** Goes to a main page by name as a tab move; "settings" is the settings root. */
  setMainView(name: 'stream' | 'inbox' | 'history' | 'views' | 'gather' | 'settings' | 'plugins' | 'search'): void {
    const route: Route =
      name === 'settings'
        ? { name: 'settings', path: [] }
        : name === 'plugins'
          ? pluginsRoute('browse')
          : name === 'search'
            ? { name: 'search', q: this.nav.searchQuery }
            : { name };
    this.go(route, false, 'tab');
  }

  applyRoute(route: Route, traversal: Traversal = null, kind: NavigationKind = null): void {
    const from = this.route;
    const fromHash = routeHash(from);
    const toHash = routeHash(route);

    // 1. Remember the caret of a focused editor on a note page.
    if (from.name === 'block' && this.editingId && typeof document !== 'undefined') {
      const active = document.activeElement as HTMLTextAreaElement | null;
      if (active && typeof active.matches === 'function' && active.matches('textarea.editor')) {
        this.rememberEditor(this.editingId, active.selectionStart, active.selectionEnd);
      }
    }

    // 2. Save the scroll place and pick the transition.
    if (fromHash !== toHash) {
      const scroller = typeof document === 'undefined' ? null : document.querySelector('.main > .scroll');
      const top = (scroller as HTMLElement | null)?.scrollTop;
      this.nav.savePosition(fromHash, typeof top === 'number' ? top : 0);
      const returning =
        (from.name === 'block' && toHash === routeHash(this.nav.notesFrom)) ||
        (from.name === 'settings' &&
          (toHash === routeHash(this.nav.settingsFrom) ||
            (route.name === 'settings' &&
              route.path.length < from.path.length &&
              route.path.every((p, i) => from.path[i] === p)))) ||
        (from.name === 'compose' && route.name === 'gather') ||
        this.nav.returningFrom(from, route);
      this.nav.transition(from, route, {
        returning,
        traversal,
        tab: kind === 'tab' || kind === 'replace',
        replacing: kind === 'replace',
      });
    }

    // 3. Leaving a note ends the visit there.
    if (from.name === 'block' && (route.name !== 'block' || route.id !== from.id)) {
      this.flushAllText();
      this.leaveNote(from.id);
    }

    // 4. A different note keeps the details open only for a block of its own.
    if (route.name === 'block' && (from.name !== 'block' || from.id !== route.id)) {
      const selected = this.selectedId;
      const belongs = selected !== null && (selected === route.id || this.path(selected).includes(route.id));
      if (!belongs) this.inspectorOpen = false;
    }

    // 5. Back from settings to the note whose caret was remembered.
    const resume =
      from.name === 'settings' && route.name === 'block' && this.editorPosition?.note === route.id
        ? this.editorPosition
        : null;

    // 6. The route itself, and the block inspected on this view page.
    this.route = route;
    if (resume && this.blocks.has(resume.id)) this.edit(resume.id, resume.start, resume.end);
    if (route.name === 'view' || route.name === 'lens') {
      const inspected = this.viewInspections.get(toHash);
      if (inspected) this.selectedId = inspected;
    }

    // 7. Overlays close.
    this.paletteOpen = false;
    this.sheetOpen = false;
    this.drawerOpen = false;
    this.popover = null;
    this.needsFocus = null;

    // 8. The page content.
    this.applyPageContent(route);

    // 9. The plugins page reloads its list.
    if (route.name === 'plugins') void this.loadPlugins();
    this.changed();
  }

  private applyPageContent(route: Route): void {
    const page = this.page;
    if (route.name === 'compose') {
      if (!page || page.viewId || page.title !== route.intent) void this.runCompose(route.intent, route.conceptId);
    } else if (route.name === 'view') {
      if (page?.viewId !== route.id) void this.runView(route.id);
    } else if (route.name === 'lens') {
      if (!page || page.viewId || page.lens !== route.type) void this.runLens(route.type);
    } else {
      this.page = null;
    }
  }

  private async runLens(type: string): Promise<void> {
    let spec = this.lensSpecs.get(type) ?? this.specFor(type);
    if (!spec && this.plugins === null) {
      await this.loadPlugins();
      if (this.route.name !== 'lens' || this.route.type !== type) return;
      spec = this.lensSpecs.get(type) ?? this.specFor(type);
    }
    await this.runSpec(spec ?? { type, title: type }, type);
  }
}

export const appStore = new AppStore();
