// What a file viewer is to the file card: it scores a file (0: not for it) and mounts into an element with the
// card's context, which it is given again on every change.
import type { FileRecord } from '../api/types';
import type { FileRep } from './fileLogic';

export interface ViewerContext {
  file: FileRecord;
  /** The raw file's address; it carries the access token in its query. */
  url: string;
  reps: FileRep[];
  /** The first representation of a kind. */
  rep: (kind: string) => FileRep | undefined;
  size: 'full' | 'compact';
  /** Saves a new version; only given to editable viewers. Text becomes a blob of the file's type. */
  save?: (content: Blob | string) => Promise<unknown>;
  reextract: () => Promise<void>;
}

export interface ViewerHandle {
  update: (context: ViewerContext) => void;
  unmount: () => void;
}

export interface Viewer {
  id: string;
  title: string;
  role: 'primary' | 'lens';
  editable?: boolean;
  match: (file: FileRecord, reps: FileRep[]) => number;
  mount: (element: HTMLElement, context: ViewerContext) => ViewerHandle;
}
