// /api/files/... and /api/blocks/<id>/files/...: uploads, raw files and attachments.
import fs from 'node:fs';
import { can_run_script, clean_mime, clean_name } from '../files.mjs';
import { read_json, send_error } from '../http.mjs';
import { InputError } from '../store.mjs';
import { path_id } from './checks.mjs';

// A file as GET /api/files/<id> answers it: the file's fields and `reps`, what the server read out of it.
function file_answer(store, id) {
  const record = store.file(id);
  if (!record) throw new InputError(`no file ${id}`, 404);
  const { sha256, ...rest } = record;
  return { ...rest, reps: store.reps(id) };
}

export default function files_routes(router, { store, files, hub, announce_blocks }) {
  // Reads a file and keeps the readings; the page learns of them through the derived-data notice.
  async function read_file(record) {
    const reps = store.set_reps(record.id, await files.readings(record));
    hub.emit('derived', {});
    return reps;
  }

  // Streams the body into a new file record, removing the bytes again when the record cannot be kept.
  async function receive(req, name, mime, keep) {
    const record = await files.receive(req, name, mime);
    try {
      return keep(record);
    } catch (err) {
      await files.discard(record.id);
      throw err;
    }
  }

  router.add('POST', '/api/files', async ({ req, url }) => {
    const name = clean_name(url.searchParams.get('name'));
    const mime = clean_mime(req.headers['content-type']);
    const file = await receive(req, name, mime, (record) => store.add_file(record));
    await read_file(file);
    return file;
  });

  router.add('GET', '/api/files', ({ url }) => {
    const name = url.searchParams.get('name');
    if (name === null || name.trim() === '') throw new InputError('name is missing');
    return { files: store.files_named(name.trim()) };
  });

  router.add('GET', '/api/files/:id', ({ params }) => file_answer(store, path_id(params.id, 'file id')));

  router.add('POST', '/api/files/:id/extract', async ({ req, params }) => {
    const id = path_id(params.id, 'file id');
    await read_json(req);
    const record = store.file(id);
    if (!record) throw new InputError(`no file ${id}`, 404);
    return { reps: await read_file(record) };
  });

  // A new version: new bytes under a new id, put in the old file's place in every block that holds it.
  router.add('PUT', '/api/files/:id/content', async ({ req, params }) => {
    const id = path_id(params.id, 'file id');
    const old = store.file(id);
    if (!old) throw new InputError(`no file ${id}`, 404);
    const mime = req.headers['content-type'] === undefined ? old.mime : clean_mime(req.headers['content-type']);
    const { file, holders } = await receive(req, old.name, mime, (record) => store.add_file_version(id, record));
    await read_file(file);
    if (holders.length > 0) announce_blocks();
    return { file };
  });

  router.add(
    'GET',
    '/api/files/:id/raw',
    ({ res, params, url, cors }) => {
      const id = path_id(params.id, 'file id');
      const record = store.file(id);
      if (!record) throw new InputError(`no file ${id}`, 404);
      const risky = can_run_script(record.mime);
      const download = url.searchParams.get('download') === '1';
      const disposition = `${download || risky ? 'attachment' : 'inline'}; filename*=UTF-8''${encodeURIComponent(record.name)}`;
      const stream = fs.createReadStream(files.path_of(id));
      stream.on('open', () => {
        res.writeHead(200, {
          ...cors,
          'content-type': record.mime,
          'content-length': record.size,
          'content-disposition': disposition,
          'x-content-type-options': 'nosniff',
          'content-security-policy': risky ? "sandbox; default-src 'none'" : 'sandbox',
          'referrer-policy': 'no-referrer',
          'cache-control': 'private, no-cache',
        });
        stream.pipe(res);
      });
      stream.on('error', (err) => {
        if (res.headersSent) res.destroy(err);
        else send_error(res, 404, `file ${id} is missing from storage`);
      });
      return undefined;
    },
    { query_token: true },
  );

  router.add('POST', '/api/blocks/:id/files', async ({ req, params }) => {
    const id = path_id(params.id);
    const body = await read_json(req);
    if (typeof body.asset_id !== 'string') throw new InputError('asset_id is missing');
    const asset = path_id(body.asset_id, 'asset_id');
    const result = store.attach(id, asset);
    if (result.changed) announce_blocks();
    return { ok: true };
  });

  router.add('DELETE', '/api/blocks/:id/files/:asset', ({ params }) => {
    const id = path_id(params.id);
    const asset = path_id(params.asset, 'file id');
    store.detach(id, asset);
    announce_blocks();
    return { ok: true };
  });
}
