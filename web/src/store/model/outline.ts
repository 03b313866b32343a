import type { OutlineItem } from '../../api/types';

const LIST_LINE = /^([ \t]*)(?:[-*•]|\d+[.)])[ \t]+(.*)$/;

/**
 * Turns pasted text into an outline. Paragraphs (runs of non-list lines) become top-level items; list lines nest by
 * their indentation (two spaces or one tab a level) under the open list item above them, else under the paragraph
 * they follow. After a blank line a list still nests under the last paragraph item, never under an item of an
 * earlier top-level list, and starting a new paragraph item is what ends a list: so the outline keeps the shape the
 * person wrote.
 */
export function parseOutlineText(text: string): OutlineItem[] {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  const top: OutlineItem[] = [];
  let buffer: string[] = [];
  let anchor: OutlineItem | null = null;
  let lastParagraph: OutlineItem | null = null;
  let stack: OutlineItem[] = [];

  const closeParagraph = () => {
    const joined = buffer.join('\n').trim();
    buffer = [];
    if (joined === '') return;
    const item: OutlineItem = { text: joined, children: [] };
    top.push(item);
    anchor = item;
    lastParagraph = item;
    stack = [];
  };

  for (const line of lines) {
    const m = LIST_LINE.exec(line);
    if (m) {
      closeParagraph();
      const indent = m[1].replace(/\t/g, '  ').length;
      const depth = Math.floor(indent / 2);
      stack = stack.slice(0, depth);
      const item: OutlineItem = { text: m[2].trim(), children: [] };
      const parent: OutlineItem | null = stack.length > 0 ? stack[stack.length - 1] : anchor;
      if (parent) parent.children.push(item);
      else top.push(item);
      stack.push(item);
    } else if (line.trim() !== '') {
      if (stack.length > 0) {
        stack = [];
        anchor = null;
      }
      buffer.push(line);
    } else {
      closeParagraph();
      anchor = lastParagraph;
      stack = [];
    }
  }
  closeParagraph();
  return top;
}
