import { describe, expect, it } from 'vitest';
import { parseOutlineText } from './outline';
import type { OutlineItem } from '../../api/types';

// A compact way to write expected outlines: [text, children?].
type Tree = [string, Tree[]?];
const t = (trees: Tree[]): OutlineItem[] => trees.map(([text, kids]) => ({ text, children: t(kids ?? []) }));

describe('parseOutlineText', () => {
  it.each<[string, string, Tree[]]>([
    ['two list lines, the second indented', '- first\n  - second', [['first', [['second']]]]],
    ['a paragraph then a list nests the list under it', 'Groceries\n- milk\n- eggs', [['Groceries', [['milk'], ['eggs']]]]],
    ['CR LF line breaks', 'Plan\r\n- a\r\n  - b', [['Plan', [['a', [['b']]]]]]],
    ['markers: * • 1. 2)', '* a\n• b\n1. c\n2) d', [['a'], ['b'], ['c'], ['d']]],
    ['a tab counts as two spaces', '- a\n\t- b\n\t\t- c', [['a', [['b', [['c']]]]]]],
    ['odd indentation rounds down', '- a\n   - b\n - c', [['a', [['b']]], ['c']]],
    ['a deeper jump nests under the last open item', '- a\n      - b', [['a', [['b']]]]],
    ['paragraph lines join and are trimmed', '  one\ntwo  \n\nthree', [['one\ntwo'], ['three']]],
    ['a heading, a blank line and a list nests under the heading', 'Heading\n\n- a\n- b', [['Heading', [['a'], ['b']]]]],
    ['a list continued after a blank line stays under its heading', 'H\n- a\n\n- b', [['H', [['a'], ['b']]]]],
    [
      'a top-level list after a blank line stays top level (never under an item of the list before)',
      '- a\n- b\n\n- c',
      [['a'], ['b'], ['c']],
    ],
    [
      'a second list after a blank line goes under the last paragraph, not the list item before it',
      'Intro\n- a\n- b\n\n- c\n  - d',
      [['Intro', [['a'], ['b'], ['c', [['d']]]]]],
    ],
    ['text after a list starts a new paragraph item', 'H\n- a\nmore text\n- b', [['H', [['a']]], ['more text', [['b']]]]],
    ['a marker without a following space is text', '-notalist\n1.5 litres', [['-notalist\n1.5 litres']]],
    ['blank and empty input give nothing', '\n  \n\n', []],
    ['an empty list item is kept empty', '-  \n- b', [[''], ['b']]],
  ])('%s', (_name, text, want) => {
    expect(parseOutlineText(text)).toEqual(t(want));
  });
});
