// Notes and visits: starting, writing into and continuing notes. An entry groups the paragraphs written in one
// visit to a note; leaving a note tidies the blank paragraph or the untouched fresh note a visit left behind.
import { ulid } from 'ulid';
import type { AppStore } from './surface';
import { keyBetween } from '../model/order';
import { parseOutlineText } from '../model/outline';
import type { Block, OutlineItem } from '../../api/types';

const ENTRY_WINDOW = 1_800_000;

export const NOTES_MEMBERS = [
  'visit', 'freshNote', 'insertTree', 'newNote', 'writeNote', 'addParagraph', 'entryForVisit', 'continueNote',
  'leaveNote', 'newBlockAtEnd',
] as const satisfies readonly (keyof NotesSlice)[];

export class NotesSlice {
  visit: { noteId: string; entryId: string } | null = null;
  freshNote: string | null = null;
  /** The block `insertTree` wrote last, where editing goes after a pasted outline. */
  private lastWritten: string | null = null;

  constructor(private readonly app: AppStore) {}

  insertTree(parentId: string, items: OutlineItem[], entryId: string | null): string[] {
    const ids: string[] = [];
    for (const item of items) {
      const id = this.app.appendChild(parentId, item.text, entryId);
      this.lastWritten = id;
      ids.push(id);
      if (item.children.length > 0) this.insertTree(id, item.children, entryId);
    }
    return ids;
  }

  newNote(text = '', files: File[] = []): string {
    const app = this.app;
    const entry = ulid();
    let items: OutlineItem[] = text.includes('\n') ? parseOutlineText(text) : [{ text, children: [] }];
    if (items.length === 0) items = [{ text: '', children: [] }];
    const [first, ...rest] = items;
    const noteId = app.insert(null, this.keyAfterLastNote(), first.text, entry);
    this.lastWritten = noteId;
    this.insertTree(noteId, [...first.children, ...rest], entry);
    const last = this.lastWritten ?? noteId;
    app.go({ name: 'block', id: noteId }, true);
    this.visit = { noteId, entryId: entry };
    this.freshNote = noteId;
    app.edit(last, 'end');
    if (files.length > 0) void app.attachFiles(noteId, files);
    return noteId;
  }

  writeNote(text: string): string {
    return this.app.insert(null, this.keyAfterLastNote(), text, ulid());
  }

  addParagraph(noteId: string, text: string): string | null {
    const note = this.app.blocks.get(noteId);
    if (!note) return null;
    return this.app.appendChild(noteId, text, note.entry_id ?? ulid());
  }

  private keyAfterLastNote(): string {
    const notes = this.app.children(null);
    return keyBetween(notes[notes.length - 1]?.order_key ?? null, null);
  }

  entryForVisit(noteId: string): string {
    if (this.visit && this.visit.noteId === noteId) return this.visit.entryId;
    const kids = this.app.children(noteId);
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
    const app = this.app;
    return block.text.trim() === '' && app.children(block.id).length === 0 && app.filesOf(block.id).length === 0;
  }

  continueNote(noteId: string, text = '', files: File[] = []): string | null {
    const app = this.app;
    if (!app.blocks.has(noteId)) return null;
    if (app.isCollapsed(noteId)) app.setCollapsed(noteId, false);
    const entry = this.entryForVisit(noteId);
    const kids = app.children(noteId);
    const last = kids[kids.length - 1];
    let reuse: Block | null = null;
    if (last && this.isBlank(last)) {
      if (last.entry_id === entry) reuse = last;
      else app.remove(last.id);
    }
    let target: string;
    if (text.includes('\n')) {
      if (reuse) app.remove(reuse.id);
      this.lastWritten = null;
      this.insertTree(noteId, parseOutlineText(text), entry);
      target = this.lastWritten ?? app.appendChild(noteId, '', entry);
    } else if (reuse) {
      if (text !== '') app.setText(reuse.id, reuse.text + text, true);
      target = reuse.id;
    } else {
      target = app.appendChild(noteId, text, entry);
    }
    if (files.length > 0) void app.attachFiles(target, files);
    app.edit(target, 'end');
    return target;
  }

  leaveNote(noteId: string): void {
    const app = this.app;
    const note = app.blocks.get(noteId);
    if (note) {
      if (this.freshNote === noteId && this.isBlank(note)) {
        app.remove(noteId);
      } else {
        const kids = app.children(noteId);
        const last = kids[kids.length - 1];
        if (
          last &&
          this.isBlank(last) &&
          this.visit?.noteId === noteId &&
          last.entry_id === this.visit.entryId
        ) {
          app.remove(last.id);
        }
      }
    }
    if (this.freshNote === noteId) this.freshNote = null;
    if (this.visit?.noteId === noteId) this.visit = null;
  }

  newBlockAtEnd(text = ''): string {
    const app = this.app;
    let parent: string | null = null;
    const route = app.route;
    if (route.name === 'block' && app.blocks.has(route.id)) {
      parent = route.id;
      if (app.isCollapsed(parent)) app.setCollapsed(parent, false);
    } else if (route.name !== 'stream') {
      app.go({ name: 'stream' }, true);
    }
    const kids = app.children(parent);
    const last = kids[kids.length - 1];
    let id: string;
    if (last && this.isBlank(last)) id = last.id;
    else id = parent === null ? app.appendRoot('') : app.appendChild(parent, '');
    if (text !== '') app.setText(id, text, true);
    app.edit(id, 'end');
    return id;
  }
}
