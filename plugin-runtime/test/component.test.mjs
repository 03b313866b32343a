// The built JS-runtime components, run under Node.js with a JavaScript host of the plugin world.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  COMPONENTS, call, componentInterfaces, componentPath, importAllowed, makeHost, refuse, root, transpile,
} from '../peer/peer.mjs';

const readingSource = readFileSync(join(root, 'peer/fixtures/reading.cjs'), 'utf8');

// A small plugin that exercises the run context; its computation "t.echo" calls the host.
const echoSource = `
module.exports = {
  id: 'test.echo', name: 'Echo', version: '0.1.0',
  computations: [{
    id: 't.echo', version: 3,
    keys: (ctx) => ctx.host.children('root'),
    load(ctx, key) { ctx.depend('other-' + key); return { key, text: ctx.host.block(key)?.text ?? null }; },
    run(ctx, items) {
      for (const { key, input } of items) {
        const wrote = ctx.write(key, () => {
          ctx.host.setValue(key, 'echo/text', input.text, { confidence: 0.5 });
        });
        if (!wrote) ctx.host.store.set('skipped/' + key, true);
      }
    },
  }, {
    id: 't.fail', version: 1, load: () => null,
    run() { throw new Error('boom in run'); },
  }, {
    id: 't.throwString', version: 1, load: () => null,
    run() { throw 'plain text'; },
  }, {
    id: 't.refused', version: 1, load: () => null,
    run(ctx) {
      try { ctx.host.store.set('k', 1); } catch (e) { throw e.name + '/' + e.kind + '/' + e.message; }
    },
  }, {
    id: 't.options', version: 1, load: () => null,
    run(ctx) {
      ctx.host.setValue('e', 'a/b', 1);
      ctx.host.setValue('e', 'a/b', 2, { confidence: null, anchor: null });
      ctx.host.setValue('e', 'a/b', 3, { confidence: 0.25, anchor: { start: 1, end: 4, quote: 'abc' }, inputs: { x: 1 } });
    },
  }, {
    id: 't.steps', version: 1, load: () => null,
    run(ctx) {
      const cached = ctx.step('cached', () => { throw new Error('must not run'); });
      const fresh = ctx.step('fresh', () => ({ n: 1 }));
      const each = ctx.stepEach('each', ['a', 'b', 'c'], (keys) => ({ [keys[0]]: 'x' + keys[0] }));
      ctx.host.store.set('out', { cached, fresh, each });
    },
  }, {
    id: 't.stream', version: 1, load: () => null,
    run(ctx) {
      const kept = ctx.streamOwnBlock({ slot: 'answer', under: 'b1' });
      kept.append('Hel'); kept.append('lo');
      ctx.write('b1', () => { ctx.host.store.set('id', kept.done()); });
      ctx.streamOwnBlock({ slot: 'left', under: 'b1' }).append('never finished');
    },
  }, {
    id: 't.stream-throws', version: 1, load: () => null,
    run(ctx) {
      ctx.streamOwnBlock({ slot: 'half', under: 'b1' }).append('half');
      throw new Error('gave up');
    },
  }, {
    id: 't.reach', version: 1, load: () => null,
    run(ctx) {
      const r = ctx.net.fetch('https://api.example/x', { method: 'POST', headers: { 'content-type': 'text/plain' }, body: 'hé', secret: 'key' });
      const avail = ctx.ai.available();
      if (ctx.ai.available.decider !== 'd1') throw new Error('available is not readable as a property');
      const files = ctx.files.granted();
      const text = ctx.files.text(files[0].id, { offset: 5, length: 10 });
      const id = ctx.suggest({ about: ['b1'], kind: 'book', title: 'Read it', actions: [{ label: 'Open', op: 'open', args: { id: 'b1' } }], place: 'today', expires: 1700000000000 });
      const answer = ctx.ai.structured('summarise', { schema: { type: 'object' }, input: 'text', maxTokens: 50 });
      const thread = ctx.host.thread('b1', { limit: 3 });
      ctx.host.store.set('seen', { status: r.status, ok: r.ok, body: r.json(), type: r.headers['content-type'], avail, files, text, id, answer, thread });
      ctx.host.store.set('gone', null);
    },
  }, {
    id: 't.asyncFail', version: 1, load: () => null,
    async run() { await null; throw new Error('late failure'); },
  }, {
    id: 't.async', version: 1, load: async (ctx, key) => { await null; return key; },
    async run(ctx, items) {
      const v = await ctx.step('s', async () => { await null; return 7; });
      await ctx.write(items[0].key, async () => { await null; ctx.host.setValue(items[0].key, 'a/s', v); });
    },
  }],
};`;

for (const component of COMPONENTS) {
  const path = componentPath(component.name);

  describe(`${component.engine} component ${component.name}`, { skip: existsSync(path) ? false : 'not built: npm run build' }, () => {
    let peer;
    before(async () => { peer = await transpile(path); });
    after(() => peer?.dispose());

    async function load(source, replies = {}, filename = 'background.js') {
      const host = makeHost(replies);
      const instance = await peer.instantiate(host);
      const init = call(instance.runtime.init, source, filename);
      return { host, instance, init, c: instance.computations };
    }

    test('imports only what the runner allows and exports runtime and computations', () => {
      const { imports, exports } = componentInterfaces(path);
      assert.ok(imports.length > 0);
      assert.deepEqual(imports.filter((i) => !importAllowed(i)), []);
      assert.ok(imports.includes('tovrin:plugin/notes@0.1.0'));
      assert.deepEqual(exports, ['tovrin:plugin/runtime@0.1.0', 'tovrin:plugin/computations@0.1.0']);
      // The allow-list itself: socket creation and other families are refused.
      assert.equal(importAllowed('wasi:sockets/tcp-create-socket@0.2.12'), false);
      assert.equal(importAllowed('wasi:http/types@0.2.12'), false);
      assert.equal(importAllowed('tovrin:plugin/notes'), false);
    });

    test('init evaluates the source; keys, load and run reach the host', async () => {
      const { init, c, host } = await load(echoSource, {
        'notes.children': ['b1', 'b2'],
        'notes.block': (id) => ({ id, text: `text of ${id}`, parentId: undefined, createdAt: 5n, updatedAt: 6n, author: 'user', madeBy: undefined }),
        'writes.begin': (key) => key !== 'b2',
        'writes.setValue': 'fact-1',
      });
      assert.deepEqual(init, { ok: undefined });
      const manifest = JSON.parse(call(c.manifest).ok);
      assert.equal(manifest.id, 'test.echo');
      assert.deepEqual(manifest.computations.slice(0, 2).map((x) => [x.id, x.version, x.hasKeys]), [['t.echo', 3, true], ['t.fail', 1, false]]);

      assert.deepEqual(call(c.keys, 't.echo'), { ok: ['b1', 'b2'] });
      assert.deepEqual(call(c.keys, 't.fail'), { ok: [] });
      assert.deepEqual(JSON.parse(call(c.load, 't.echo', 'b1').ok), { key: 'b1', text: 'text of b1' });
      assert.deepEqual(call(c.load, 't.fail', 'b1'), { ok: undefined });
      assert.ok(host.calls.some(([n, e]) => n === 'notes.depend' && e === 'other-b1'));

      host.calls.length = 0;
      const items = [{ key: 'b1', input: '{"key":"b1","text":"hello"}' }, { key: 'b2', input: '{"key":"b2","text":"x"}' }];
      assert.deepEqual(call(c.run, 't.echo', items), { ok: undefined });
      const names = host.calls.map(([n]) => n);
      assert.deepEqual(names, ['writes.begin', 'writes.setValue', 'writes.end', 'writes.begin', 'store.set']);
      const setValue = host.calls[1];
      assert.deepEqual(setValue.slice(1, 4), ['b1', 'echo/text', '"hello"']);
      assert.deepEqual(host.calls[4].slice(1), ['skipped/b2', 'true']);
      assert.match(call(c.run, 't.nope', []).error, /no computation "t\.nope"/);
    });

    test('a syntax error in the source is init\'s error text', async () => {
      const { init, c } = await load('module.exports = { id: "x", computations: [ };', {}, 'broken.js');
      assert.match(init.error, /^broken\.js: SyntaxError/);
      assert.match(call(c.manifest).error, /no plugin is loaded/);
    });

    test('a source without a plugin, or with a bad computation list, is refused at init', async () => {
      for (const [source, pattern] of [
        ['var x = 1;', /defines no plugin/],
        ['module.exports = { name: "no id" };', /the plugin needs an id/],
        ['module.exports = { id: "p", computations: [{ id: "a" }, { id: "a" }] };', /two computations have the id "a"/],
        ['module.exports = { id: "p", computations: [{ version: 1 }] };', /every computation needs an id/],
        ['throw new TypeError("at load time");', /TypeError: at load time/],
      ]) {
        const { init } = await load(source);
        assert.match(init.error ?? '', pattern, source);
      }
    });

    test('console lines reach the parent as log lines, also while the plugin loads', async () => {
      const source = `console.warn('loading', { n: 1n }); module.exports = { id: 'p', computations: [
        { id: 'c', run() { console.error(new Error('bad')); console.debug('d', 2); } }] };`;
      const { init, c, host } = await load(source);
      assert.deepEqual(init, { ok: undefined });
      assert.deepEqual(call(c.run, 'c', []), { ok: undefined });
      assert.deepEqual(host.logs, [['warn', 'loading {"n":"1"}'], ['error', 'Error: bad'], ['debug', 'd 2']]);
    });

    test('a throw in run is run\'s error text', async () => {
      const { c } = await load(echoSource);
      assert.deepEqual(call(c.run, 't.fail', []), { error: 'Error: boom in run' });
      assert.deepEqual(call(c.run, 't.throwString', []), { error: 'plain text' });
      // the instance keeps working after a plugin error
      assert.deepEqual(call(c.keys, 't.fail'), { ok: [] });
    });

    test('a refused host call reaches plugin code as a HostCallError with its kind', async () => {
      const { c } = await load(echoSource, { 'store.set': refuse('not-allowed', "store.set: its grant doesn't cover store") });
      assert.deepEqual(call(c.run, 't.refused', []), { error: "HostCallError/not-allowed/store.set: its grant doesn't cover store" });
    });

    test('setValue keeps left-out, null and given options apart', async () => {
      const { c, host } = await load(echoSource);
      assert.deepEqual(call(c.run, 't.options', []), { ok: undefined });
      const opts = host.calls.filter(([n]) => n === 'writes.setValue').map((x) => x[4]);
      const norm = (o) => JSON.parse(JSON.stringify(o, (k, v) => (v === undefined ? null : v)));
      assert.deepEqual(norm(opts), [
        { confidence: { tag: 'none' }, anchor: { tag: 'none' }, inputs: null },
        { confidence: { tag: 'some', val: null }, anchor: { tag: 'some', val: null }, inputs: null },
        { confidence: { tag: 'some', val: 0.25 }, anchor: { tag: 'some', val: { start: 1, end: 4, quote: 'abc' } }, inputs: '{"x":1}' },
      ]);
    });

    test('steps reuse cached results and hand new ones over as JSON text', async () => {
      const { c, host } = await load(echoSource, {
        'steps.begin': (name) => (name === 'cached' ? { tag: 'done', val: '{"from":"cache"}' } : { tag: 'compute' }),
        'steps.beginEach': (name, keys) => ({ tag: 'compute', val: keys.slice(1) }),
        'steps.finishEach': (name, pairs) => [['a', '"old"'], ...pairs],
      });
      assert.deepEqual(call(c.run, 't.steps', []), { ok: undefined });
      const finish = host.calls.find(([n]) => n === 'steps.finish');
      assert.deepEqual(finish.slice(1), ['fresh', '{"n":1}']);
      const finishEach = host.calls.find(([n]) => n === 'steps.finishEach');
      assert.deepEqual(finishEach.slice(1), ['each', [['b', '"xb"'], ['c', 'null']]]);
      const stored = JSON.parse(host.calls.find(([n]) => n === 'store.set')[2]);
      assert.deepEqual(stored, { cached: { from: 'cache' }, fresh: { n: 1 }, each: { a: 'old', b: 'xb', c: null } });
    });

    test('own-block streams: done inside a write keeps the block; an unfinished one is dropped at the end of run', async () => {
      const { c, host } = await load(echoSource);
      assert.deepEqual(call(c.run, 't.stream', []), { ok: undefined });
      const seen = host.calls.map(([n, ...a]) => [n, ...a].join(' '));
      assert.deepEqual(seen.filter((l) => l.startsWith('conversation.')), [
        'conversation.streamStart answer b1',
        'conversation.streamAppend 1 Hel',
        'conversation.streamAppend 1 lo',
        'conversation.streamDone 1',
        'conversation.streamDrop 1',
        'conversation.streamStart left b1',
        'conversation.streamAppend 2 never finished',
        'conversation.streamDrop 2',
      ]);
      assert.deepEqual(host.calls.find(([n]) => n === 'store.set').slice(1), ['id', '"block-1"']);

      // A run that throws drops its open streams too, and the next run's streams are its own.
      host.calls.length = 0;
      assert.match(call(c.run, 't.stream-throws', []).error, /gave up/);
      assert.deepEqual(call(c.run, 't.stream', []), { ok: undefined });
      const conversation = host.calls.map(([n, ...a]) => [n, ...a].join(' ')).filter((l) => l.startsWith('conversation.'));
      assert.deepEqual(conversation.slice(0, 3), [
        'conversation.streamStart half b1', 'conversation.streamAppend 3 half', 'conversation.streamDrop 3',
      ]);
      assert.equal(conversation.filter((l) => l.startsWith('conversation.streamDrop')).length, 3);
    });

    test('the run context reaches net, ai, files, suggest and conversation in the world\'s types', async () => {
      const { c, host } = await load(echoSource, {
        'net.fetch': { status: 201, headers: [['Content-Type', 'application/json']], body: new TextEncoder().encode('{"a":[1]}') },
        'ai.available': { claude: true, decider: 'd1', capabilities: [
          { name: 'write', route: { provider: 'tinfoil', model: 'm', privacy: 'attested' }, missing: undefined },
          { name: 'find-personal', route: undefined, missing: { code: 'no-ai', reason: 'No AI here' } },
        ] },
        'files.granted': [{ id: 'f1', sha256: 'ab', name: 'a.txt', mime: 'text/plain', size: 12n, createdAt: 99n }],
        'files.read': new TextEncoder().encode('ünï'),
        'ai.structured': '{"summary":"s"}',
        'conversation.thread': [{ id: 't1', text: 'hi', author: 'user', depth: 0 }],
      });
      assert.deepEqual(call(c.run, 't.reach', []), { ok: undefined });
      const byName = (n) => host.calls.find(([x]) => x === n).slice(1);
      const [req] = byName('net.fetch');
      assert.equal(req.method, 'POST');
      assert.deepEqual(req.headers, [['content-type', 'text/plain']]);
      assert.deepEqual([...req.body], [0x68, 0xc3, 0xa9]);
      assert.equal(req.secret, 'key');
      assert.deepEqual(byName('files.read'), ['f1', 5n, 10]);
      const [s] = byName('suggest.post');
      assert.equal(s.place, 'today');
      assert.equal(s.expires, 1700000000000n);
      assert.deepEqual(s.actions[0].args, '{"id":"b1"}');
      const [structured] = byName('ai.structured');
      assert.equal(structured.schema, '{"type":"object"}');
      assert.equal(structured.maxTokens, 50);
      assert.deepEqual(byName('conversation.thread').slice(1), [false, 3]);
      assert.deepEqual(byName('store.delete'), ['gone']);
      const seen = JSON.parse(host.calls.find(([n, k]) => n === 'store.set' && k === 'seen')[2]);
      assert.deepEqual(seen, {
        status: 201, ok: true, body: { a: [1] }, type: 'application/json',
        avail: {
          claude: true, decider: 'd1', write: { provider: 'tinfoil', model: 'm', privacy: 'attested' }, decide: null, embed: null,
          transcribe: null, see: null, findPersonal: null, why: { findPersonal: { code: 'no-ai', reason: 'No AI here' } },
        },
        files: [{ id: 'f1', sha256: 'ab', name: 'a.txt', mime: 'text/plain', size: 12, created_at: 99 }],
        text: 'ünï', id: 'suggestion-1', answer: { summary: 's' }, thread: [{ id: 't1', text: 'hi', author: 'user', depth: 0 }],
      });
    });

    if (component.engine === 'SpiderMonkey') {
      test('asynchronous plugin functions are awaited', async () => {
        const { c, host } = await load(echoSource);
        assert.deepEqual(call(c.load, 't.async', 'k1'), { ok: '"k1"' });
        assert.deepEqual(call(c.run, 't.async', [{ key: 'k1', input: 'null' }]), { ok: undefined });
        const names = host.calls.map(([n]) => n);
        assert.deepEqual(names, ['steps.begin', 'steps.finish', 'writes.begin', 'writes.setValue', 'writes.end']);
        assert.deepEqual(call(c.run, 't.asyncFail', []), { error: 'Error: late failure' });
      });
    } else {
      test('asynchronous plugin functions are refused with a clear error', async () => {
        const { c } = await load(echoSource);
        assert.match(call(c.load, 't.async', 'k1').error, /returned a promise; this runtime calls plugin functions synchronously/);
      });
    }

    if (component.unicodePatterns) {
      test('the sample plugin you.reading detects a title and an author', async () => {
        const paragraphs = {
          b1: 'Want to read “The Left Hand of Darkness” by Ursula K. Le Guin soon',
          b2: 'Groceries: milk, eggs',
          b3: 'From the assistant',
        };
        const { init, c, host } = await load(readingSource, {
          'notes.block': (id) => ({ id, text: paragraphs[id], parentId: undefined, createdAt: 1n, updatedAt: 2n, author: id === 'b3' ? 'plugin:x' : 'user', madeBy: undefined }),
          'notes.isUserOrigin': (origin) => origin === 'user',
          'writes.setValue': (e, a) => `${e}:${a}`,
        });
        assert.deepEqual(init, { ok: undefined });
        assert.equal(JSON.parse(call(c.manifest).ok).id, 'you.reading');
        const input = call(c.load, 'reading.detect', 'b1').ok;
        assert.equal(JSON.parse(input), paragraphs.b1);
        assert.deepEqual(call(c.load, 'reading.detect', 'b3'), { ok: undefined });

        host.calls.length = 0;
        const items = [{ key: 'b1', input }, { key: 'b2', input: JSON.stringify(paragraphs.b2) }];
        assert.deepEqual(call(c.run, 'reading.detect', items), { ok: undefined });
        const sets = host.calls.filter(([n]) => n === 'writes.setValue').map(([, e, a, v, o]) => [e, a, v, o.anchor]);
        const quote = 'read “The Left Hand of Darkness” by Ursula K. Le Guin ';
        assert.deepEqual(JSON.parse(JSON.stringify(sets)), [
          ['b1', 'reading/title', '"The Left Hand of Darkness"', { tag: 'some', val: { start: 8, end: 8 + quote.length, quote } }],
          ['b1', 'reading/author', '"Ursula K. Le Guin"', { tag: 'none' }],
          ['b2', 'reading/title', 'null', { tag: 'none' }],
          ['b2', 'reading/author', 'null', { tag: 'none' }],
        ]);
      });
    } else {
      test('the sample plugin you.reading is refused at init: this engine lacks Unicode property patterns', async () => {
        const { init } = await load(readingSource);
        assert.match(init.error, /SyntaxError/);
      });
    }
  });
}
