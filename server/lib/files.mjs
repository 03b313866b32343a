// Uploaded files: bytes under the files folder, named by id only; records in the store.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { InputError, new_id } from './store.mjs';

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

export class FileStore {
  constructor(folder) {
    this.folder = folder;
    fs.mkdirSync(folder, { recursive: true });
  }

  path_of(id) {
    // Ids are made here and checked by the caller; the join cannot leave the folder.
    return path.join(this.folder, id);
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

  async discard(id) {
    await fs.promises.rm(this.path_of(id), { force: true });
  }
}
