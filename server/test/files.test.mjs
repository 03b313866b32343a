import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import http from 'node:http';
import { start_server, temp_dir, ulid_like } from '../testing/server.mjs';

async function upload(s, name, bytes, type) {
  const res = await s.request('POST', `/api/files?name=${encodeURIComponent(name)}`, {
    body: bytes,
    headers: { 'content-type': type },
  });
  return { status: res.status, body: await res.json() };
}

describe('files', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('stores an upload under the files folder and serves it raw with the token in the query', async () => {
    const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4, 5]);
    const up = await upload(s, 'photo ä.png', bytes, 'image/png');
    assert.equal(up.status, 200);
    assert.deepEqual(Object.keys(up.body).sort(), ['created_at', 'id', 'mime', 'name', 'size']);
    assert.equal(up.body.name, 'photo ä.png');
    assert.equal(up.body.mime, 'image/png');
    assert.equal(up.body.size, bytes.length);
    assert.deepEqual(fs.readdirSync(path.join(s.dir, 'data', 'files')), [up.body.id], 'stored by id, not by name');
    // These bytes are no picture: the server's attempt to read its words says so.
    const { reps, ...answer } = (await s.json('GET', `/api/files/${up.body.id}`)).body;
    assert.deepEqual(answer, up.body);
    assert.deepEqual(reps.map((r) => [r.kind, r.status]), [['ocr', 'error']]);

    const raw = await fetch(`${s.base}/api/files/${up.body.id}/raw?t=${s.token}`);
    assert.equal(raw.status, 200);
    assert.deepEqual(new Uint8Array(await raw.arrayBuffer()), bytes);
    assert.equal(raw.headers.get('content-type'), 'image/png');
    assert.equal(raw.headers.get('x-content-type-options'), 'nosniff');
    assert.match(raw.headers.get('content-disposition'), /^inline; filename\*=UTF-8''photo%20%C3%A4\.png$/);
    const download = await fetch(`${s.base}/api/files/${up.body.id}/raw?download=1&t=${s.token}`);
    assert.match(download.headers.get('content-disposition'), /^attachment;/);
    await download.arrayBuffer();
    assert.equal((await fetch(`${s.base}/api/files/${up.body.id}/raw`)).status, 401);
  });

  it('serves files that could run script inert: sandboxed, as attachments, never sniffed', async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>fetch("/api/state")</script></svg>';
    for (const [name, type, body] of [
      ['x.svg', 'image/svg+xml', svg],
      ['x.html', 'text/html; charset=utf-8', '<script>alert(1)</script>'],
      ['x.xml', 'application/xml', '<a/>'],
      ['x.bin', 'not a type', '<html><script>alert(1)</script>'],
    ]) {
      const up = await upload(s, name, new TextEncoder().encode(body), type);
      assert.equal(up.status, 200, name);
      const raw = await fetch(`${s.base}/api/files/${up.body.id}/raw?t=${s.token}`);
      assert.equal(raw.headers.get('x-content-type-options'), 'nosniff', name);
      assert.match(raw.headers.get('content-security-policy'), /^sandbox\b/, name);
      if (name === 'x.bin') {
        assert.equal(raw.headers.get('content-type'), 'application/octet-stream');
      } else {
        assert.match(raw.headers.get('content-disposition'), /^attachment;/, name);
      }
      assert.equal(await raw.text(), body);
    }
  });

  it('attaches and detaches files to blocks, and refuses what does not exist', async () => {
    const block = ulid_like();
    const op = { type: 'create', id: block, parent_id: null, order_key: 'a0', text: 'with file', entry_id: null };
    assert.equal((await s.json('POST', '/api/ops', { ops: [op] })).status, 200);
    const up = await upload(s, 'a.txt', new TextEncoder().encode('hello'), 'text/plain');
    const seq = (await s.json('GET', '/api/state')).body.seq;

    assert.equal((await s.json('POST', `/api/blocks/${block}/files`, { asset_id: up.body.id })).status, 200);
    let state = (await s.json('GET', '/api/state')).body;
    assert.deepEqual(state.attachments.filter((a) => a.block_id === block), [{ block_id: block, asset_id: up.body.id }]);
    assert.ok(state.files.some((f) => f.id === up.body.id));
    const since = (await s.json('GET', `/api/blocks/since/${seq}`)).body;
    assert.deepEqual(since.blocks.map((b) => b.id), [block], 'an attachment announces its block');
    const history = (await s.json('GET', `/api/blocks/${block}/history`)).body;
    assert.equal(history[0].kind, 'attached');

    const res = await s.request('DELETE', `/api/blocks/${block}/files/${up.body.id}`);
    assert.equal(res.status, 200);
    state = (await s.json('GET', '/api/state')).body;
    assert.deepEqual(state.attachments.filter((a) => a.block_id === block), []);

    const bad = [
      [`/api/blocks/${block}/files`, { asset_id: 'f_NOPE' }, 404],
      ['/api/blocks/NOPE/files', { asset_id: up.body.id }, 404],
      [`/api/blocks/${block}/files`, {}, 400],
      [`/api/blocks/${block}/files`, { asset_id: '../../x' }, 400],
    ];
    for (const [p, body, status] of bad) {
      const r = await s.json('POST', p, body);
      assert.equal(r.status, status, `${p} ${JSON.stringify(body)}`);
      assert.equal(typeof r.body.error, 'string');
    }
    assert.equal((await s.request('DELETE', `/api/blocks/${block}/files/${up.body.id}`)).status, 404);
    const noname = await s.request('POST', '/api/files', { body: new Uint8Array([1]) });
    assert.equal(noname.status, 400);
    assert.equal((await s.request('GET', '/api/files/..%2F..%2Fk3lto.db/raw?t=' + s.token, { auth: false })).status, 400);
  });
});

describe('files across a crash', () => {
  it('clears the partial file of an upload cut off by a crash at the next start, and keeps whole files', async () => {
    const dir = temp_dir();
    const folder = path.join(dir, 'data', 'files');
    let s = await start_server({ dir });
    try {
      const whole = await upload(s, 'kept.txt', new TextEncoder().encode('kept'), 'text/plain');
      assert.equal(whole.status, 200);
      // An upload that announces 1 MB and sends a tenth of it, then the server is killed.
      const req = http.request({
        host: '127.0.0.1',
        port: s.port,
        method: 'POST',
        path: '/api/files?name=cut.bin',
        headers: { authorization: `Bearer ${s.token}`, 'content-type': 'application/octet-stream', 'content-length': 1 << 20 },
      });
      req.on('error', () => {});
      req.write(Buffer.alloc(100 * 1024, 7));
      const partial = () => fs.readdirSync(folder).filter((f) => f.endsWith('.part'));
      while (partial().length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
      await s.stop('SIGKILL');
      assert.equal(partial().length, 1, 'the crash left the partial file');

      s = await start_server({ dir });
      assert.deepEqual(fs.readdirSync(folder), [whole.body.id]);
      assert.ok(s.out.some((l) => l.includes('removed 1 partial upload(s)')));
      const raw = await fetch(`${s.base}/api/files/${whole.body.id}/raw?t=${s.token}`);
      assert.equal(await raw.text(), 'kept');
    } finally {
      await s.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
