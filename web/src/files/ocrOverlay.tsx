// The OCR lens: a picture with each word its reading recognised boxed over it, placed in percentages of the
// picture's own size so that the boxes follow it at any width.
import { useLayoutEffect, useRef, useState } from 'react';
import type { FileRecord } from '../api/types';
import { cx } from '../shared/ui';
import type { FileRep } from './fileLogic';
import type { ViewerContext } from './viewer';

export interface OcrWord {
  text: string;
  conf: number;
  bbox: [number, number, number, number];
}

/** Words below this confidence are marked `low`. */
export const LOW_CONFIDENCE = 60;

/** The well-formed words of an "ocr" reading's data; anything else is left out. */
export function ocrWords(data: unknown): OcrWord[] {
  const words = (data as { words?: unknown } | null)?.words;
  if (!Array.isArray(words)) return [];
  return words.filter(
    (w): w is OcrWord =>
      !!w &&
      typeof w.text === 'string' &&
      typeof w.conf === 'number' &&
      Array.isArray(w.bbox) &&
      w.bbox.length === 4 &&
      w.bbox.every((n: unknown) => typeof n === 'number' && Number.isFinite(n)),
  );
}

/** A box in percentages of an image of `width` x `height` pixels. */
export function boxStyle([x0, y0, x1, y1]: OcrWord['bbox'], width: number, height: number) {
  const pct = (n: number, of: number) => `${(n / of) * 100}%`;
  return { left: pct(x0, width), top: pct(y0, height), width: pct(x1 - x0, width), height: pct(y1 - y0, height) };
}

/** Any image but SVG, or any file a plugin or the server read words from. */
export function overlayScore(file: FileRecord, reps: readonly FileRep[]): number {
  return (file.mime.startsWith('image/') && file.mime !== 'image/svg+xml') || reps.some((r) => r.kind === 'ocr') ? 5 : 0;
}

export function OcrOverlayView({ context }: { context: ViewerContext }) {
  const image = useRef<HTMLImageElement | null>(null);
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const [hovered, setHovered] = useState<OcrWord | null>(null);
  const rep = context.rep('ocr');
  const ready = !!rep && rep.status !== 'pending' && rep.status !== 'error';
  const measure = () => {
    const img = image.current;
    if (img && img.complete && img.naturalWidth > 0) setNatural({ width: img.naturalWidth, height: img.naturalHeight });
  };
  // A picture already loaded (from the cache) before its load handler ran is measured at once.
  useLayoutEffect(measure, [ready, context.url]);
  if (!rep || rep.status === 'pending') return <div className="fv-note">Reading the text in this image…</div>;
  if (rep.status === 'error') return <div className="fv-note">OCR failed: {rep.error ?? 'unknown error'}</div>;
  const words = ocrWords(rep.data);
  const text = rep.text ?? '';
  return (
    <div className="fv-ocr">
      <div className="fv-ocr-picture">
        <img ref={image} className={`fv-image ${context.size}`} src={context.url} alt={context.file.name} onLoad={measure} />
        {natural ? (
          <ul className="fv-ocr-words" aria-label="Recognised words">
            {words.map((word, i) => (
              <li
                key={i}
                className={cx('fv-ocr-word', word.conf < LOW_CONFIDENCE && 'low')}
                style={boxStyle(word.bbox, natural.width, natural.height)}
                aria-label={word.text}
                tabIndex={0}
                onMouseEnter={() => setHovered(word)}
                onMouseLeave={() => setHovered(null)}
                onFocus={() => setHovered(word)}
                onBlur={() => setHovered(null)}
              />
            ))}
          </ul>
        ) : null}
      </div>
      <div className="fv-note" role="status">
        {hovered ? `“${hovered.text}” · ${Math.round(hovered.conf)}% confident` : `${words.length} words recognised`}
      </div>
      <pre className="fv-pre">{text.trim() === '' ? '(no text found)' : text}</pre>
    </div>
  );
}
