// A write inside another write is part of its transaction: both land together, and when the inner one fails the
// outer one fails whole and leaves nothing, also when the outer caught the error and went on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Store } from '../lib/store.mjs';
import { ulid_like } from '../testing/server.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-writes-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('a write inside another lands with it, or fails it whole', () => {
  const store = new Store(path.join(dir, 'notes.db'));
  const note = ulid_like();
  store.apply_ops([{ type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'a note', entry_id: null }]);
  const fact = (value) => store.add_fact({ entity: note, attribute: 'you.test/v', value, source: 'person', replaces: 'none' });
  const text = () => store.live_block(note).text;
  const values = () => store.facts_of(note, 'you.test/v').map((f) => f.value).sort();
  // The inner write changes the note's words too (a change number of its own) before it fails.
  const inner_fails = (value) =>
    store.write(() => {
      fact(value);
      store.apply_ops([{ type: 'update', id: note, text: value }]);
      throw new Error('the inner write failed');
    });
  const cases = [
    ['the inner write lands with the outer', () => store.write(() => [fact('outer'), store.write(() => fact('inner'))]), null, ['inner', 'outer']],
    ['the inner write fails, uncaught', () => store.write(() => [fact('before'), inner_fails('inner')]), /inner write failed/, []],
    [
      'the inner write fails, caught, and the outer goes on',
      () =>
        store.write(() => {
          fact('before');
          try {
            inner_fails('inner');
          } catch {
            // went on
          }
          return fact('after');
        }),
      /inner write failed/,
      [],
    ],
  ];
  for (const [name, run, refused, landed] of cases) {
    store.write(() => store.end_facts(note, 'you.test/v', () => true));
    const seq = store.seq();
    const events = store.events.page({ limit: 1000 }).length;
    if (refused) assert.throws(run, refused, name);
    else run();
    assert.deepEqual(values(), landed, name);
    assert.equal(store.events.page({ limit: 1000 }).length, events + landed.length, name);
    assert.equal(store.seq(), seq, name);
    assert.equal(text(), 'a note', name);
  }
  // The store writes on after a failure.
  fact('later');
  assert.deepEqual(values(), ['later']);
  store.close();
});
