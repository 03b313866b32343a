// The texts a line shows: placeholder, stamp, the made-by badge and its explanatory note.
import { FULL_TIME } from '../lib/dateFormats';
import { formatTime, timeOrDate } from '../lib/format';
import type { Block } from '../api/types';

export function placeholderText(o: { hasFiles: boolean; isZoomRoot: boolean; onNotePage: boolean }): string {
  if (o.hasFiles) return 'Add a note about this file';
  if (o.isZoomRoot) return 'Start writing';
  if (o.onNotePage) return 'Keep writing';
  return 'Type a note';
}

export const EDIT_GAP = 300_000;

export function isEdited(block: Pick<Block, 'created_at' | 'updated_at'>): boolean {
  return block.updated_at - block.created_at > EDIT_GAP;
}

/** The full local date and time. */
export function fullTime(t: number, locale?: string): string {
  return formatTime(t, FULL_TIME, locale);
}

// Formatting a date builds a formatter, which costs about a millisecond: every line draws a stamp, so the texts are
// kept per minute of the block's times (the finest they show) and, for the stamp, per day of `now`, which decides
// between a time and a date.
const stamps = new Map<string, string>();
const minute = (t: number) => Math.floor(t / 60_000);
const remember = (key: string, make: () => string): string => {
  let text = stamps.get(key);
  if (text === undefined) {
    if (stamps.size >= 5000) stamps.clear();
    text = make();
    stamps.set(key, text);
  }
  return text;
};

export function stampText(block: Pick<Block, 'created_at' | 'updated_at'>, now = Date.now(), locale?: string): string {
  const edited = isEdited(block);
  return remember(`s\t${minute(block.created_at)}\t${edited}\t${new Date(now).toDateString()}\t${locale ?? ''}`, () => {
    const base = timeOrDate(block.created_at, now, { locale });
    return edited ? `${base} · edited` : base;
  });
}

export function stampTitle(block: Pick<Block, 'created_at' | 'updated_at'>, locale?: string): string {
  const edited = isEdited(block);
  return remember(`t\t${minute(block.created_at)}\t${edited ? minute(block.updated_at) : ''}\t${locale ?? ''}`, () => {
    let title = `Written ${fullTime(block.created_at, locale)}`;
    if (edited) title += ` · edited ${fullTime(block.updated_at, locale)}`;
    return `${title} · click for history`;
  });
}

/** A block's words are the person's when it has no author or the author is "user". */
export function isOwnWords(block: Pick<Block, 'author'>): boolean {
  return block.author === undefined || block.author === null || block.author === 'user';
}

export interface Badge {
  kind: 'made-by' | 'author';
  text: string;
  name: string;
  plugin: string | null;
  note: string;
  home: boolean;
  edited: boolean;
}

/**
 * The badge a block shows, or null. `inOwnHome`: the block sits in its own plugin's home; `home`: it is a home.
 */
export function badgeFor(block: Block, o: { inOwnHome: boolean; home: boolean }): Badge | null {
  if (block.made_by) {
    const edited = !o.home && isOwnWords(block);
    if (o.inOwnHome && !edited) return null;
    const name = block.made_by_label || block.author_label || block.made_by;
    const note = o.home
      ? `${name}'s home: where it keeps its blocks.`
      : edited
        ? `Made by ${name}. You've edited it, so the words are yours; it's still among ${name}'s blocks.`
        : `Made by ${name}. Edit it and the words are yours.`;
    return { kind: 'made-by', text: edited ? `${name} · edited` : name, name, plugin: block.made_by, note, home: o.home, edited };
  }
  if (block.author_label) {
    const name = block.author_label;
    return {
      kind: 'author',
      text: name,
      name,
      plugin: null,
      note: `Written by ${name}. Edit it and it's yours.`,
      home: false,
      edited: false,
    };
  }
  return null;
}

/** The character offset of a point inside an element's text, or null when the point lies outside it. */
export function offsetIn(el: Node, node: Node | null, offset: number): number | null {
  if (!node || !el.contains(node)) return null;
  const doc = el.ownerDocument;
  if (!doc) return null;
  const range = doc.createRange();
  range.setStart(el, 0);
  range.setEnd(node, offset);
  return range.toString().length;
}
