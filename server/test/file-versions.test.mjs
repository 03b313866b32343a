import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { tiny_pdf } from '../testing/pdf.mjs';
import { start_server, ulid_like } from '../testing/server.mjs';

async function upload(s, name, body, type) {
  const res = await s.request('POST', `/api/files?name=${encodeURIComponent(name)}`, { body, headers: { 'content-type': type } });
  assert.equal(res.status, 200);
  return res.json();
}

describe('file readings and versions', () => {
  let s;
  before(async () => {
    s = await start_server();
  });
  after(async () => {
    await s.stop();
  });

  it('answers a file with what the server read out of it', async () => {
    const cases = [
      // name, type, bytes, the readings' kind, status, text and error
      ['notes.txt', 'text/plain', 'first line\nsecond', [['text', 'done', 'first line\nsecond', null]]],
      ['data.csv', 'application/octet-stream', 'a,b\n1,2', [['text', 'done', 'a,b\n1,2', null]]],
      ['latin1.txt', 'text/plain', new Uint8Array([0x63, 0x61, 0x66, 0xe9]), [['text', 'error', null, 'the file is not UTF-8 text']]],
      ['photo.png', 'image/png', new Uint8Array([0x89, 0x50, 0x4e, 0x47]), []],
      // A PDF is read page by page (by its type or its name); a broken one says so.
      ['paper.pdf', 'application/pdf', tiny_pdf(['Hello (first) page', '', 'Third']), [['pages', 'done', 'Hello (first) page\n\n\n\nThird', null]]],
      ['SCAN.PDF', 'application/octet-stream', tiny_pdf(['Only page']), [['pages', 'done', 'Only page', null]]],
      ['broken.pdf', 'application/pdf', 'not a pdf at all', [['pages', 'error', null, 'the PDF could not be read']]],
    ];
    for (const [name, type, body, expected] of cases) {
      const file = await upload(s, name, body, type);
      const got = (await s.json('GET', `/api/files/${file.id}`)).body;
      assert.deepEqual(Object.keys(got).sort(), ['created_at', 'id', 'mime', 'name', 'reps', 'size'], name);
      assert.deepEqual(
        got.reps.map((r) => [r.kind, r.status, r.text, r.error]),
        expected,
        name,
      );
      // Reading again gives the same readings, not a second copy.
      const again = await s.json('POST', `/api/files/${file.id}/extract`, {});
      assert.deepEqual(again.body.reps.map((r) => [r.kind, r.status, r.text]), expected.map((e) => e.slice(0, 3)), name);
    }
    const pdf = await upload(s, 'pages.pdf', tiny_pdf(['One', '', 'Three']), 'application/pdf');
    const [pages] = (await s.json('GET', `/api/files/${pdf.id}`)).body.reps;
    assert.deepEqual(pages.data, { pages: [{ page: 1, text: 'One' }, { page: 2, text: '' }, { page: 3, text: 'Three' }] });
    assert.equal((await s.json('GET', '/api/files/f_missing')).status, 404);
    assert.equal((await s.json('POST', '/api/files/f_missing/extract', {})).status, 404);
  });

  it('finds files by name', async () => {
    const exact = await upload(s, 'Budget.xlsx', 'x', 'application/octet-stream');
    const longer = await upload(s, 'budget 2024 draft.txt', 'y', 'text/plain');
    const found = (await s.json('GET', '/api/files?name=budget')).body.files.map((f) => f.id);
    assert.deepEqual(found.sort(), [exact.id, longer.id].sort());
    assert.equal((await s.json('GET', '/api/files?name=budget.xlsx')).body.files[0].id, exact.id);
    assert.equal((await s.json('GET', '/api/files?name=%20')).status, 400);
  });

  it('saves a new version under a new id, keeps the old one and moves every live holder to it', async () => {
    const note = ulid_like();
    const other = ulid_like();
    const reply = await s.json('POST', '/api/ops', {
      ops: [
        { type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'holder', entry_id: null },
        { type: 'create', id: other, parent_id: null, order_key: 'a1', text: 'second holder', entry_id: null },
      ],
    });
    assert.equal(reply.status, 200);
    const old = await upload(s, 'draft.txt', 'version one', 'text/plain');
    for (const id of [note, other]) assert.equal((await s.json('POST', `/api/blocks/${id}/files`, { asset_id: old.id })).status, 200);
    const seq = (await s.json('GET', '/api/state')).body.seq;

    const res = await s.request('PUT', `/api/files/${old.id}/content`, { body: 'version two', headers: { 'content-type': 'text/plain' } });
    assert.equal(res.status, 200);
    const { file } = await res.json();
    assert.notEqual(file.id, old.id);
    assert.deepEqual([file.name, file.mime, file.size], ['draft.txt', 'text/plain', 11]);

    const state = (await s.json('GET', '/api/state')).body;
    const held = state.attachments.filter((a) => a.block_id === note || a.block_id === other).map((a) => a.asset_id);
    assert.deepEqual(held, [file.id, file.id]);
    // The holders changed, so a page catching up from before the save learns of it.
    const since = (await s.json('GET', `/api/blocks/since/${seq}`)).body;
    assert.deepEqual(since.blocks.map((b) => b.id).sort(), [note, other].sort());

    const raw = async (id) => (await fetch(`${s.base}/api/files/${id}/raw?t=${s.token}`)).text();
    assert.equal(await raw(old.id), 'version one');
    assert.equal(await raw(file.id), 'version two');
    assert.equal((await s.json('GET', `/api/files/${file.id}`)).body.reps[0].text, 'version two');
    assert.equal((await s.request('PUT', '/api/files/f_missing/content', { body: 'x' })).status, 404);
  });
});
