// The store's map of blocks. Every write reports the block as it was and as it is, so that the tree can keep its
// children lists right without sorting every block again after each edit.
import type { Block } from '../../api/types';

export type BlockChange = (before: Block | undefined, after: Block | undefined) => void;

export class BlockMap extends Map<string, Block> {
  /** Told of every write; set by the tree once the store is built. */
  onChange: BlockChange | null = null;
  /** How many writes the map took: what is built from the blocks alone is built again only when it moved. */
  writes = 0;

  set(id: string, block: Block): this {
    this.writes++;
    const notify = this.onChange;
    const before = notify ? super.get(id) : undefined;
    super.set(id, block);
    notify?.(before, block);
    return this;
  }

  delete(id: string): boolean {
    this.writes++;
    const notify = this.onChange;
    if (!notify) return super.delete(id);
    const before = super.get(id);
    if (!super.delete(id)) return false;
    notify(before, undefined);
    return true;
  }

  clear(): void {
    this.writes++;
    const notify = this.onChange;
    const before = notify ? [...super.values()] : [];
    super.clear();
    for (const block of before) notify?.(block, undefined);
  }
}
