// What the store needs of the notes server and the notification service. The page uses the real client; tests pass
// their own.
import { sendOpsOnExit } from '../../api/client';
import { takeFirstState } from '../../api/firstState';
import * as endpoints from '../../api/endpoints';
import { getStoreListing, type StoreListing } from '../../api/endpoints';
import { localEditJournal, type EditJournal } from './editJournal';
import type { Block, BlockOp, DerivedData, FileRecord, StateSnapshot } from '../../api/types';

/**
 * The answer to a batch of ops: the blocks it created, the change number each block it touched has now (`seqs`),
 * and the blocks where a newer change was kept rather than undone (`kept`).
 */
export interface OpsReply {
  created?: { id: string; session_id: string | null; created_at: number }[];
  seqs?: Record<string, number>;
  kept?: string[];
}

/** The data side: blocks, edits, files and derived data. */
export interface StoreApi {
  getState(): Promise<StateSnapshot>;
  getBlocksSince(seq: number): Promise<{ seq: number; blocks: Block[] | null; gone?: string[] }>;
  /** Sends ops made in `space` (when the page knows it): the server refuses them while another space is open. */
  postOps(ops: BlockOp[], space?: string): Promise<OpsReply>;
  getDerived(): Promise<DerivedData>;
  uploadFile(file: File | Blob): Promise<FileRecord>;
  attachFileToBlock(blockId: string, assetId: string): Promise<unknown>;
  detachFileFromBlock(blockId: string, assetId: string): Promise<unknown>;
  saveFileContent(fileId: string, content: Blob | string): Promise<FileRecord>;
  makeBlockMine(blockId: string): Promise<unknown>;
  restoreBlock(blockId: string, hlc: unknown): Promise<{ block?: Block }>;
  undeleteBlock(blockId: string): Promise<{ blocks?: Block[] }>;
  decideSpan(spanId: string, body: Record<string, unknown>): Promise<unknown>;
  sendOpsOnExit(ops: BlockOp[], space?: string): void;
  /** Where edits the server has not confirmed are kept across page loads; without one they live with the page. */
  journal?: EditJournal;
}

export const serverApi: StoreApi = {
  // The first load takes the answer the page asked for before its script had loaded.
  getState: () => takeFirstState()?.catch(() => endpoints.getState()) ?? endpoints.getState(),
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
  journal: localEditJournal,
};

/** The interface side: views, plugins, the inbox and device notifications. */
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
    const { notificationService } = await import('../../notifications/notificationService');
    await notificationService().show(notice);
  },
};

/** The details side: facts, things, types, history and the plugins' paragraph buttons. */
export interface DetailsApi {
  getBlockFacts(id: string): Promise<unknown>;
  postFact(body: { entity: string; attribute: string; value: unknown }): Promise<unknown>;
  getTypes(): Promise<unknown>;
  getEntity(id: string): Promise<unknown>;
  listEntities(kind: string): Promise<unknown>;
  mergeEntity(id: string, into: string): Promise<unknown>;
  askComputationAgain(id: string, key: string | null): Promise<unknown>;
  getBlockHistory(id: string): Promise<unknown>;
  getChanges(): Promise<unknown>;
  runPluginAction(pluginId: string, action: string, body: { block: string; request?: string }): Promise<unknown>;
}

export const serverDetailsApi: DetailsApi = {
  getBlockFacts: endpoints.getBlockFacts,
  postFact: endpoints.postFact,
  getTypes: endpoints.getTypes,
  getEntity: endpoints.getEntity,
  listEntities: endpoints.listEntities,
  mergeEntity: (id, into) => endpoints.mergeEntity(id, { into }),
  askComputationAgain: (id, key) => endpoints.askComputationAgain(id, key === null ? {} : { key }),
  getBlockHistory: endpoints.getBlockHistory,
  getChanges: endpoints.getChanges,
  runPluginAction: (pluginId, action, body) => endpoints.runPluginAction(pluginId, action, body),
};

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
