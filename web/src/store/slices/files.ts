// Files and attachments: the file records the store knows, which blocks they are attached to, uploads under way,
// and the person's choice of viewers per kind of file.
import type { AppStore } from './surface';
import { errorMessage, type StoreApi } from '../model/api';
import { readJsonObject, writeKey } from '../../lib/storage';
import type { FileRecord, StateSnapshot } from '../../api/types';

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

export const FILES_MEMBERS = [
  'files', 'attachments', 'uploads', 'uploadError', 'viewerPrefs', 'attachFiles', 'attachToNewBlock', 'detachFile',
  'saveFileVersion', 'filesOf', 'viewerPrefKey', 'activeViewerKeys', 'toggleViewer',
] as const satisfies readonly (keyof FilesSlice)[];

export class FilesSlice {
  files = new Map<string, FileRecord>();
  attachments = new Map<string, string[]>();
  uploads = new Map<string, string[]>();
  uploadError: string | null = null;
  viewerPrefs: ViewerPrefs = readViewerPrefs();

  /**
   * Local changes to files and attachments are numbered; a whole-state answer asked for before one of them
   * must not undo it (the server may have read its state first). Per block and per file: the number of the
   * last local change.
   */
  private attachmentEdits = 0;
  private attachmentsEditedAt = new Map<string, number>();
  private fileEditedAt = new Map<string, number>();

  constructor(
    private readonly app: AppStore,
    private readonly api: StoreApi,
  ) {}

  /** The number the next local change will get; a whole-state request remembers it when it is sent. */
  nextEdit(): number {
    return this.attachmentEdits + 1;
  }

  /** Takes the files and attachments of a whole-state answer asked for when local change `asked` was next. */
  takeSnapshot(snapshot: StateSnapshot, asked: number): void {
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

  filesOf(id: string): FileRecord[] {
    const out: FileRecord[] = [];
    for (const fileId of this.attachments.get(id) ?? []) {
      const file = this.files.get(fileId);
      if (file) out.push(file);
    }
    return out;
  }

  async attachFiles(blockId: string, files: (File | Blob)[]): Promise<void> {
    if (files.length === 0) return;
    const app = this.app;
    const names = files.map((f) => ('name' in f && f.name ? f.name : 'pasted file'));
    this.uploads.set(blockId, [...(this.uploads.get(blockId) ?? []), ...names]);
    this.uploadError = null;
    app.changed();
    try {
      await app.drain();
    } catch (e) {
      this.uploadError = errorMessage(e);
      this.uploads.delete(blockId);
      app.toast(errorMessage(e), 'error');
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
        const message = errorMessage(e);
        this.uploadError = `${name}: ${message}`;
        app.toast(`Couldn't attach ${name}: ${message}`, 'error');
      }
      const left = [...(this.uploads.get(blockId) ?? [])];
      const at = left.indexOf(name);
      if (at >= 0) left.splice(at, 1);
      this.uploads.set(blockId, left);
      app.changed();
    }
    this.uploads.delete(blockId);
    app.historyTick++;
    app.changed();
    app.scheduleRefresh(400);
  }

  async attachToNewBlock(files: (File | Blob)[]): Promise<void> {
    if (this.app.route.name !== 'stream') this.app.go({ name: 'stream' }, true);
    await this.app.attachFiles(this.app.newBlockAtEnd(), files);
  }

  async detachFile(blockId: string, fileId: string): Promise<void> {
    const list = (this.attachments.get(blockId) ?? []).filter((id) => id !== fileId);
    this.attachments.set(blockId, list);
    this.noteAttachmentEdit([blockId]);
    this.app.changed();
    try {
      await this.api.detachFileFromBlock(blockId, fileId);
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
    }
    // An answer read before the server took the detach must not bring the file back either.
    this.noteAttachmentEdit([blockId]);
    this.app.historyTick++;
    this.app.scheduleRefresh(400);
    this.app.changed();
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
    this.app.historyTick++;
    this.app.scheduleRefresh(400);
    this.app.changed();
    return record;
  }

  // ---- Viewers ----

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
    this.app.changed();
  }
}
