#!/usr/bin/env node
// Speed of the page's store with 10,000 and 100,000 blocks: first load, merging 1,000 announced changes,
// `visibleOrder`, a typed character reaching the store, and the next line found after a typed character (as ArrowDown
// asks for it). Each figure is reported as a ratio against a peer that does the least the same job needs (plain Maps
// and loops over the same data), measured in the same process.
// Both sides are timed by ../lib/timing.mjs; `--check` runs every case once on 300 blocks.
// Run from the repository root: node bench/web/store-bench.mjs [--check]  (needs web/node_modules: scripts/bootstrap)
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const webRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const require = createRequire(join(webRoot, 'package.json'));
const { createServer } = await import(pathToFileURL(require.resolve('vite')).href);
const { checking, timed } = await import('../lib/timing.mjs');

const vite = await createServer({
  root: webRoot,
  configFile: false,
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false, ws: false },
  appType: 'custom',
});
const { AppStore } = await vite.ssrLoadModule('/src/store/appStore.ts');
const { emptyDerived } = await vite.ssrLoadModule('/src/store/model/derived.ts');

/** A realistic outline: notes of 1 to 40 paragraphs, some nested two levels deep. */
function makeBlocks(count) {
  const blocks = [];
  let n = 0;
  const key = (i) => `a${i.toString(36).padStart(4, '0')}`;
  while (blocks.length < count) {
    const note = `n${n++}`;
    blocks.push(row(note, null, key(n)));
    const size = 1 + ((n * 7919) % 40);
    let last = note;
    for (let i = 0; i < size && blocks.length < count; i++) {
      const parent = i % 5 === 4 ? last : note;
      const id = `${note}p${i}`;
      blocks.push(row(id, parent, key(i)));
      if (parent === note) last = id;
    }
  }
  return blocks;
}

function row(id, parent, orderKey) {
  return {
    id,
    text: `Paragraph ${id} with some ordinary text in it`,
    parent_id: parent,
    order_key: orderKey,
    session_id: 's1',
    entry_id: 'e1',
    created_at: 1_700_000_000_000,
    updated_at: 1_700_000_000_000,
    author: 'user',
    author_label: null,
    made_by: null,
    made_by_label: null,
  };
}

const api = (blocks, changes) => ({
  getState: async () => ({ seq: 1, blocks, files: [], attachments: [], derived: emptyDerived() }),
  getBlocksSince: async () => changes,
  postOps: async () => ({ created: [] }),
  getDerived: async () => emptyDerived(),
  sendOpsOnExit: () => undefined,
});

/** Median time of `runs` runs of `fn` (async allowed), in ms; `name` starts with "peer" for a peer's. */
async function time(name, runs, fn) {
  const samples = [];
  for (let i = 0; i < runs; i++) samples.push(await timed(name, () => fn(i)));
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

function peerChildren(blocks) {
  const map = new Map();
  for (const b of blocks) {
    const list = map.get(b.parent_id);
    if (list) list.push(b);
    else map.set(b.parent_id, [b]);
  }
  for (const list of map.values()) list.sort((a, b) => (a.order_key < b.order_key ? -1 : a.order_key > b.order_key ? 1 : 0));
  return map;
}

const results = [];
function report(size, what, ms, peerMs) {
  results.push({ size, what, ms, peerMs });
  console.log(
    `${String(size).padStart(7)} blocks  ${what.padEnd(28)} ${ms.toFixed(3).padStart(9)} ms   peer ${peerMs
      .toFixed(3)
      .padStart(9)} ms   ratio ${(ms / peerMs).toFixed(2)}`,
  );
}

for (const size of checking ? [300] : [10_000, 100_000]) {
  const blocks = makeBlocks(size);
  const runs = checking ? 1 : size > 50_000 ? 5 : 15;

  // First load: snapshot to a store with its children index built.
  const load = await time('project: first load', runs, async () => {
    const store = new AppStore(api(blocks));
    await store.load();
    store.children(null);
  });
  const loadPeer = await time('peer: first load', runs, async () => {
    const map = new Map(blocks.map((b) => [b.id, b]));
    peerChildren([...map.values()]);
  });
  report(size, 'first load', load, loadPeer);

  // Merging 1,000 changed blocks announced by the server.
  const changed = blocks.slice(0, 1000).map((b) => ({ ...b, text: `${b.text} (changed)`, updated_at: b.updated_at + 1 }));
  const store = new AppStore(api(blocks, { seq: 2, blocks: changed, gone: [] }));
  await store.load();
  const merge = await time('project: merge', runs, async () => {
    await store.applyBlockChanges();
    store.children(null);
  });
  const mergeMap = new Map(blocks.map((b) => [b.id, b]));
  const mergePeer = await time('peer: merge', runs, async () => {
    for (const b of changed) mergeMap.set(b.id, b);
    peerChildren([...mergeMap.values()]);
  });
  report(size, 'merge 1,000 changes', merge, mergePeer);

  // visibleOrder over the whole notes page, walked again: a fold toggled and back moves the tree's stamp (the order
  // is kept from one stamp to the next), the children lists stay built.
  const folded = blocks[0].id;
  const order = await time('project: visibleOrder', runs, async () => {
    store.setCollapsed(folded, true);
    store.setCollapsed(folded, false);
    store.visibleOrder();
  });
  const orderPeer = await time('peer: visibleOrder', runs, async () => {
    const kids = peerChildren(blocks);
    const out = [];
    const walk = (id) => {
      out.push(id);
      for (const c of kids.get(id) ?? []) walk(c.id);
    };
    for (const note of kids.get(null) ?? []) walk(note.id);
  });
  report(size, 'visibleOrder', order, orderPeer);

  // A typed character: setText on one paragraph, as the editor calls it for every keystroke.
  const target = blocks[Math.floor(blocks.length / 2)].id;
  let text = store.blocks.get(target).text;
  const typeRuns = checking ? 20 : 2000;
  const typed = await time('project: typed characters', checking ? 1 : 5, async () => {
    for (let i = 0; i < typeRuns; i++) {
      text += 'x';
      store.setText(target, text);
    }
  });
  store.flushAllText();
  const peerMap = new Map(blocks.map((b) => [b.id, b]));
  let peerText = peerMap.get(target).text;
  const typedPeer = await time('peer: typed characters', checking ? 1 : 5, async () => {
    for (let i = 0; i < typeRuns; i++) {
      peerText += 'x';
      peerMap.set(target, { ...peerMap.get(target), text: peerText, updated_at: Date.now() });
    }
  });
  report(size, `typed character (x${typeRuns})`, typed, typedPeer);

  // The line after the edited one, as ArrowDown asks for it after a typed character (typing moves no line).
  const travel = await time('project: next line', runs, async () => {
    text += 'y';
    store.setText(target, text);
    store.neighbor(target, 1);
  });
  store.flushAllText();
  const shownOrder = store.visibleOrder();
  const travelPeer = await time('peer: next line', runs, async () => {
    peerText += 'y';
    peerMap.set(target, { ...peerMap.get(target), text: peerText, updated_at: Date.now() });
    void shownOrder[shownOrder.indexOf(target) + 1];
  });
  report(size, 'next line after a typed char', travel, travelPeer);
  await store.drain().catch(() => undefined);
}

await vite.close();
console.log(JSON.stringify({ results }));
process.exit(0);
