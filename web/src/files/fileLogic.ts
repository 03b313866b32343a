// File cards and viewers without a browser: sizes, type icons, readable text, CSV, and which viewers a file gets.
import type { FileRecord } from '../api/types';

/** A reading of a file by the server or a plugin, as GET /api/files/<id> lists them in `reps`. */
export interface FileRep {
  id: string;
  kind: string;
  title: string | null;
  plugin_id: string | null;
  status: string;
  error: string | null;
  text: string | null;
  data: unknown;
}

/**
 * A file's size: bytes under 1,024, else kilobytes under 1,048,576, else megabytes with one decimal. The card's
 * head shows kilobytes whole (`kbDecimals` 0), the file-info viewer with one decimal.
 */
export function sizeText(bytes: number, kbDecimals: 0 | 1): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(kbDecimals)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export type FileKind = 'image' | 'video' | 'audio' | 'sheet' | 'document' | 'file';

export function fileKind({ mime, name }: Pick<FileRecord, 'mime' | 'name'>): FileKind {
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('video/')) return 'video';
  if (mime.startsWith('audio/')) return 'audio';
  if (/csv|tab-separated|spreadsheet|excel/.test(mime) || /\.(csv|tsv|xlsx?)$/i.test(name)) return 'sheet';
  if (mime === 'application/pdf' || mime.startsWith('text/')) return 'document';
  return 'file';
}

const TEXT_TYPES = new Set(['application/json', 'application/xml', 'application/x-yaml', 'application/sql']);
const TEXT_NAMES =
  /\.(txt|md|markdown|csv|tsv|json|jsonl|yml|yaml|toml|xml|htm|html|css|js|jsx|ts|tsx|py|rb|go|rs|java|kt|c|h|cpp|hpp|cs|sh|ps1|sql|tex|bib|log|ini|cfg|r|jl|m|swift|lua|ipynb)$/i;

/** Whether a person could read the file as text, by its type or its name. */
export function isReadableText({ mime, name }: Pick<FileRecord, 'mime' | 'name'>): boolean {
  return mime.startsWith('text/') || TEXT_TYPES.has(mime) || TEXT_NAMES.test(name);
}

/** Whether a file is split on tabs rather than commas. */
export function isTabSeparated({ mime, name }: Pick<FileRecord, 'mime' | 'name'>): boolean {
  return /\.tsv$/i.test(name) || mime.includes('tab-separated');
}

/** The table viewer reads at most this many records after the header. */
export const TABLE_ROWS = 500;

/** Parses CSV (or TSV): quoted fields with doubled quotes, LF, CR or CRLF between records; stops 500 records in. */
export function parseCsv(text: string, separator: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let field = '';
  let quoted = false;
  let any = false;
  const endRecord = () => {
    record.push(field);
    records.push(record);
    record = [];
    field = '';
    any = false;
  };
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else field += ch;
      continue;
    }
    if (ch === '"') {
      quoted = true;
      any = true;
    } else if (ch === separator) {
      record.push(field);
      field = '';
      any = true;
    } else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && text[i + 1] === '\n') i++;
      endRecord();
      if (records.length > TABLE_ROWS) return records;
    } else {
      field += ch;
      any = true;
    }
  }
  if (any || field !== '') endRecord();
  return records;
}

/** A viewer's score as a number; a throw or a non-number counts 0. */
export function scoreOf(match: () => unknown): number {
  try {
    const score = match();
    return typeof score === 'number' && Number.isFinite(score) ? score : 0;
  } catch {
    return 0;
  }
}
