// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import type { FileRecord } from '../api/types';
import type { FileRep } from './fileLogic';
import { boxStyle, OcrOverlayView, ocrWords, overlayScore } from './ocrOverlay';
import type { ViewerContext } from './viewers';

afterEach(() => cleanup());

const file = (mime: string, name = 'x'): FileRecord => ({ id: 'f_1', name, mime, size: 10, created_at: 0 }) as FileRecord;
const rep = (fields: Partial<FileRep>): FileRep => ({
  id: 'r1', kind: 'ocr', title: null, plugin_id: null, status: 'done', error: null, text: null, data: null, ...fields,
});

function context(reps: FileRep[]): ViewerContext {
  return {
    file: file('image/png', 'sign.png'),
    url: 'http://127.0.0.1:1/api/files/f_1/raw?t=x',
    reps,
    rep: (kind) => reps.find((r) => r.kind === kind),
    size: 'compact',
    reextract: async () => undefined,
  };
}

describe('the OCR lens', () => {
  it.each([
    ['image/png', [], 5],
    ['image/jpeg', [], 5],
    ['image/svg+xml', [], 0],
    ['image/svg+xml', [rep({})], 5],
    ['application/pdf', [rep({})], 5],
    ['application/pdf', [rep({ kind: 'pages' })], 0],
    ['text/plain', [], 0],
  ])('scores a %s file with readings %j at %i', (mime, reps, score) => {
    expect(overlayScore(file(mime), reps)).toBe(score);
  });

  it('places a box in percentages of the picture and keeps only well-formed words', () => {
    expect(boxStyle([50, 25, 150, 75], 200, 100)).toEqual({ left: '25%', top: '25%', width: '50%', height: '50%' });
    const good = { text: 'ok', conf: 90, bbox: [0, 0, 1, 1] };
    expect(ocrWords({ words: [good, { text: 'x', conf: 90, bbox: [0, 0, 1] }, { text: 1, conf: 2, bbox: [0, 0, 1, 1] }, null] })).toEqual([good]);
    expect(ocrWords(null)).toEqual([]);
  });

  it.each([
    ['no reading yet', [], 'Reading the text in this image…'],
    ['a pending reading', [rep({ status: 'pending' })], 'Reading the text in this image…'],
    ['a failed reading', [rep({ status: 'error', error: 'the image could not be read' })], 'OCR failed: the image could not be read'],
  ])('says so for %s', (_name, reps, text) => {
    render(<OcrOverlayView context={context(reps)} />);
    expect(document.body.textContent).toBe(text);
    expect($$('img')).toHaveLength(0);
  });

  it('shows the picture, the count of words and the text, or says no text was found', () => {
    const words = [{ text: 'Hi', conf: 91, bbox: [0, 0, 5, 5] }];
    render(<OcrOverlayView context={context([rep({ text: 'Hi', data: { words } })])} />);
    expect($('img').getAttribute('alt')).toBe('sign.png');
    expect($('[role="status"]').textContent).toBe('1 words recognised');
    expect($('pre').textContent).toBe('Hi');
    cleanup();
    render(<OcrOverlayView context={context([rep({ text: '', data: { words: [] } })])} />);
    expect($('pre').textContent).toBe('(no text found)');
  });
});
