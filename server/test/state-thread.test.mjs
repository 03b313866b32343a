import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { temp_dir } from '../testing/server.mjs';

const STORE = new URL('../lib/store.mjs', import.meta.url).href;

// A process that opens a store, reads its state as `mode` says, closes the store and then simply ends: it prints
// what the reading saw and whether the write-ahead file is gone (SQLite removes it when the last connection to
// the file closes, so it stays while the state's thread still holds one). A thread left running keeps the
// process from ending.
const SCRIPT = `
import fs from 'node:fs';
import { Store } from ${JSON.stringify(STORE)};
const [file, mode] = process.argv.slice(2);
const store = new Store(file);
store.apply_ops(Array.from({ length: 300 }, (_, i) => ({
  type: 'create', id: 'b' + String(i).padStart(4, '0'), parent_id: null, order_key: 'a' + i, text: 'text ' + i, entry_id: null,
})));
const seen = {};
if (mode === 'in the middle of a load') {
  const state = await store.state_reader();
  const pages = state.pages()[Symbol.asyncIterator]();
  seen.first = new TextDecoder().decode((await pages.next()).value).startsWith('{"id":"b0000"');
  store.close();
  seen.next = await pages.next().then(() => 'a page', (err) => err.message);
  state.close();
} else if (mode === 'while the thread starts') {
  const state = store.state_reader();
  store.close();
  seen.state = await state.then(() => 'a state', (err) => err.message);
} else if (mode === 'after two loads') {
  for (let i = 0; i < 2; i += 1) {
    const state = await store.state_reader();
    let text = state.head;
    for await (const page of state.pages()) text += new TextDecoder().decode(page) + ',';
    state.close();
    seen.blocks = JSON.parse(text.slice(0, -1) + state.tail).blocks.length;
  }
  store.close();
}
seen.wal = fs.existsSync(file + '-wal');
console.log(JSON.stringify(seen));
`;

function run(dir, file, mode) {
  const script = path.join(dir, 'read.mjs');
  fs.writeFileSync(script, SCRIPT);
  const child = spawn(process.execPath, [script, file, mode], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (err += chunk));
  return new Promise((resolve, reject) => {
    // Generous: only a process kept alive by a thread it left running comes near this.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the process did not end by itself (${mode}): ${err}`));
    }, 60_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`exit ${code}: ${err}`));
      else resolve(JSON.parse(out));
    });
  });
}

describe("the state's thread", () => {
  it('ends with its store and closes its connections, whenever the store closes', async () => {
    const cases = [
      ['in the middle of a load', { first: true, next: 'the notes store is closed', wal: false }],
      ['while the thread starts', { state: 'the state thread ended', wal: false }],
      ['after two loads', { blocks: 300, wal: false }],
    ];
    const dir = temp_dir();
    try {
      for (const [mode, expected] of cases) {
        const file = path.join(dir, `${mode.replaceAll(' ', '-')}.db`);
        assert.deepEqual(await run(dir, file, mode), expected, mode);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
