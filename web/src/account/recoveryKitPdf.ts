// The recovery kit as a one-page PDF, made in the page with pdf-lib: the 24 words and their QR code, or a blank
// kit with numbered lines to copy a code onto. US Letter, 56-point margins, the standard PDF fonts.
import { PDFDocument, StandardFonts, grayscale, type PDFFont, type PDFPage } from 'pdf-lib';
import { encode } from 'uqr';
import { hostFlags } from '../host/host';
import { KIT_KEEP_SAFE, KIT_LEDE } from './recoveryCode';

const PAGE_W = 612;
const PAGE_H = 792;
const MARGIN = 56;
const CONTENT_W = 500;
const QR = 132;

export const KIT_QR_CAPTION = "The same 24 words, for a phone's camera.";

/** Text the standard fonts can draw: curly quotes and dashes made plain, anything else outside ASCII a "?". */
export function pdfText(text: string): string {
  return text
    .replace(/[\u201c\u201d]/g, '"')
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/[\u2013\u2014]/g, '-')
    .replace(/[^\x20-\x7e]/g, '?');
}

/** Words added to a line while it fits the width; a word wider than the line stands alone. */
export function wrapText(text: string, width: number, measure: (t: string) => number): string[] {
  const lines: string[] = [];
  let line = '';
  for (const word of text.split(/\s+/).filter(Boolean)) {
    const next = line === '' ? word : `${line} ${word}`;
    if (line !== '' && measure(next) > width) {
      lines.push(line);
      line = word;
    } else {
      line = next;
    }
  }
  if (line !== '') lines.push(line);
  return lines;
}

export function usDate(time: number): string {
  return new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', year: 'numeric' }).format(new Date(time));
}

export interface KitInput {
  words: readonly string[] | null;
  email?: string | null;
  at?: number;
}

/** The kit's bytes. */
export async function recoveryKitPdf({ words, email = null, at = Date.now() }: KitInput): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  doc.setTitle(words ? 'Tovrin recovery code' : 'Tovrin recovery code (blank)');
  doc.setCreator('Tovrin');
  doc.setProducer('Tovrin');
  const page = doc.addPage([PAGE_W, PAGE_H]);
  const f1 = await doc.embedFont(StandardFonts.Helvetica);
  const f2 = await doc.embedFont(StandardFonts.HelveticaBold);
  const f3 = await doc.embedFont(StandardFonts.Courier);
  const draw = (text: string, font: PDFFont, size: number, x: number, y: number, gray = 0) =>
    page.drawText(pdfText(text), { x, y, font, size, color: grayscale(gray) });
  const paragraph = (text: string, y: number): number => {
    for (const line of wrapText(pdfText(text), CONTENT_W, (t) => f1.widthOfTextAtSize(t, 10.5))) {
      draw(line, f1, 10.5, MARGIN, y, 0.15);
      y -= 15;
    }
    return y;
  };

  let y = PAGE_H - MARGIN;
  draw('TOVRIN', f2, 9, MARGIN, y, 0.4);
  y -= 30;
  draw('Recovery code', f2, 24, MARGIN, y);
  y -= 20;
  const meta = [email ? `For ${email}` : null, `${words ? 'Made' : 'Printed'} ${usDate(at)}`].filter(Boolean).join('   -   ');
  draw(meta, f1, 10, MARGIN, y, 0.35);
  y -= 16;
  page.drawLine({ start: { x: MARGIN, y }, end: { x: MARGIN + CONTENT_W, y }, thickness: 1.2, color: grayscale(0.1) });
  y -= 26;
  y = paragraph(KIT_LEDE, y);
  y -= 14;
  const top = y;

  const q = words ? QR : 0;
  const boxW = CONTENT_W - (words ? q + 24 : 0);
  const col = boxW / 4;
  page.drawRectangle({ x: MARGIN, y: top - 164, width: boxW, height: 172, borderColor: grayscale(0.75), borderWidth: 0.75 });
  for (let k = 0; k < 24; k++) {
    const x = MARGIN + 12 + (k % 4) * col;
    const base = top - 14 - Math.floor(k / 4) * 26;
    const n = String(k + 1);
    draw(n, f1, 8, x + 14 - f1.widthOfTextAtSize(n, 8), base + 1, 0.45);
    if (words) draw(words[k] ?? '', f3, 12.5, x + 20, base);
    else page.drawLine({ start: { x: x + 20, y: base - 2 }, end: { x: x + col - 16, y: base - 2 }, thickness: 0.6, color: grayscale(0.6) });
  }
  if (words) drawQr(page, words.join(' '), PAGE_W - MARGIN - QR, top - 4 - QR, f1);

  y = top - 196;
  const heading = (text: string) => {
    y -= 10;
    draw(text, f2, 12, MARGIN, y);
    y -= 18;
  };
  heading('If you lose your devices');
  const steps = [
    `Install Tovrin on a new device and sign in${email ? ` as ${email}` : ''}.`,
    'When it asks for approval, choose Use recovery code.',
    words ? 'Type the 24 words, or scan the QR code.' : 'Type the 24 words.',
  ];
  steps.forEach((text, i) => {
    draw(`${i + 1}.`, f2, 10.5, MARGIN, y);
    draw(text, f1, 10.5, MARGIN + 18, y, 0.15);
    y -= 16;
  });
  heading('Keep it safe');
  paragraph(KIT_KEEP_SAFE, y);

  return doc.save({ useObjectStreams: false });
}

function drawQr(page: PDFPage, text: string, left: number, bottom: number, caption: PDFFont): void {
  const qr = encode(text, { ecc: 'M', border: 0 });
  const n = qr.size;
  const m = QR / n;
  let path = '';
  qr.data.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) path += `M${c} ${r}h1v1h-1z`;
    }),
  );
  // The path's units are modules, with y running down from the symbol's top edge.
  page.drawSvgPath(path, { x: left, y: bottom + QR, scale: m, color: grayscale(0) });
  page.drawText(KIT_QR_CAPTION, { x: left, y: bottom - 14, font: caption, size: 8, color: grayscale(0.4) });
}

export const kitFileName = (blank: boolean) => (blank ? 'Tovrin recovery code (blank).pdf' : 'Tovrin recovery code.pdf');

/** Offers the kit: the share sheet on the phone, else a download through an object URL revoked 30 s later. */
export async function saveRecoveryKit(input: KitInput): Promise<void> {
  const bytes = await recoveryKitPdf(input);
  const name = kitFileName(!input.words);
  const blob = new Blob([bytes as BlobPart], { type: 'application/pdf' });
  if (hostFlags.phone && typeof navigator.share === 'function') {
    const file = new File([blob], name, { type: 'application/pdf' });
    if (navigator.canShare?.({ files: [file] })) {
      try {
        await navigator.share({ files: [file], title: 'Tovrin recovery code' });
      } catch (e) {
        if (e instanceof Error && e.name === 'AbortError') return;
        throw e;
      }
      return;
    }
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}
