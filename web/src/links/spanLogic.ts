// Link spans without a browser: where each span stands in a line's text, and what its title says.
import { percentText, truncate } from '../lib/format';

export interface LinkSpan {
  id: string;
  block_id: string;
  start: number;
  end: number;
  quote: string;
  status: string;
  target_id: string | null;
  confidence: number | null;
  candidates: { block_id: string; p: number }[];
  decided: boolean;
}

/** A derived-data row as a span, or null when it lacks what a span needs. */
export function asSpan(row: Record<string, unknown>): LinkSpan | null {
  const { id, block_id, start, end, quote, status } = row;
  if (typeof id !== 'string' || typeof block_id !== 'string' || typeof quote !== 'string' || quote === '') return null;
  if (typeof start !== 'number' || typeof end !== 'number') return null;
  const candidates = (Array.isArray(row.candidates) ? row.candidates : []).filter(
    (c): c is { block_id: string; p: number } => !!c && typeof c.block_id === 'string',
  );
  return {
    id,
    block_id,
    start,
    end,
    quote,
    status: typeof status === 'string' ? status : '',
    target_id: typeof row.target_id === 'string' ? row.target_id : null,
    confidence: typeof row.confidence === 'number' ? row.confidence : null,
    candidates,
    decided: row.decided === true,
  };
}

export type Piece = { text: string; span?: undefined } | { text: string; span: LinkSpan };

/**
 * The text cut into plain pieces and placed spans. Spans are taken by `start`; each stands at its offsets when the
 * text there is its quote, else at the quote's first occurrence; one not found, or starting before the end of the
 * previous placed span, is skipped.
 */
export function placeSpans(text: string, spans: readonly LinkSpan[]): Piece[] {
  const pieces: Piece[] = [];
  let at = 0;
  for (const span of [...spans].sort((a, b) => a.start - b.start)) {
    const start = text.slice(span.start, span.end) === span.quote ? span.start : text.indexOf(span.quote);
    if (start < 0 || start < at) continue;
    if (start > at) pieces.push({ text: text.slice(at, start) });
    pieces.push({ text: span.quote, span });
    at = start + span.quote.length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at) });
  return pieces;
}

/** What a span's title says; `target` is the linked block's gist or text, null when that block is gone. */
export function spanTitle(span: LinkSpan, target: string | null): string {
  if (span.status === 'linked' && target !== null) {
    const confidence = percentText(span.confidence);
    return `Links to: ${truncate(target, 140)}${confidence ? ` (${confidence})` : ''}`;
  }
  if (span.status === 'suggested') return 'Which note did you mean? Click to choose';
  return 'No matching note found yet. Click for details';
}
