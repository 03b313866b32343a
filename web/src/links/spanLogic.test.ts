import { describe, expect, it } from 'vitest';
import { placeSpans, spanTitle, type LinkSpan } from './spanLogic';

const span = (id: string, start: number, end: number, quote: string, status = 'suggested', confidence: number | null = null): LinkSpan => ({
  id, block_id: 'b', start, end, quote, status, target_id: null, confidence, candidates: [], decided: false,
});
const placed = (text: string, spans: LinkSpan[]) =>
  placeSpans(text, spans).map((p) => (p.span ? `[${p.span.id}:${p.text}]` : p.text)).join('');

describe('link spans in a line', () => {
  it.each([
    ['at its offsets', 'see Lisbon trip now', [span('a', 4, 15, 'Lisbon trip')], 'see [a:Lisbon trip] now'],
    ['moved: at the first occurrence', 'now: Lisbon trip, Lisbon trip', [span('a', 0, 11, 'Lisbon trip')], 'now: [a:Lisbon trip], Lisbon trip'],
    ['gone from the text: not drawn', 'see Porto', [span('a', 4, 15, 'Lisbon trip')], 'see Porto'],
    ['overlapping: the later one skipped', 'Lisbon trip plan', [span('b', 7, 16, 'trip plan'), span('a', 0, 11, 'Lisbon trip')], '[a:Lisbon trip] plan'],
    ['two apart, taken by start', 'a Porto b Faro', [span('f', 10, 14, 'Faro'), span('p', 2, 7, 'Porto')], 'a [p:Porto] b [f:Faro]'],
  ])('places a span %s', (_, text, spans, want) => {
    expect(placed(text, spans)).toBe(want);
  });

  it('titles a span by its status; a link whose target is gone says nothing was found', () => {
    expect(spanTitle(span('a', 0, 1, 'x', 'linked', 0.876), 'Lisbon trip')).toBe('Links to: Lisbon trip (88%)');
    expect(spanTitle(span('a', 0, 1, 'x', 'linked'), 'x'.repeat(200))).toBe(`Links to: ${'x'.repeat(139)}…`);
    expect(spanTitle(span('a', 0, 1, 'x', 'linked'), null)).toBe('No matching note found yet. Click for details');
    expect(spanTitle(span('a', 0, 1, 'x', 'suggested'), null)).toBe('Which note did you mean? Click to choose');
    expect(spanTitle(span('a', 0, 1, 'x', 'none'), null)).toBe('No matching note found yet. Click for details');
  });
});
