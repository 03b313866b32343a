// The word diff of two versions of a paragraph: tokens are words and the runs of white space between them, compared
// by their longest common subsequence.

export type DiffKind = 'same' | 'ins' | 'del';

export interface DiffPiece {
  kind: DiffKind;
  text: string;
}

/**
 * Above this product of the two texts' word counts the diff is simply the whole older text deleted and the whole
 * newer one added. Words are counted rather than tokens: counting the white space too made two paragraphs of some
 * 300 words each fall back already. The table stays bounded all the same: at most (2·wa + 1)(2·wb + 1) cells.
 */
export const DIFF_WORD_LIMIT = 250_000;

/** The text's tokens: words and the runs of white space between them, none empty. */
export function diffTokens(text: string): string[] {
  return text.split(/(\s+)/).filter((t) => t !== '');
}

const isSpace = (token: string) => /^\s/.test(token);

function merged(pieces: DiffPiece[]): DiffPiece[] {
  const out: DiffPiece[] = [];
  for (const piece of pieces) {
    const last = out[out.length - 1];
    if (last && last.kind === piece.kind) last.text += piece.text;
    else out.push({ ...piece });
  }
  return out;
}

export function wordDiff(older: string, newer: string): DiffPiece[] {
  const a = diffTokens(older);
  const b = diffTokens(newer);
  const words = (tokens: string[]) => tokens.reduce((n, t) => (isSpace(t) ? n : n + 1), 0);
  if (words(a) * words(b) > DIFF_WORD_LIMIT) {
    return merged([
      ...(older === '' ? [] : [{ kind: 'del' as const, text: older }]),
      ...(newer === '' ? [] : [{ kind: 'ins' as const, text: newer }]),
    ]);
  }
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  // cell(i, j): the length of the longest common subsequence of a[i..] and b[j..].
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      const at = i * width + j;
      table[at] = a[i] === b[j] ? table[at + width + 1] + 1 : Math.max(table[at + width], table[at + 1]);
    }
  }
  const pieces: DiffPiece[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      pieces.push({ kind: 'same', text: a[i] });
      i++;
      j++;
    } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
      pieces.push({ kind: 'del', text: a[i++] });
    } else {
      pieces.push({ kind: 'ins', text: b[j++] });
    }
  }
  while (i < n) pieces.push({ kind: 'del', text: a[i++] });
  while (j < m) pieces.push({ kind: 'ins', text: b[j++] });
  return merged(pieces);
}
