// A word diff drawn: unchanged words plainly, added ones marked `ins`, deleted ones `del`. A deleted piece and an
// added one that meet without white space between them (a word replaced by another) are drawn a little apart, so
// that the two words do not read as one; the text itself stays as the diff gives it.
import type { DiffPiece } from './wordDiff';

/** Whether the piece at `i` is a change that directly follows a change of the other kind, with no white space between. */
export function meetsChange(pieces: readonly DiffPiece[], i: number): boolean {
  const p = pieces[i];
  const before = pieces[i - 1];
  if (!p || !before || p.kind === 'same' || before.kind === 'same' || before.kind === p.kind) return false;
  return !/\s$/.test(before.text) && !/^\s/.test(p.text);
}

export function DiffText({ pieces }: { pieces: readonly DiffPiece[] }) {
  return (
    <span className="hist-diff">
      {pieces.map((p, i) => {
        const cls = meetsChange(pieces, i) ? `${p.kind} apart` : p.kind;
        return p.kind === 'ins' ? (
          <ins key={i} className={cls}>
            {p.text}
          </ins>
        ) : p.kind === 'del' ? (
          <del key={i} className={cls}>
            {p.text}
          </del>
        ) : (
          <span key={i}>{p.text}</span>
        );
      })}
    </span>
  );
}
