// tovrin-plugin-runner driven over its pipes with the real JS-runtime components: frame sequences and the
// exact frames and exit statuses they give, budgets, host calls, the cache and the load log.
import { after, test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { callMessage, componentPath, encode, initMessage, repo, runnerPath, startRunner, stopAll, windowsBuild } from './parent.mjs';

after(stopAll);

const QJS = componentPath('tovrin_plugin_qjs.wasm');
const SM = componentPath('tovrin_plugin_js.wasm');
const skip = !runnerPath || !existsSync(QJS) ? 'runner or components not built' : false;
const made = [];
const tmp = () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovrin-runner-test-'));
  made.push(dir);
  return dir;
};
after(() => {
  for (const dir of made) rmSync(dir, { recursive: true, force: true });
});

// A plugin with one computation per behaviour the tests need.
const PLUGIN = `module.exports = { id: 'test.plugin', computations: [
  { id: 'echo', version: 1, keys() { return ['a', 'b']; }, load(ctx, key) { return { key }; },
    run(ctx, items) { for (const i of items) console.log(i.key + '=' + JSON.stringify(i.input)); } },
  { id: 'get', version: 1, run(ctx) { console.log('got ' + JSON.stringify(ctx.host.store.get('k'))); } },
  { id: 'set', version: 1, run(ctx) { ctx.host.store.set('k', { n: 1 }); console.log('set'); } },
  { id: 'block', version: 1, run(ctx) { console.log(JSON.stringify(ctx.host.block('b1'))); } },
  { id: 'loop', version: 1, run() { for (;;) {} } },
  { id: 'grow', version: 1, run() { const keep = []; for (;;) keep.push(new Uint8Array(1 << 20).fill(1)); } },
] };`;

const init = (r, id = 1, extra = {}) => r.request(initMessage(id, PLUGIN, extra), 120_000);
const run = (r, id, computation, items = []) => r.request(callMessage(id, 'run', { computation, items }));
const logs = (r) => r.state.frames.filter((f) => f.value.type === 'log').map((f) => f.value.message);
const ended = async (r) => {
  r.end();
  return r.exited;
};

describe('frames and the message loop', { skip }, () => {
  test('init, then calls of every export, with exact frames', async () => {
    const r = startRunner();
    const done = await init(r);
    assert.deepEqual(Object.keys(done.ok), ['logEntry', 'plugin', 'publicKey', 'runtime']);
    assert.equal(done.ok.plugin, createHash('sha256').update(PLUGIN).digest('hex'));
    assert.equal(done.ok.runtime, createHash('sha256').update(readFileSync(QJS)).digest('hex'));
    const table = [
      [callMessage(2, 'keys', { computation: 'echo' }), { id: 2, ok: ['a', 'b'], type: 'done' }],
      [callMessage(3, 'load', { computation: 'echo', key: 'x' }), { id: 3, ok: { key: 'x' }, type: 'done' }],
      [callMessage(4, 'run', { computation: 'echo', items: [{ key: 'k', input: { v: 2 } }] }), { id: 4, ok: null, type: 'done' }],
      [callMessage(5, 'Manifest'), { error: { kind: 'refused', message: 'no such call: Manifest' }, id: 5, type: 'done' }],
      [{ type: 'call', id: 6 }, { error: { kind: 'refused', message: 'no such call: ' }, id: 6, type: 'done' }],
      [{ type: 'bogus', id: 7 }, { error: { kind: 'refused', message: 'unknown message Some("bogus")' }, id: 7, type: 'done' }],
      [{ id: 8 }, { error: { kind: 'refused', message: 'unknown message None' }, id: 8, type: 'done' }],
    ];
    for (const [message, expected] of table) {
      const before = r.state.frames.length;
      await r.request(message);
      const answer = r.state.frames.slice(before).find((f) => f.value.id === message.id && f.value.type === 'done');
      assert.equal(answer.text, JSON.stringify(expected));
    }
    assert.deepEqual(logs(r), ['k={"v":2}']);
    const manifest = await r.request(callMessage(9, 'manifest'));
    assert.equal(manifest.ok.id, 'test.plugin');
    r.send({ type: 'exit' });
    assert.deepEqual(await r.exited, { code: 0, signal: null });
  });

  test('a call before init is refused; the queue is answered in order after the end of input', async () => {
    const r = startRunner();
    r.send(callMessage(1, 'run', { computation: 'echo' }));
    r.send(initMessage(2, PLUGIN));
    r.send(callMessage(3, 'keys', { computation: 'echo' }));
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    const answers = r.state.frames.map((f) => f.text);
    assert.equal(answers[0], '{"error":{"kind":"refused","message":"no plugin loaded (send init first)"},"id":1,"type":"done"}');
    assert.match(answers[1], /^\{"id":2,"ok":\{/);
    assert.equal(answers[2], '{"id":3,"ok":["a","b"],"type":"done"}');
  });

  const badFrames = [
    ['over the limit', Buffer.from([0x01, 0x00, 0x00, 0x01]), 'frame of 16777217 bytes is over the limit'],
    ['empty', encode(''), null],
    ['not JSON', encode('{"type":'), null],
    ['trailing text', encode('{"type":"exit"} x'), null],
    ['nested 128 deep', encode('['.repeat(128) + ']'.repeat(128)), null],
  ];
  for (const [name, bytes, text] of badFrames) {
    test(`a bad frame (${name}) is reported, what was queued is answered, exit status 0`, async () => {
      const r = startRunner();
      r.send(callMessage(1, 'keys'));
      r.raw(bytes);
      r.send(callMessage(2, 'keys')); // never read
      assert.deepEqual(await r.exited, { code: 0, signal: null });
      assert.match(r.state.stderr, /^\[runner\] bad frame from the host: /);
      if (text) assert.equal(r.state.stderr, `[runner] bad frame from the host: ${text}\n`);
      assert.deepEqual(r.state.frames.map((f) => f.value.id), [1]);
    });
  }

  test('127 levels of nesting and whitespace after the value are accepted', async () => {
    const r = startRunner();
    r.raw(encode(`{"type":"call","id":1,"x":${'['.repeat(126)}${']'.repeat(126)}} \n\t`));
    assert.equal((await r.answer(1)).error.message, 'no plugin loaded (send init first)');
    assert.deepEqual(await ended(r), { code: 0, signal: null });
  });

  test('start-up failures: "[runner] " and the long form, exit status 1', async () => {
    // The system's own text for a missing file (Windows's as wine gives it, or as Windows itself words it).
    const missing = windowsBuild
      ? /^\[runner\] (Path not found\.|The system cannot find the path specified\.)\n$/
      : '[runner] No such file or directory\n';
    const cases = [
      [{ component: null }, '[runner] --runtime <path to the JS-runtime component> is required\n'],
      [{ component: null, args: ['--public-key'] }, '[runner] --public-key needs --key\n'],
      [{ component: '/nonexistent/runtime.wasm' }, missing],
    ];
    for (const [options, stderr] of cases) {
      const r = startRunner(options);
      assert.deepEqual(await r.exited, { code: 1, signal: null });
      if (stderr instanceof RegExp) assert.match(r.state.stderr, stderr);
      else assert.equal(r.state.stderr, stderr);
    }
  });

  // A text-mode stream (the Windows C runtime's default) would write an answer's length byte 0x0A as 0x0D 0x0A,
  // read a length byte 0x1A (Ctrl-Z) as the end of input, and turn CR LF into LF so that the next frame starts
  // one byte early.
  test('frame bytes go out unchanged: an answer of 0x10A bytes', async () => {
    const r = startRunner();
    const answerOf = (id) => JSON.stringify({ error: { kind: 'refused', message: 'unknown message Some("ping")' }, id, type: 'done' });
    const id = 'x'.repeat(0x10a - answerOf('').length);
    assert.equal(answerOf(id).length, 0x10a);
    r.send({ type: 'ping', id });
    await r.answer(id);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    assert.equal(r.state.bytes.toString('hex'), Buffer.concat([Buffer.from([0, 0, 0x01, 0x0a]), Buffer.from(answerOf(id))]).toString('hex'));
  });

  test('frame bytes come in unchanged: length bytes 0x1A, CR LF after a body', async () => {
    const r = startRunner();
    const call = (n) => `{"type":"call","id":"${'c'.repeat(n)}"}`;
    const short = call(0x1a - call(0).length);
    const long = call(0x11a - call(0).length);
    assert.deepEqual([short.length, long.length], [0x1a, 0x11a]);
    r.raw(encode(short));
    r.raw(encode(long));
    r.raw(encode('{"type":"call","id":3}\r\n'));
    r.send(callMessage(4, 'keys'));
    for (const answered of [JSON.parse(short).id, JSON.parse(long).id, 3, 4]) {
      assert.equal((await r.answer(answered)).error.message, 'no plugin loaded (send init first)');
    }
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    assert.equal(r.state.stderr, '');
  });
});

describe('host calls', { skip }, () => {
  test('a host call answered by the parent, with exact frames', async () => {
    const r = startRunner({ replies: { 'store.get': { n: [1, 'x'] }, 'store.set': null } });
    await init(r, 1, { grant: { interfaces: ['store', 3, null, 'store'] } });
    await run(r, 2, 'get');
    await run(r, 3, 'set');
    const texts = r.state.frames.slice(1).map((f) => f.text);
    assert.deepEqual(texts, [
      '{"args":["k"],"call":"store.get","id":1,"type":"host"}',
      '{"level":"info","message":"got {\\"n\\":[1,\\"x\\"]}","type":"log"}',
      '{"id":2,"ok":null,"type":"done"}',
      '{"args":["k",{"n":1}],"call":"store.set","id":2,"type":"host"}',
      '{"level":"info","message":"set","type":"log"}',
      '{"id":3,"ok":null,"type":"done"}',
    ]);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
  });

  test('a block reply is read by the reading rules', async () => {
    const replies = [
      [null, 'null'],
      ['a string', '{"id":"","text":"","parent_id":null,"created_at":0,"updated_at":0,"author":"user","madeBy":null}'],
      [{ raw: '{"id":"b1","text":"t","parent_id":5,"created_at":1700000000000.0,"updated_at":-3,"author":null,"madeBy":""}' },
        '{"id":"b1","text":"t","parent_id":null,"created_at":0,"updated_at":-3,"author":"user","madeBy":""}'],
    ];
    for (const [reply, logged] of replies) {
      const r = startRunner({ replies: { 'notes.block': () => (reply?.raw ? { rawOk: reply.raw } : { ok: reply }) } });
      await init(r, 1, { grant: { interfaces: ['notes'] } });
      assert.deepEqual(await run(r, 2, 'block'), { id: 2, ok: null, type: 'done' });
      assert.deepEqual(logs(r), [logged]);
      await ended(r);
    }
  });

  test('refusals and parent errors: trap for notes, error value for store', async () => {
    const cases = [
      // [grant, replies, computation, expected answer kind, expected text in the answer or log]
      [[], {}, 'block', 'trap', "notes.block: its grant doesn't cover notes"],
      [['notes'], { 'notes.block': () => ({ error: { kind: 'unavailable', message: 'down' } }) }, 'block', 'trap', 'notes.block: down'],
      [['notes'], { 'notes.block': () => ({ error: 'x' }) }, 'block', 'trap', 'notes.block: refused'],
      [[], {}, 'set', 'guest', "store.set: its grant doesn't cover store"],
      [['store'], { 'store.set': () => ({ error: { kind: 'budget-reached', message: 'too many' } }) }, 'set', 'guest', 'too many'],
    ];
    for (const [grant, replies, computation, kind, text] of cases) {
      const r = startRunner({ replies });
      await init(r, 1, { grant: { interfaces: grant } });
      const answer = await run(r, 2, computation);
      assert.equal(answer.error?.kind, kind, JSON.stringify(answer));
      assert.ok(answer.error.message.includes(text), answer.error.message);
      if (grant.length === 0) assert.equal(r.state.hostCalls.length, 0);
      if (kind === 'trap') {
        const dead = await run(r, 3, 'echo');
        assert.equal(dead.error.kind, 'dead');
        assert.ok(dead.error.message.startsWith('the plugin was stopped earlier: '));
      }
      await ended(r);
    }
  });

  test('host calls while the plugin loads are refused', async () => {
    const r = startRunner();
    const source = `const v = require('tovrin:plugin/store@0.1.0').get('k'); module.exports = { id: 'x' };`;
    const answer = await r.request(initMessage(1, source, { grant: { interfaces: ['store'] } }), 120_000);
    assert.equal(answer.error.kind, 'trap');
    assert.ok(answer.error.message.includes('store.get: no host calls while the plugin loads'), answer.error.message);
    assert.equal(r.state.hostCalls.length, 0);
    await ended(r);
  });

  test('request ids stay fresh across plugin loads', async () => {
    const r = startRunner({ replies: { 'store.get': 1 } });
    await init(r, 1, { grant: { interfaces: ['store'] } });
    await run(r, 2, 'get');
    await init(r, 3, { grant: { interfaces: ['store'] } });
    await run(r, 4, 'get');
    assert.deepEqual(r.state.hostCalls.map((c) => c.id), [1, 2]);
    await ended(r);
  });

  test('"the host went away" when the input ends while a call waits', async () => {
    const r = startRunner();
    await init(r, 1, { grant: { interfaces: ['store'] } });
    r.send(callMessage(2, 'run', { computation: 'get' }));
    await r.until((s) => s.hostCalls.length === 1);
    r.end();
    const answer = await r.answer(2);
    assert.equal(answer.error.kind, 'trap');
    assert.ok(answer.error.message.includes('the host went away'), answer.error.message);
    assert.deepEqual(await r.exited, { code: 0, signal: null });
  });
});

describe('budgets', { skip }, () => {
  test('a cancel while a host call waits stops the call once the reply is in', async () => {
    let answerLater;
    const r = startRunner({ replies: { 'store.get': () => void (answerLater = true) } });
    await init(r, 1, { grant: { interfaces: ['store'] } });
    r.send(callMessage(2, 'run', { computation: 'get' }));
    const host = await r.until((s) => s.hostCalls[0]);
    r.send({ type: 'cancel' });
    await sleep(100);
    assert.equal(r.state.frames.filter((f) => f.value.id === 2 && f.value.type === 'done').length, 0);
    r.send({ type: 'reply', id: host.id, ok: 1 });
    const answer = await r.answer(2);
    assert.ok(answerLater);
    assert.equal(JSON.stringify(answer), '{"error":{"kind":"cancelled","message":"stopped: cancelled by the host"},"id":2,"type":"done"}');
    await ended(r);
  });

  for (const [waitMs, timeMs] of [[5000, 10_000], [1500, 1000]]) {
    test(`a plugin waiting ${waitMs} ms for a reply under a ${timeMs} ms limit is not stopped`, async () => {
      const r = startRunner();
      await init(r, 1, { grant: { interfaces: ['store'] }, limits: { timeMs } });
      r.send(callMessage(2, 'run', { computation: 'get' }));
      const host = await r.until((s) => s.hostCalls[0]);
      await sleep(waitMs);
      r.send({ type: 'reply', id: host.id, ok: 'late' });
      assert.deepEqual(await r.answer(2), { id: 2, ok: null, type: 'done' });
      assert.deepEqual(logs(r), ['got "late"']);
      await ended(r);
    });
  }

  test('a looping plugin is stopped by its deadline, and by its fuel with a small budget', async () => {
    const byTime = startRunner();
    await init(byTime, 1, { limits: { timeMs: 1000, fuel: 1e15 } });
    const started = Date.now();
    const answer = await run(byTime, 2, 'loop');
    const took = Date.now() - started;
    assert.equal(JSON.stringify(answer), '{"error":{"kind":"deadline","message":"stopped: it ran longer than 1000 ms"},"id":2,"type":"done"}');
    assert.ok(took >= 1000 && took < 3000, `${took} ms`);
    assert.equal((await run(byTime, 3, 'echo')).error.message, 'the plugin was stopped earlier: stopped: it ran longer than 1000 ms');
    await ended(byTime);

    const byFuel = startRunner();
    await init(byFuel, 1, { limits: { fuel: 5_000_000 } });
    assert.equal(JSON.stringify(await run(byFuel, 2, 'loop')),
      '{"error":{"kind":"fuel","message":"stopped: it used up its fuel (a loop that doesn\'t end?)"},"id":2,"type":"done"}');
    await ended(byFuel);
  });

  test('init under a tiny init budget is stopped by fuel', async () => {
    const r = startRunner();
    const answer = await init(r, 1, { limits: { initFuel: 1000 } });
    assert.equal(answer.error.kind, 'fuel');
    await ended(r);
  });

  test('memory over the limit is reported as kind "memory"', async () => {
    const r = startRunner();
    // Fuel and time to spare: memory is the budget that ends the run however slow the machine is.
    await init(r, 1, { limits: { memoryBytes: 48 * 1024 * 1024, fuel: 1e15, timeMs: 600_000 } });
    const answer = await run(r, 2, 'grow');
    assert.equal(answer.error.kind, 'memory');
    assert.match(answer.error.message, /^stopped: it asked for \d+ MiB of memory; its limit is 48 MiB$/);
    assert.equal((await run(r, 3, 'echo')).error.kind, 'dead');
    await ended(r);
  });

  test('a cancel sent between calls is forgotten by the next call', async () => {
    const r = startRunner();
    await init(r, 1);
    r.send({ type: 'cancel' });
    await sleep(50);
    assert.deepEqual(await run(r, 2, 'echo'), { id: 2, ok: null, type: 'done' });
    await ended(r);
  });
});

// A cache file without its trailer: the keyed hash (16 bytes of AES-GMAC, kind 2, or 32 of BLAKE2b, kind 1), a
// 12-byte nonce and the kind. The nonce is drawn afresh for every file written, so only this part repeats.
const compiledForm = (file) => file.subarray(0, file.length - (file[file.length - 1] === 2 ? 16 : 32) - 13);

describe('command line and cache', { skip }, () => {
  test('--imports lists the imports; only the allowed families appear', async () => {
    const r = startRunner({ args: ['--imports'] });
    assert.deepEqual(await r.exited, { code: 0, signal: null });
    const lines = r.state.stdout.split('\n');
    assert.equal(lines.pop(), '');
    assert.ok(lines.length >= 10, r.state.stdout);
    assert.ok(lines.every((l) => /^(wasi:(io|clocks|random|cli|filesystem)\/[a-z-]+@0\.2\.\d+|tovrin:plugin\/[a-z]+@0\.1\.0)$/.test(l)), r.state.stdout);
    assert.ok(lines.includes('tovrin:plugin/notes@0.1.0'));
  });

  test('--tier is no option: it and its word are reported and skipped, and the runner serves as usual', async () => {
    const r = startRunner({ args: ['--tier', 'interpreter'] });
    assert.ok((await init(r)).ok, r.state.stderr);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    assert.equal(r.state.stderr, '[runner] ignoring --tier\n[runner] ignoring interpreter\n');
  });

  // Components written as text and converted with the component tooling.
  const fixture = (name) => {
    const out = join(tmp(), name.replace('.wat', '.wasm'));
    const jco = join(repo, 'plugin-runtime/node_modules/.bin/jco');
    const r = spawnSync(jco, ['parse', join(repo, 'tests/runner/fixtures', name), '-o', out], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return out;
  };

  test('a refused import: listed with REFUSED by --imports (status 0), fatal at a normal start', async () => {
    const component = fixture('refused_import.wat');
    const listing = startRunner({ component, args: ['--imports'] });
    assert.deepEqual(await listing.exited, { code: 0, signal: null });
    assert.equal(listing.state.stdout, 'wasi:io/error@0.2.0\nREFUSED wasi:sockets/network@0.2.0\n');
    const r = startRunner({ component });
    assert.deepEqual(await r.exited, { code: 1, signal: null });
    assert.equal(r.state.stderr, '[runner] the runtime component imports wasi:sockets/network@0.2.0, which plugins may not have\n');
  });

  const linkFailures = [
    ['notes_block_wrong_result.wat', 'component import `tovrin:plugin/notes@0.1.0` has the wrong type', ['instance export `block` has the wrong type', 'type mismatch with results']],
    ['host_call_error_reordered.wat', 'component import `tovrin:plugin/store@0.1.0` has the wrong type', ['type mismatch with results', 'expected variant case named `budget-reached`, found `not-allowed`']],
    ['unknown_function.wat', 'component import `tovrin:plugin/notes@0.1.0` has the wrong type', ['`delete-everything` is not defined']],
  ];
  for (const [name, first, causes] of linkFailures) {
    test(`a component whose imports do not match the plugin world does not start (${name})`, async () => {
      const r = startRunner({ component: fixture(name) });
      assert.deepEqual(await r.exited, { code: 1, signal: null });
      assert.ok(r.state.stderr.startsWith(`[runner] ${first}\n\nCaused by:\n`), r.state.stderr);
      for (const c of causes) assert.ok(r.state.stderr.includes(c), r.state.stderr);
    });
  }

  test('a runtime component without the world\'s exports does not start', async () => {
    const r = startRunner({ component: fixture('no_exports.wat') });
    assert.deepEqual(await r.exited, { code: 1, signal: null });
    assert.equal(r.state.stderr, '[runner] no exported instance named `tovrin:plugin/runtime@0.1.0`\n');
  });

  test('cold then warm cache; a damaged cache file is recompiled and replaced; a cache that cannot be written still starts', async () => {
    const dir = tmp();
    const key = join(tmp(), 'runner.key');
    const hash = createHash('sha256').update(readFileSync(QJS)).digest('hex');
    const file = join(dir, `${hash}-runner-0.1.0.cwasm`);
    const start = async () => {
      const r = startRunner({ args: ['--cache', dir, '--key', key] });
      const t0 = Date.now();
      assert.ok((await init(r)).ok);
      const ms = Date.now() - t0;
      assert.deepEqual(await ended(r), { code: 0, signal: null });
      assert.equal(r.state.stderr, '');
      return ms;
    };
    const cold = await start();
    assert.ok(existsSync(file));
    assert.match(readFileSync(`${key}.cache-key`, 'utf8'), /^[0-9a-f]{64}$/);
    // (On Windows the key's access list names its owner alone, which wine shows as mode bits of its own making;
    // the platform's tests check that list.)
    if (!windowsBuild) assert.equal(statSync(`${key}.cache-key`).mode & 0o077, 0, 'the cache key is readable by its owner only');
    const written = statSync(file).mtimeMs;
    const warm = await start();
    assert.equal(statSync(file).mtimeMs, written, 'a warm start leaves the cache file alone');
    console.log(`# cold ${cold} ms, warm ${warm} ms (start to first init answer, QuickJS component)`);
    const good = readFileSync(file);
    for (const damage of [(b) => b.subarray(0, b.length >> 1), (b) => { b[b.length - 10] ^= 0xff; return b; }, () => Buffer.from('foreign')]) {
      writeFileSync(file, damage(Buffer.from(good)));
      await start();
      assert.ok(compiledForm(readFileSync(file)).equals(compiledForm(good)), 'the damaged file was replaced by a good one');
    }
    assert.deepEqual(readdirSync(dir).filter((f) => !f.endsWith('.cwasm')).length, 0);
    // A cache directory that cannot be made (a file stands in its way; tests run as root, so modes would not
    // stop a write) is passed over: the runner compiles and starts all the same.
    const blocker = join(tmp(), 'blocker');
    writeFileSync(blocker, 'not a directory');
    for (let i = 0; i < 2; i++) {
      const r = startRunner({ args: ['--cache', join(blocker, 'sub'), '--key', key] });
      assert.ok((await init(r)).ok);
      assert.deepEqual(await ended(r), { code: 0, signal: null });
    }
  });

  test('machine code made by the first init and by later calls is kept in the cache; tampered machine code is never run', async () => {
    const hash = createHash('sha256').update(readFileSync(QJS)).digest('hex');
    const start = async (dir, key, env = {}) => {
      const r = startRunner({ args: ['--cache', dir, '--key', key], env });
      assert.ok((await init(r)).ok, r.state.stderr);
      assert.deepEqual(await ended(r), { code: 0, signal: null });
      assert.equal(r.state.stderr, '');
      return readFileSync(join(dir, `${hash}-runner-0.1.0.cwasm`));
    };
    const key = join(tmp(), 'runner.key');
    const dir = tmp();
    // A file written on the interpreter tier holds no machine code: the compiled tier loads it, makes code in
    // its init and writes the file again with that code.
    const interpreted = await start(dir, key, { TOVRIN_RUNNER_TIER: 'interpreter' });
    const compiled = await start(dir, key);
    if (windowsBuild) return;  // no machine code there: both tiers run the interpreter
    assert.ok(compiled.length > interpreted.length, 'the machine code the init made was written to the cache');
    assert.ok((await start(dir, key)).equals(compiled), 'a start with the machine code at hand leaves the file alone');
    // Machine code made by calls after the init is kept when the runner ends.
    const busy = startRunner({ args: ['--cache', dir, '--key', key] });
    assert.ok((await init(busy, 1, { limits: { timeMs: 300, fuel: 1e15 } })).ok);
    assert.equal((await run(busy, 2, 'loop')).error.kind, 'deadline');
    assert.deepEqual(await ended(busy), { code: 0, signal: null });
    const kept = readFileSync(join(dir, `${hash}-runner-0.1.0.cwasm`));
    assert.ok(kept.length > compiled.length, 'the code made by the call was added at the end');
    // From the first byte where machine code begins to the keyed hash, every byte becomes a breakpoint
    // instruction: run, any of it would end the runner by a signal.
    let at = 0;
    while (compiled[at] === interpreted[at]) at++;
    const tampered = Buffer.from(compiled);
    tampered.fill(0xcc, at, compiledForm(tampered).length);
    writeFileSync(join(dir, `${hash}-runner-0.1.0.cwasm`), tampered);
    assert.ok(compiledForm(await start(dir, key)).equals(compiledForm(compiled)), 'the tampered file was refused and rebuilt');
  });

  test('a cache file written by a runner with another key is recompiled, never run', async () => {
    // A genuine compiled component with a sound checksum, written by a runner holding another key: the
    // compiled form of a component without the world's exports, which would stop the start if it were run.
    const theirs = tmp();
    const foreign = startRunner({ component: fixture('no_exports.wat'), args: ['--cache', theirs, '--key', join(tmp(), 'k')] });
    assert.deepEqual(await foreign.exited, { code: 1, signal: null });
    const [forged] = readdirSync(theirs);
    assert.ok(forged?.endsWith('-runner-0.1.0.cwasm'));

    const dir = tmp();
    const key = join(tmp(), 'runner.key');
    const file = join(dir, `${createHash('sha256').update(readFileSync(QJS)).digest('hex')}-runner-0.1.0.cwasm`);
    writeFileSync(file, readFileSync(join(theirs, forged)));
    const r = startRunner({ args: ['--cache', dir, '--key', key] });
    assert.ok((await init(r)).ok, r.state.stderr);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    assert.ok(!readFileSync(file).equals(readFileSync(join(theirs, forged))), 'the forged file was replaced');

    // The same holds for our own file once the key is another: the file is made anew and then serves.
    const ours = readFileSync(file);
    rmSync(`${key}.cache-key`);
    const again = startRunner({ args: ['--cache', dir, '--key', key] });
    assert.ok((await init(again)).ok);
    assert.deepEqual(await ended(again), { code: 0, signal: null });
    const renewed = readFileSync(file);
    assert.ok(!renewed.equals(ours), 'written again under the new key');
    assert.ok(compiledForm(renewed).equals(compiledForm(ours)), 'the compiled form itself is the same');
  });

  test('without --key the cache is neither read nor written', async () => {
    const dir = tmp();
    const r = startRunner({ args: ['--cache', dir] });
    assert.ok((await init(r)).ok);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    assert.equal(r.state.stderr, '[runner] not using the compiled-component cache: it needs --key\n');
    assert.deepEqual(readdirSync(dir), []);
  });
});

// The load log's verifier: rebuilds each line's signed text and checks `sig` with `key`, and `prev`.
function verifyLoadLog(text) {
  const lines = text.split('\n').filter((l) => l.length > 0);
  let prev = null;
  lines.forEach((line, i) => {
    const e = JSON.parse(line);
    assert.equal(e.seq, i + 1);
    assert.equal(e.prev, prev);
    const signed = ['tovrin-load-log/v1', e.seq, e.at, e.runtime, e.plugin, e.id, e.sigstore ?? '-', e.prev ?? '-'].join('\n');
    const key = createPublicKey({
      key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(e.key, 'hex')]),
      format: 'der',
      type: 'spki',
    });
    assert.ok(verify(null, Buffer.from(signed), key, Buffer.from(e.sig, 'base64')), `signature of line ${i + 1}`);
    prev = 'sha256:' + createHash('sha256').update(line).digest('hex');
  });
  return lines.map((l) => JSON.parse(l));
}

describe('load log', { skip }, () => {
  test('two runners appending at once give consecutive seq, valid signatures and a valid chain', async () => {
    const dir = tmp();
    const args = ['--load-log', join(dir, 'log', 'loads.jsonl'), '--key', join(dir, 'key.hex')];
    const first = startRunner({ args });
    await init(first, 1, { plugin: 'warm.up' }); // creates the key once
    await ended(first);
    const runners = [startRunner({ args }), startRunner({ args })];
    for (const r of runners) for (let i = 0; i < 5; i++) r.send(initMessage(i + 1, PLUGIN, { plugin: `p${i}`, sigstore: i % 2 ? 'bundle' : undefined }));
    await Promise.all(runners.map((r) => r.until((s) => s.frames.filter((f) => f.value.type === 'done').length === 5, 120_000)));
    await Promise.all(runners.map(ended));
    const entries = verifyLoadLog(readFileSync(join(dir, 'log', 'loads.jsonl'), 'utf8'));
    assert.equal(entries.length, 11);
    const answered = runners.flatMap((r) => r.state.frames.map((f) => f.value.ok.logEntry.seq));
    assert.deepEqual(answered.sort((a, b) => a - b), [2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    const keyHex = readFileSync(join(dir, 'key.hex'), 'utf8').trim();
    assert.match(keyHex, /^[0-9a-f]{64}$/);

    // --public-key prints the key every entry was signed with.
    const pk = startRunner({ component: null, args: ['--public-key', '--key', join(dir, 'key.hex')] });
    assert.deepEqual(await pk.exited, { code: 0, signal: null });
    assert.equal(pk.state.stdout, entries[0].key + '\n');
  });

  test('the verifier catches a changed line', () => {
    const dir = tmp();
    return (async () => {
      const args = ['--load-log', join(dir, 'loads.jsonl'), '--key', join(dir, 'key.hex')];
      const r = startRunner({ args });
      await init(r, 1, { plugin: 'a' });
      await init(r, 2, { plugin: 'b' });
      await ended(r);
      const text = readFileSync(join(dir, 'loads.jsonl'), 'utf8');
      verifyLoadLog(text);
      assert.throws(() => verifyLoadLog(text.replace('"id":"a"', '"id":"z"')));
    })();
  });

  test('key file errors end start-up with their texts', async () => {
    const dir = tmp();
    const cases = [
      ['zz', "[runner] the load-log key isn't hex: Invalid character 'z' at position 0\n"],
      ['abc', "[runner] the load-log key isn't hex: Odd number of digits\n"],
      ['ab'.repeat(31), "[runner] the load-log key isn't 32 bytes\n"],
    ];
    for (const [content, stderr] of cases) {
      writeFileSync(join(dir, 'key.hex'), ` ${content}\n`);
      const r = startRunner({ args: ['--load-log', join(dir, 'loads.jsonl'), '--key', join(dir, 'key.hex')] });
      assert.deepEqual(await r.exited, { code: 1, signal: null });
      assert.equal(r.state.stderr, stderr);
    }
  });
});

describe('the SpiderMonkey component', { skip: skip || !existsSync(SM) ? 'not built' : false }, () => {
  // SpiderMonkey settles a promise a computation returns; its timer sleeps in the runner's WASI clock.
  const SLEEPER = `module.exports = { id: 'p', computations: [
    { id: 'nap', version: 1, async run() { await new Promise((r) => setTimeout(r, 20)); } },
    { id: 'sleep', version: 1, async run() { await new Promise((r) => setTimeout(r, 60000)); } }] };`;

  test('a sleeping plugin is stopped by its deadline and by a cancel; a short sleep ends normally', async () => {
    // The time limit also covers starting the engine, which a loaded machine can make slow: it is far above what
    // starting needs and far below the sleep.
    const r = startRunner({ component: SM });
    const started = await r.request(initMessage(1, SLEEPER, { limits: { timeMs: 5000 } }), 120_000);
    assert.ok(started.ok, JSON.stringify(started));
    assert.deepEqual(await run(r, 2, 'nap'), { id: 2, ok: null, type: 'done' });
    const t0 = Date.now();
    assert.equal((await run(r, 3, 'sleep')).error.kind, 'deadline');
    assert.ok(Date.now() - t0 < 30000, `${Date.now() - t0} ms`);
    await ended(r);

    const c = startRunner({ component: SM });
    assert.ok((await c.request(initMessage(1, SLEEPER), 120_000)).ok);
    c.send(callMessage(2, 'run', { computation: 'sleep', items: [] }));
    await sleep(300);
    c.send({ type: 'cancel' });
    assert.equal(JSON.stringify(await c.answer(2, 10_000)), '{"error":{"kind":"cancelled","message":"stopped: cancelled by the host"},"id":2,"type":"done"}');
    await ended(c);
  });

  test('runs a plugin with a host call; its standard error is the runner\'s, its standard output goes nowhere', async () => {
    const r = startRunner({ component: SM, replies: { 'store.get': [1] } });
    assert.ok((await init(r, 1, { grant: { interfaces: ['store'] } })).ok);
    assert.deepEqual(await run(r, 2, 'get'), { id: 2, ok: null, type: 'done' });
    const source = `module.exports = { id: 'p', computations: [{ id: 'c', version: 1, run() { console.log('to stdout'); console.error('to stderr'); } }] };`;
    assert.ok((await r.request(initMessage(3, source), 120_000)).ok);
    assert.deepEqual(await run(r, 4, 'c'), { id: 4, ok: null, type: 'done' });
    assert.deepEqual(logs(r), ['got [1]', 'to stdout', 'to stderr']);
    assert.deepEqual(await ended(r), { code: 0, signal: null });
    // Every byte of standard output was a frame (the parent decodes nothing else), and the lines went to stderr.
    assert.equal(r.state.stderr, 'to stderr\n');
  });
});
