// The recovery code kit's rules: the word list, reading typed, pasted and scanned codes, the device-join text, the
// check positions and the share text. The notes server makes and verifies codes; the page only shows and reads them.
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { apiUrl } from '../api/client';
import { longDate } from './texts';

export const WORDS: readonly string[] = Object.freeze([...wordlist]);
export const WORD_SET: ReadonlySet<string> = new Set(WORDS);
export const CODE_LENGTH = 24;
const WORD_RE = /^[a-z]{3,8}$/;
const JOIN_RE = /^tovrin-join:1:([0-9a-f]{32}):([a-z]{3,8}(?:\.[a-z]{3,8}){4})$/;

export const NOT_A_CODE = "That QR code isn't a Tovrin recovery code.";
export const NOT_A_JOIN = "That QR code isn't a device asking to join.";
export const CAMERA_FAILED = "The camera didn't open.";
export const NOT_A_PICTURE_TYPE = 'Choose a picture of your recovery code: a photo or a screenshot.';
export const NOT_A_PICTURE = "That file isn't a picture this app can open.";
export const NO_CANVAS = "This app can't read pictures here. Type the words instead.";
export const NO_QR = 'No QR code found in that picture. Try a closer, sharper one, or type the words.';

/** 24 words of the word pattern, lower case and joined by single spaces; null for anything else. */
export function parseRecoveryCode(text: string): string | null {
  const words = text.trim().toLowerCase().split(/\s+/);
  if (words.length !== CODE_LENGTH || !words.every((w) => WORD_RE.test(w))) return null;
  return words.join(' ');
}

export function joinQrText(reqId: string, words: readonly string[]): string | null {
  const id = reqId.toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(id) || words.length !== 5 || !words.every((w) => WORD_RE.test(w))) return null;
  return `tovrin-join:1:${id}:${words.join('.')}`;
}

export function parseJoinQr(text: string): { reqId: string; words: string[] } | null {
  const m = JOIN_RE.exec(text.trim());
  return m ? { reqId: m[1], words: m[2].split('.') } : null;
}

/** Words of typed text: lower case, split on white space, commas and semicolons, list numbers dropped. */
export function splitWords(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[\s,;]+/)
    .map((piece) => piece.replace(/^\d+[.)]?/, ''))
    .filter((piece) => piece !== '');
}

export function isFullCode(text: string): boolean {
  const words = splitWords(text);
  return words.length === CODE_LENGTH && words.every((w) => WORD_SET.has(w));
}

/** The one list word a typed beginning can be, or the text as typed. */
export function completeWord(text: string): string {
  const t = text.trim().toLowerCase();
  if (t.length < 3 || WORD_SET.has(t)) return t;
  let found: string | null = null;
  for (const w of WORDS) {
    if (!w.startsWith(t)) continue;
    if (found !== null) return t;
    found = w;
  }
  return found ?? t;
}

/** Three distinct positions in 0..n-1 from the system's random source, ascending. */
export function pickCheckPositions(n = CODE_LENGTH, random: () => number = randomUint32): number[] {
  const picked = new Set<number>();
  while (picked.size < 3) picked.add(random() % n);
  return [...picked].sort((a, b) => a - b);
}

function randomUint32(): number {
  const one = new Uint32Array(1);
  crypto.getRandomValues(one);
  return one[0];
}

export const wrongWordText = (position: number) => `That isn't word ${position + 1}`;

/** The message of every checked position whose answer is not the code's word there, keyed by position. */
export function wrongWords(positions: readonly number[], answers: Readonly<Record<number, string>>, words: readonly string[]): Record<number, string> {
  const out: Record<number, string> = {};
  for (const p of positions) {
    if ((answers[p] ?? '').trim().toLowerCase() !== words[p]) out[p] = wrongWordText(p);
  }
  return out;
}

export function normalisedAnswers(positions: readonly number[], answers: Readonly<Record<number, string>>): Record<number, string> {
  return Object.fromEntries(positions.map((p) => [p, (answers[p] ?? '').trim().toLowerCase()]));
}

// The kit's texts, on paper and in the PDF.
export const KIT_LEDE =
  "Your synced spaces are end-to-end encrypted: only your devices hold their key. This code is the only way back in if you lose every device you use Tovrin on. Tovrin can't reset it and can't open your spaces without it.";
export const KIT_KEEP_SAFE =
  'Keep this page somewhere private, as you would a passport. Anyone who has it and can sign in as you can read your spaces. If you make a new code, this page stops working: destroy it.';
export const KIT_CLOSING = 'Opens your end-to-end encrypted Tovrin spaces if you lose every device.';

export function shareText(words: readonly string[], email: string | null, made: number): string {
  const lines = ['Tovrin recovery code'];
  if (email) lines.push(`Account: ${email}`);
  lines.push(`Made: ${longDate(made)}`, '', words.join(' '), '', KIT_CLOSING);
  return lines.join('\n');
}

// ---- Code entry ----

export interface EntryStatus {
  text: string;
  tone: 'wrong' | 'ok' | 'plain';
  words: string[];
}

export function codeEntryStatus(text: string, reading = false): EntryStatus {
  const words = splitWords(text);
  if (reading) return { text: 'Reading the QR code…', tone: 'plain', words };
  const typing = text !== '' && !/[\s,;]$/.test(text);
  const settled = typing ? words.slice(0, -1) : words;
  const unknown = settled.find((w) => !WORD_SET.has(w));
  if (unknown !== undefined) return { text: `“${unknown}” isn't a recovery code word`, tone: 'wrong', words };
  if (words.length > CODE_LENGTH) return { text: `${words.length} words: a code has 24`, tone: 'wrong', words };
  const ok = words.length === CODE_LENGTH && words.every((w) => WORD_SET.has(w));
  return { text: `${words.length} of 24 words`, tone: ok ? 'ok' : 'plain', words };
}

// ---- Pictures and the camera ----

/** The canvas sizes a picture is read at: long sides of 1,280, 2,048 and 3,072 px, never enlarged. */
export function scanSizes(width: number, height: number): { width: number; height: number }[] {
  const out: { width: number; height: number }[] = [];
  for (const limit of [1280, 2048, 3072]) {
    const scale = Math.min(1, limit / Math.max(width, height));
    out.push({ width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) });
    if (scale === 1) break;
  }
  return out;
}

interface Picture {
  source: CanvasImageSource;
  width: number;
  height: number;
  release: () => void;
}

async function openPicture(file: Blob): Promise<Picture> {
  if (typeof createImageBitmap === 'function') {
    try {
      const bitmap = await createImageBitmap(file);
      return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() };
    } catch {
      // Fall back to an image element below.
    }
  }
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    await new Promise<void>((resolve, reject) => {
      img.onload = () => resolve();
      img.onerror = () => reject(new Error(NOT_A_PICTURE));
      img.src = url;
    });
    return { source: img, width: img.naturalWidth, height: img.naturalHeight, release: () => URL.revokeObjectURL(url) };
  } catch (e) {
    URL.revokeObjectURL(url);
    throw e;
  }
}

/** Reads a recovery code's QR code from a picture; resolves to the 24 words joined by single spaces. */
export async function scanQrImage(file: Blob): Promise<string> {
  if (file.type && !file.type.startsWith('image/')) throw new Error(NOT_A_PICTURE_TYPE);
  const picture = await openPicture(file);
  try {
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) throw new Error(NO_CANVAS);
    const { default: jsQR } = await import('jsqr');
    for (const size of scanSizes(picture.width, picture.height)) {
      canvas.width = size.width;
      canvas.height = size.height;
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, size.width, size.height);
      ctx.drawImage(picture.source, 0, 0, size.width, size.height);
      const pixels = ctx.getImageData(0, 0, size.width, size.height);
      const found = jsQR(pixels.data, size.width, size.height, { inversionAttempts: 'attemptBoth' });
      if (found) {
        const words = parseRecoveryCode(found.data);
        if (words === null) throw new Error(NOT_A_CODE);
        return words;
      }
    }
    throw new Error(NO_QR);
  } finally {
    picture.release();
  }
}

/** The phone app's camera (phone host only): the scanned text read as a code or a join request; null when closed. */
export async function scanWithCamera(kind: 'recovery' | 'join'): Promise<string | { reqId: string; words: string[] } | null> {
  const res = await fetch(apiUrl('/native/scan'), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ kind }),
  });
  let reply: { cancelled?: unknown; text?: unknown; error?: unknown } = {};
  try {
    reply = JSON.parse(await res.text()) as typeof reply;
  } catch {
    reply = {};
  }
  if (reply?.cancelled) return null;
  if (!res.ok || typeof reply?.text !== 'string') {
    throw new Error(typeof reply?.error === 'string' && reply.error !== '' ? reply.error : CAMERA_FAILED);
  }
  if (kind === 'recovery') {
    const words = parseRecoveryCode(reply.text);
    if (words === null) throw new Error(NOT_A_CODE);
    return words;
  }
  const join = parseJoinQr(reply.text);
  if (join === null) throw new Error(NOT_A_JOIN);
  return join;
}
