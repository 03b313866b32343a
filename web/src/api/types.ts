import type { FileRecord } from './client';

export type { FileRecord };

export interface Block {
  id: string;
  text: string;
  parent_id: string | null;
  order_key: string;
  session_id: string | null;
  entry_id: string | null;
  created_at: number;
  updated_at: number;
  author?: string | null;
  author_label?: string | null;
  made_by?: string | null;
  made_by_label?: string | null;
  [key: string]: unknown;
}

/** `base`: the block's change number (its `seq`) the op was made over; the server does not undo a newer change. */
export type BlockOp =
  | { type: 'create'; id: string; parent_id: string | null; order_key: string; text: string; entry_id: string | null }
  | { type: 'update'; id: string; text: string; base?: number }
  | { type: 'move'; id: string; parent_id: string | null; order_key: string }
  | { type: 'delete'; id: string; base?: number };

export interface DerivedStatus {
  claude: unknown;
  decider: unknown;
  embedder: unknown;
  lastError: unknown;
  working: boolean;
  [key: string]: unknown;
}

export interface DerivedData {
  ai: { block_id: string; [key: string]: unknown }[];
  spans: { id?: string; block_id: string; start: number; target_id?: string | null; [key: string]: unknown }[];
  edges: { src_block: string; dst_block: string; [key: string]: unknown }[];
  concepts: { id: string; [key: string]: unknown }[];
  members: { concept_id: string; block_id: string; [key: string]: unknown }[];
  pending: (string | { block_id: string })[];
  facts: { entity: string; [key: string]: unknown }[];
  attributes: { ident: string; [key: string]: unknown }[];
  extracting: number;
  status: DerivedStatus;
  [key: string]: unknown;
}

export interface StateSnapshot {
  /** The space whose notes these are. */
  space?: string;
  seq?: number;
  blocks?: Block[];
  files?: FileRecord[];
  attachments?: { block_id: string; asset_id: string }[];
  derived?: DerivedData;
}

export interface BlockChanges {
  seq: number;
  blocks: Block[] | null;
  gone?: string[];
}

export interface OutlineItem {
  text: string;
  children: OutlineItem[];
}
