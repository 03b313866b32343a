import { generateKeyBetween } from 'fractional-indexing';
import type { Block } from '../../api/types';

/** The order key between two neighbours (null: the open end); should that fail, the key after the first one. */
export function keyBetween(before: string | null, after: string | null): string {
  try {
    return generateKeyBetween(before, after);
  } catch {
    return generateKeyBetween(before, null);
  }
}

/** Sibling order: order key as plain text, then id. */
export function compareSiblings(a: Block, b: Block): number {
  if (a.order_key !== b.order_key) return a.order_key < b.order_key ? -1 : 1;
  if (a.id !== b.id) return a.id < b.id ? -1 : 1;
  return 0;
}
