// The event log keeps its newest events only, and never the one fact it is asked about for a plugin's block: that
// the person edited it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { EventLog } from '../lib/event_log.mjs';
import { Store } from '../lib/store.mjs';
import { ulid_like } from '../testing/server.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-event-log-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('keeps the newest events, and the person’s edit of a plugin’s block however old', () => {
  const store = new Store(path.join(dir, 'notes.db'));
  const KEEP = 50;
  store.events = new EventLog(store.db, { keep: KEEP });
  const theirs = ulid_like();
  const mine = ulid_like();
  store.add_plugin_block({ id: theirs, parent_id: null, order_key: 'a0', text: 'Its summary', plugin: 'you.digest', label: 'Digest' });
  store.apply_ops([{ type: 'update', id: theirs, text: 'Its summary, with my words' }]);
  store.apply_ops([{ type: 'create', id: mine, parent_id: null, order_key: 'a1', text: 'Draft 0', entry_id: null }]);
  for (let i = 1; i <= 400; i += 1) store.apply_ops([{ type: 'update', id: mine, text: `Draft ${i}` }]);

  const kept = store.events.page({ limit: 1000 });
  // Trimmed a batch at a time: at most a batch beyond the cap, and the edit of the plugin's block.
  assert.ok(kept.length >= KEEP && kept.length <= KEEP + store.events.trim_every + 1, `${kept.length} events kept`);
  assert.equal(kept[0].value, 'Draft 400');
  const drafts = kept.filter((e) => e.entity === mine).map((e) => Number(e.value.slice('Draft '.length)));
  assert.deepEqual(drafts, drafts.map((_, i) => 400 - i), 'the newest drafts, none missing between them');
  assert.deepEqual(
    kept.filter((e) => e.entity === theirs).map((e) => [e.name, e.origin, e.value]),
    [['block.updated', 'user', 'Its summary, with my words']],
  );
  assert.deepEqual(store.plugin_block_counts('you.digest'), { blocks: 1, edited: 1 });
  // Paging on from the oldest kept event finds nothing older than what was kept.
  assert.deepEqual(store.events.page({ before: kept.at(-1).seq }), []);
  store.db.close();
});

test('a batch records each block it makes in the order made, with its text as written, before its other changes', () => {
  const store = new Store(path.join(dir, 'batch.db'));
  const [note, a, b] = [ulid_like(), ulid_like(), ulid_like()];
  const texts = ['Plans "for" the\tweek', 'line one\nline two \\ back\u0001slash', 'emoji 🌱 and ünïcödé \u2028 end'];
  store.apply_ops([
    { type: 'create', id: note, parent_id: null, order_key: 'a0', text: texts[0], entry_id: null },
    { type: 'create', id: a, parent_id: note, order_key: 'a0', text: texts[1], entry_id: null },
    { type: 'update', id: a, text: 'changed at once' },
    { type: 'create', id: b, parent_id: note, order_key: 'a1', text: texts[2], entry_id: null },
    { type: 'move', id: b, parent_id: note, order_key: 'Zz' },
  ]);
  const theirs = ulid_like();
  store.add_plugin_block({ id: theirs, parent_id: note, order_key: 'a2', text: 'Its line', plugin: 'you.digest', label: 'Digest' });

  const events = store.events.page({ limit: 100 }).reverse();
  assert.deepEqual(
    events.map((e) => [e.name, e.entity, e.value, e.origin, e.depth]),
    [
      ['block.created', note, texts[0], 'user', 0],
      ['block.created', a, texts[1], 'user', 0],
      ['block.updated', a, 'changed at once', 'user', 0],
      ['block.created', b, texts[2], 'user', 0],
      ['block.moved', b, note, 'user', 0],
      ['block.created', theirs, 'Its line', 'plugin:you.digest', 1],
    ],
  );
  // One transaction each, numbered after its first event.
  assert.deepEqual(events.map((e) => e.tx), [...Array(5).fill(events[0].seq), events[5].seq]);
  // Each block's history begins with its creation, under its parent, with its first words.
  const first = (id) => store.history(id).at(-1);
  assert.deepEqual([note, b, theirs].map((id) => [first(id).kind, first(id).text, first(id).to_id]), [
    ['created', texts[0], null],
    ['created', texts[2], note],
    ['created', 'Its line', note],
  ]);
  assert.deepEqual(store.history(a).map((h) => [h.kind, h.text]), [['created', 'changed at once']]);
  store.db.close();
});
