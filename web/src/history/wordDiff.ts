// The word diff of two versions of a paragraph: tokens are words and the runs of white space between them, compared
// by their longest common subsequence.

export type DiffKind = 'same' | 'ins' | 'del';

export interface DiffPiece {
  kind: DiffKind;
  text: string;
}

/**
 * Above this product of the two texts' token counts (words and white-space runs alike) the diff is simply the whole
 * older text deleted and the whole newer one added: the table never holds more cells than this.
 */
export const DIFF_TOKEN_LIMIT = 250_000;

/** The text's tokens: words and the runs of white space between them, none empty. */
export function diffTokens(text: string): string[] {
  return text.split(/(\s+)/).filter((t) => t !== '');
}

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
  if (a.length * b.length > DIFF_TOKEN_LIMIT) {
    return merged([
      ...(older === '' ? [] : [{ kind: 'del' as const, text: older }]),
      ...(newer === '' ? [] : [{ kind: 'ins' as const, text: newer }]),
    ]);
  }
  // Tokens are compared as numbers, each distinct token one number, so that filling the table compares no text.
  const ids = new Map<string, number>();
  const idOf = (t: string) => {
    let id = ids.get(t);
    if (id === undefined) ids.set(t, (id = ids.size));
    return id;
  };
  const x = Int32Array.from(a, idOf);
  const y = Int32Array.from(b, idOf);
  const n = x.length;
  const m = y.length;
  const pieces: DiffPiece[] = [];
  // The walk takes a common beginning as it is, one equal token after the other, without reading the table: the
  // table is filled only from where the texts first differ.
  let start = 0;
  while (start < n && start < m && x[start] === y[start]) pieces.push({ kind: 'same', text: a[start++] });
  const width = m - start + 1;
  // cell(i, j): the length of the longest common subsequence of a[i..] and b[j..], at (i - start) * width + j - start.
  const table = new Uint16Array((n - start + 1) * width);
  for (let i = n - 1; i >= start; i--) {
    const row = (i - start) * width - start;
    const xi = x[i];
    for (let j = m - 1; j >= start; j--) {
      const at = row + j;
      table[at] = xi === y[j] ? table[at + width + 1] + 1 : Math.max(table[at + width], table[at + 1]);
    }
  }
  const cell = (i: number, j: number) => table[(i - start) * width + j - start];
  let i = start;
  let j = start;
  while (i < n && j < m) {
    if (x[i] === y[j]) {
      pieces.push({ kind: 'same', text: a[i] });
      i++;
      j++;
    } else if (cell(i + 1, j) >= cell(i, j + 1)) {
      pieces.push({ kind: 'del', text: a[i++] });
    } else {
      pieces.push({ kind: 'ins', text: b[j++] });
    }
  }
  while (i < n) pieces.push({ kind: 'del', text: a[i++] });
  while (j < m) pieces.push({ kind: 'ins', text: b[j++] });
  return merged(pieces);
}
