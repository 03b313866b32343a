// Structural edits: creating, moving and removing blocks. Each applies to the local copy at once and queues one
// BlockOp, after the pending typing so that the server always has the text before the structure.
import { ulid } from 'ulid';
import type { AppStore } from './surface';
import { keyBetween } from '../model/order';
import type { Block } from '../../api/types';

export const STRUCTURE_MEMBERS = [
  'insert', 'createAfter', 'createBefore', 'createFirstChild', 'appendChild', 'appendRoot', 'move', 'indent',
  'outdent', 'shift', 'remove',
] as const satisfies readonly (keyof StructureSlice)[];

export class StructureSlice {
  constructor(private readonly app: AppStore) {}

  insert(parentId: string | null, orderKey: string, text: string, entryId: string | null = null): string {
    const app = this.app;
    app.flushAllText();
    const id = ulid();
    const now = Date.now();
    app.blocks.set(id, {
      id,
      text,
      parent_id: parentId,
      order_key: orderKey,
      session_id: null,
      entry_id: entryId,
      created_at: now,
      updated_at: now,
    });
    app.changed(true);
    app.send({ type: 'create', id, parent_id: parentId, order_key: orderKey, text, entry_id: entryId });
    return id;
  }

  private siblingsOf(block: Block): Block[] {
    return this.app.children(block.parent_id);
  }

  /** Where the block is among its siblings: by its order, not by a walk of a list that can be a note long. */
  private indexOf(block: Block): number {
    return this.app.slices.tree.siblingIndex(block);
  }

  createAfter(id: string, text: string): string | null {
    const block = this.app.blocks.get(id);
    if (!block) return null;
    const siblings = this.siblingsOf(block);
    const next = siblings[this.indexOf(block) + 1];
    return this.insert(block.parent_id, keyBetween(block.order_key, next?.order_key ?? null), text, block.entry_id);
  }

  createBefore(id: string, text: string): string | null {
    const block = this.app.blocks.get(id);
    if (!block) return null;
    const siblings = this.siblingsOf(block);
    const prev = siblings[this.indexOf(block) - 1];
    return this.insert(block.parent_id, keyBetween(prev?.order_key ?? null, block.order_key), text, block.entry_id);
  }

  createFirstChild(parentId: string, text: string): string | null {
    const app = this.app;
    const parent = app.blocks.get(parentId);
    if (!parent) return null;
    if (app.isCollapsed(parentId)) app.setCollapsed(parentId, false);
    const first = app.children(parentId)[0];
    return this.insert(parentId, keyBetween(null, first?.order_key ?? null), text, parent.entry_id);
  }

  appendChild(parentId: string, text: string, entryId: string | null = ulid()): string {
    const kids = this.app.children(parentId);
    const last = kids[kids.length - 1];
    return this.insert(parentId, keyBetween(last?.order_key ?? null, null), text, entryId);
  }

  appendRoot(text: string): string {
    const notes = this.app.children(null);
    const last = notes[notes.length - 1];
    return this.insert(null, keyBetween(last?.order_key ?? null, null), text, null);
  }

  move(id: string, parentId: string | null, orderKey: string): void {
    const app = this.app;
    const block = app.blocks.get(id);
    if (!block) return;
    app.flushAllText();
    app.blocks.set(id, { ...block, parent_id: parentId, order_key: orderKey });
    app.changed(true);
    app.send({ type: 'move', id, parent_id: parentId, order_key: orderKey });
  }

  indent(id: string): void {
    const app = this.app;
    const block = app.blocks.get(id);
    if (!block) return;
    const siblings = this.siblingsOf(block);
    const prev = siblings[this.indexOf(block) - 1];
    if (!prev) return;
    const kids = app.children(prev.id);
    const last = kids[kids.length - 1];
    if (app.isCollapsed(prev.id)) app.setCollapsed(prev.id, false);
    this.move(id, prev.id, keyBetween(last?.order_key ?? null, null));
  }

  outdent(id: string): void {
    const blocks = this.app.blocks;
    const block = blocks.get(id);
    if (!block || block.parent_id === null) return;
    const parent = blocks.get(block.parent_id);
    if (!parent) return;
    const siblings = this.siblingsOf(parent);
    const next = siblings[this.indexOf(parent) + 1];
    this.move(id, parent.parent_id, keyBetween(parent.order_key, next?.order_key ?? null));
  }

  shift(id: string, d: 1 | -1): void {
    const block = this.app.blocks.get(id);
    if (!block) return;
    const siblings = this.siblingsOf(block);
    const at = this.indexOf(block);
    // The two siblings around the target place, leaving the block itself out.
    const [before, after] = d === -1 ? [siblings[at - 2], siblings[at - 1]] : [siblings[at + 1], siblings[at + 2]];
    if ((d === -1 && at <= 0) || (d === 1 && at >= siblings.length - 1)) return;
    this.move(id, block.parent_id, keyBetween(before?.order_key ?? null, after?.order_key ?? null));
  }

  remove(id: string, toast = false): void {
    const app = this.app;
    if (!app.blocks.has(id)) return;
    app.flushAllText();
    const seq = app.blocks.get(id)!.seq;
    const gone = new Set(app.subtree(id));
    for (const b of gone) app.blocks.delete(b);
    if (app.selectedId && gone.has(app.selectedId)) app.selectedId = null;
    if (app.editingId && gone.has(app.editingId)) app.editingId = null;
    app.changed(true);
    // Made over the change of the block the page last had, so that it never undoes a later undelete.
    app.send(typeof seq === 'number' ? { type: 'delete', id, base: seq } : { type: 'delete', id });
    if (toast) app.toast('Note moved to History', 'success', { label: 'Undo', run: () => app.undelete(id) });
  }
}
