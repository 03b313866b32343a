// Uploaded files: bytes under the files folder, named by id only; records in the store.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { InputError, new_id } from './store.mjs';
import { stats_reading } from './word_stats.mjs';

export const FILE_LIMIT = 256 * 1024 * 1024;
const MIME_RE = /^[a-z0-9][a-z0-9!#$&^_.+-]{0,126}\/[a-z0-9][a-z0-9!#$&^_.+-]{0,126}$/;

// Types a browser could run script in when opened as a document.
export function can_run_script(mime) {
  return /html|xml|svg|xsl/.test(mime) || mime === 'text/javascript' || mime === 'application/javascript';
}

export function clean_mime(header) {
  if (typeof header !== 'string') return 'application/octet-stream';
  const bare = header.split(';')[0].trim().toLowerCase();
  return MIME_RE.test(bare) ? bare : 'application/octet-stream';
}

export function clean_name(name) {
  if (typeof name !== 'string') throw new InputError('name is missing');
  const trimmed = name.trim();
  if (trimmed.length === 0) throw new InputError('name is missing');
  if (trimmed.length > 255) throw new InputError('name is too long');
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(trimmed)) throw new InputError('name holds control characters');
  return trimmed;
}

const TEXT_TYPES = new Set(['application/json', 'application/xml', 'application/x-yaml', 'application/sql']);
const TEXT_NAMES =
  /\.(txt|md|markdown|csv|tsv|json|jsonl|yml|yaml|toml|xml|htm|html|css|js|jsx|ts|tsx|py|rb|go|rs|java|kt|c|h|cpp|hpp|cs|sh|ps1|sql|tex|bib|log|ini|cfg|r|jl|m|swift|lua|ipynb)$/i;
// How much of a text file the server reads for search and the AI.
export const TEXT_READ_LIMIT = 2 * 1024 * 1024;

// Whether a file holds text a person could read, by its type or its name.
export function is_text_file({ mime, name }) {
  return mime.startsWith('text/') || TEXT_TYPES.has(mime) || TEXT_NAMES.test(name);
}

export function is_pdf({ mime, name }) {
  return mime === 'application/pdf' || /\.pdf$/i.test(name);
}

// Whether the server reads the words in a file as a picture: any image a browser draws from pixels (an SVG is
// drawn from text, which a text reading covers).
export function is_ocr_image({ mime }) {
  return mime.startsWith('image/') && mime !== 'image/svg+xml';
}

// How long a reading program may take over one file, and how much it may print.
const READ_MS = 60_000;
const READ_OUTPUT_LIMIT = 16 * 1024 * 1024;

// Runs a program that reads one file and prints what it read; gives its output, or `{ error }` with the message for
// each way it can fail. The file's path is one argument of the program, never part of a command line.
function run_reader(program, args, { env, missing, slow, long, failed, stderr_errors = [] }) {
  return new Promise((resolve) => {
    execFile(
      program,
      args,
      { encoding: 'utf8', timeout: READ_MS, maxBuffer: READ_OUTPUT_LIMIT, windowsHide: true, env: { ...process.env, ...env } },
      (err, stdout, stderr) => {
        if (!err) return resolve({ output: stdout });
        const known = stderr_errors.find(([pattern]) => pattern.test(String(stderr)));
        resolve({
          error:
            err.code === 'ENOENT'
              ? missing
              : err.killed
                ? slow
                : err.code === 'ERR_CHILD_PROCESS_STDIO_MAXBUFFER'
                  ? long
                  : known
                    ? known[1]
                    : failed,
        });
      },
    );
  });
}

const reading_of = (kind, title) => ({ kind, title, plugin_id: null, status: 'done', error: null, text: null, data: null });

// A PDF's text, one entry per page (pdftotext ends each page with a form feed).
async function read_pdf_pages(file) {
  const reading = reading_of('pages', 'Page text');
  const { output, error } = await run_reader('pdftotext', ['-q', '-enc', 'UTF-8', '-eol', 'unix', '--', file, '-'], {
    missing: 'PDFs cannot be read on this computer: pdftotext is not installed',
    slow: 'reading the PDF took too long',
    long: "the PDF's text is too long to read",
    failed: 'the PDF could not be read',
  });
  if (error) return { ...reading, status: 'error', error };
  const pages = output.split('\f').map((text) => text.trimEnd());
  // The last page's form feed leaves an empty piece after it.
  if (pages.length > 1 && pages.at(-1) === '') pages.pop();
  reading.data = { pages: pages.map((text, i) => ({ page: i + 1, text })) };
  reading.text = pages.join('\n\n').trim();
  return reading;
}

// The words of tesseract's TSV output (level 5 rows), each with its confidence and box [x0, y0, x1, y1] in image
// pixels, and the text they make: words of a line joined by spaces, lines by line feeds, paragraphs by a blank line.
export function parse_ocr_tsv(tsv) {
  const words = [];
  const paragraphs = [];
  let paragraph_key = null;
  let line_key = null;
  for (const row of tsv.split('\n')) {
    const cells = row.split('\t');
    if (cells.length < 12 || cells[0] !== '5') continue;
    const text = cells.slice(11).join('\t').trim();
    if (text === '') continue;
    const [left, top, width, height, conf] = cells.slice(6, 11).map(Number);
    if (![left, top, width, height, conf].every(Number.isFinite)) continue;
    words.push({ text, conf: Math.round(conf * 10) / 10, bbox: [left, top, left + width, top + height] });
    const paragraph = cells.slice(1, 4).join('.');
    const line = `${paragraph}.${cells[4]}`;
    if (paragraph !== paragraph_key) paragraphs.push([]);
    const lines = paragraphs.at(-1);
    if (line !== line_key || paragraph !== paragraph_key) lines.push([]);
    lines.at(-1).push(text);
    paragraph_key = paragraph;
    line_key = line;
  }
  return { words, text: paragraphs.map((lines) => lines.map((line) => line.join(' ')).join('\n')).join('\n\n') };
}

// The words in a picture, read by tesseract with its English data. One thread: tesseract's own threads only slow it
// down when several readings run at once.
async function read_image_words(file) {
  const reading = reading_of('ocr', 'Text in the image');
  const { output, error } = await run_reader('tesseract', [file, '-', '-l', 'eng', 'tsv'], {
    env: { OMP_THREAD_LIMIT: '1' },
    missing: 'Images cannot be read on this computer: tesseract is not installed',
    slow: 'reading the image took too long',
    long: "the image's text is too long to read",
    failed: 'the image could not be read',
    stderr_errors: [[/Failed loading language/, "tesseract's English language data is not installed"]],
  });
  if (error) return { ...reading, status: 'error', error };
  const { words, text } = parse_ocr_tsv(output);
  return { ...reading, text, data: { words } };
}

export class FileStore {
  constructor(folder) {
    this.folder = folder;
    fs.mkdirSync(folder, { recursive: true });
    this.removed_partial = this.#clear_partial();
  }

  // An upload cut off by a crash leaves its partial file behind; no upload is running yet, so every one is
  // stale. Gives how many were removed.
  #clear_partial() {
    let removed = 0;
    for (const entry of fs.readdirSync(this.folder, { withFileTypes: true })) {
      if (entry.isFile() && entry.name.endsWith('.part')) {
        fs.rmSync(path.join(this.folder, entry.name), { force: true });
        removed += 1;
      }
    }
    return removed;
  }

  path_of(id) {
    // Ids are made here and checked by the caller; the join cannot leave the folder. The path is absolute, so a
    // reading program never takes it for an option.
    return path.resolve(this.folder, id);
  }

  // Streams the request body into a new file; returns the record's fields.
  async receive(req, name, mime) {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > FILE_LIMIT) throw new InputError('file is too large', 413);
    const id = new_id('f_');
    const final = this.path_of(id);
    const temp = `${final}.part`;
    const hash = crypto.createHash('sha256');
    let size = 0;
    try {
      await pipeline(
        req,
        async function* (source) {
          for await (const chunk of source) {
            size += chunk.length;
            if (size > FILE_LIMIT) throw new InputError('file is too large', 413);
            hash.update(chunk);
            yield chunk;
          }
        },
        fs.createWriteStream(temp, { flags: 'wx' }),
      );
      const handle = await fs.promises.open(temp, 'r');
      await handle.sync();
      await handle.close();
      await fs.promises.rename(temp, final);
    } catch (err) {
      await fs.promises.rm(temp, { force: true });
      throw err;
    }
    return { id, name, mime, size, sha256: hash.digest('hex'), created_at: Date.now() };
  }

  // What the server reads out of a file itself: the text of a text file, a PDF's text page by page and the words in
  // a picture. Other kinds are read by plugins, which this server does not run, so they get no reading here.
  async readings(record) {
    if (is_pdf(record)) return [await read_pdf_pages(this.path_of(record.id))];
    if (is_ocr_image(record)) return [await read_image_words(this.path_of(record.id))];
    if (!is_text_file(record)) return [];
    const reading = reading_of('text', 'Text');
    try {
      const handle = await fs.promises.open(this.path_of(record.id), 'r');
      try {
        const buffer = Buffer.alloc(Math.min(record.size, TEXT_READ_LIMIT));
        const { bytesRead } = await handle.read(buffer, 0, buffer.length, 0);
        // A cut in the middle of a character loses only that character.
        reading.text = new TextDecoder('utf-8', { fatal: record.size <= TEXT_READ_LIMIT })
          .decode(buffer.subarray(0, bytesRead))
          .replace(/\uFFFD$/, '');
        reading.data = { truncated: record.size > TEXT_READ_LIMIT };
      } finally {
        await handle.close();
      }
    } catch (err) {
      reading.status = 'error';
      reading.error = err instanceof TypeError ? 'the file is not UTF-8 text' : 'the file could not be read';
    }
    return reading.status === 'done' ? [reading, stats_reading(reading.text)] : [reading];
  }

  async discard(id) {
    await fs.promises.rm(this.path_of(id), { force: true });
  }
}
