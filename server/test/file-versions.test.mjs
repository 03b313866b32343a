import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { tiny_pdf } from '../testing/pdf.mjs';
import { text_png } from '../testing/picture.mjs';
import { parse_ocr_tsv } from '../lib/files.mjs';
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
      // A text file's words are counted too (the "stats" reading).
      ['notes.txt', 'text/plain', 'first line\nsecond', [['text', 'done', 'first line\nsecond', null], ['stats', 'done', null, null]]],
      ['data.csv', 'application/octet-stream', 'a,b\n1,2', [['text', 'done', 'a,b\n1,2', null], ['stats', 'done', null, null]]],
      ['latin1.txt', 'text/plain', new Uint8Array([0x63, 0x61, 0x66, 0xe9]), [['text', 'error', null, 'the file is not UTF-8 text']]],
      // A picture's words are read; a broken picture says so, and an SVG (drawn from text) is not read as one.
      ['sign.png', 'image/png', text_png('Garden club minutes\\nNext meeting in May'), [['ocr', 'done', 'Garden club minutes\nNext meeting in May', null]]],
      ['photo.png', 'image/png', new Uint8Array([0x89, 0x50, 0x4e, 0x47]), [['ocr', 'error', null, 'the image could not be read']]],
      ['blank.png', 'image/png', text_png(''), [['ocr', 'done', '', null]]],
      ['logo.svg', 'image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg"/>', []],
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
    const text = await upload(s, 'trip.md', 'Pack the tent. Pack the map!', 'text/markdown');
    const stats = (await s.json('GET', `/api/files/${text.id}`)).body.reps.find((r) => r.kind === 'stats');
    assert.equal(stats.plugin_id, 'example.word-stats');
    assert.deepEqual(stats.data, { words: 6, sentences: 2, readingMinutes: 1, topTerms: [{ term: 'pack', count: 2 }, { term: 'map', count: 1 }, { term: 'tent', count: 1 }], source: 'text' });
    const pdf = await upload(s, 'pages.pdf', tiny_pdf(['One', '', 'Three']), 'application/pdf');
    const [pages] = (await s.json('GET', `/api/files/${pdf.id}`)).body.reps;
    assert.deepEqual(pages.data, { pages: [{ page: 1, text: 'One' }, { page: 2, text: '' }, { page: 3, text: 'Three' }] });
    // Each word of a picture comes with its box in image pixels and tesseract's confidence.
    const sign = await upload(s, 'sign.png', text_png('Hello brave world'), 'image/png');
    const [ocr] = (await s.json('GET', `/api/files/${sign.id}`)).body.reps;
    assert.deepEqual(ocr.data.words.map((w) => w.text), ['Hello', 'brave', 'world']);
    for (const { conf, bbox } of ocr.data.words) {
      assert.ok(conf > 60 && conf <= 100, `confidence ${conf}`);
      assert.ok(bbox[0] < bbox[2] && bbox[1] < bbox[3], `box ${bbox}`);
    }
    // Left to right, one line.
    const [first, second, third] = ocr.data.words.map((w) => w.bbox);
    assert.ok(first[2] <= second[0] && second[2] <= third[0]);
    assert.ok(Math.abs(first[1] - third[1]) < 10);
    assert.equal((await s.json('GET', '/api/files/f_missing')).status, 404);
    assert.equal((await s.json('POST', '/api/files/f_missing/extract', {})).status, 404);
  });

  it("joins a picture's words into lines and paragraphs", () => {
    const row = (block, par, line, word, text, conf = '91.5') => ['5', '1', block, par, line, word, '10', '20', '30', '40', conf, text].join('\t');
    const tsv = [
      'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext',
      ['1', '1', '0', '0', '0', '0', '0', '0', '640', '480', '-1', ''].join('\t'),
      row('1', '1', '1', '1', 'Shopping'),
      row('1', '1', '1', '2', 'list'),
      row('1', '1', '2', '1', 'eggs'),
      row('1', '1', '2', '2', '   ', '95'), // a space read as a word is no word
      row('2', '1', '1', '1', 'Call', '42.26'),
      row('2', '1', '1', '2', 'Anna'),
      '',
    ].join('\n');
    const { words, text } = parse_ocr_tsv(tsv);
    assert.equal(text, 'Shopping list\neggs\n\nCall Anna');
    assert.deepEqual(words[3], { text: 'Call', conf: 42.3, bbox: [10, 20, 40, 60] });
    assert.equal(words.length, 5);
    assert.deepEqual(parse_ocr_tsv(''), { words: [], text: '' });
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
