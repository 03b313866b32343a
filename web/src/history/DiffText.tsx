// A word diff drawn: unchanged words plainly, added ones marked `ins`, deleted ones `del`.
import type { DiffPiece } from './wordDiff';

export function DiffText({ pieces }: { pieces: readonly DiffPiece[] }) {
  return (
    <span className="hist-diff">
      {pieces.map((p, i) =>
        p.kind === 'ins' ? (
          <ins key={i} className="ins">
            {p.text}
          </ins>
        ) : p.kind === 'del' ? (
          <del key={i} className="del">
            {p.text}
          </del>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </span>
  );
}
