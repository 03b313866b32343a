// The plugin world's host functions through the real runner and component: the JSON arguments each one
// sends, how the parent's reply reaches the plugin, and the local answers that send nothing.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { callMessage, componentPath, initMessage, runnerPath, startRunner, stopAll } from './parent.mjs';

after(stopAll);
const skip = !runnerPath || !existsSync(componentPath()) ? 'runner or components not built' : false;

// [name, grant, the body of run(ctx), replies by call name, host calls expected as [call, args], log lines,
//  the component (QuickJS unless given)]
const CASES = [
  ['setValue: confidence null is sent, missing options are left out', ['writes'],
    `console.log(JSON.stringify(ctx.host.setValue('e', 'a', { x: [1, 'y'] }, { confidence: null })));`,
    { 'writes.setValue': 'v1' },
    [['writes.setValue', ['e', 'a', { x: [1, 'y'] }, { confidence: null }]]], ['"v1"']],
  ['setValue: anchor and inputs', ['writes'],
    `ctx.host.setValue('e', 'a', 'text', { anchor: { start: 1, end: 2, quote: 'q' }, inputs: [1], confidence: 0.25 });`,
    { 'writes.setValue': null },
    [['writes.setValue', ['e', 'a', 'text', { anchor: { end: 2, quote: 'q', start: 1 }, confidence: 0.25, inputs: [1] }]]], []],
  ['setValues: NaN confidence is null, missing options are left out; non-strings of the reply are skipped', ['writes'],
    `console.log(JSON.stringify(ctx.host.setValues('e', 'a', [{ value: 1, confidence: NaN }, { value: 'two' }])));`,
    { 'writes.setValues': ['x', 2, null, 'y'] },
    [['writes.setValues', ['e', 'a', [{ confidence: null, value: 1 }, { value: 'two' }]]]], ['["x","y"]']],
  ['facts: none attribute is null; facts read by their keys', ['notes'],
    `const f = ctx.host.facts('e'); console.log(f.length, JSON.stringify(f[0].value), f[0].createdAt, f[1].id === '');`,
    { 'notes.facts': [{ id: 'f', value: { b: 2, a: 1 }, createdAt: 5 }, 'junk'] },
    [['notes.facts', ['e', null]]], ['2 {"a":1,"b":2} 5 true']],
  ['children and values', ['notes'],
    `console.log(JSON.stringify(ctx.host.children('b')), JSON.stringify(ctx.host.values('attr', { limit: 3 })));`,
    { 'notes.children': ['a', 1, null, 'b'], 'notes.values': ['s', 5, { z: 1, a: [] }, null] },
    [['notes.children', ['b']], ['notes.values', ['attr', 3]]], ['["a","b"] ["s",5,{"a":[],"z":1},null]']],
  ['entityId and isUserOrigin read only their own JSON types', ['notes'],
    `console.log(JSON.stringify(ctx.host.entityId('s', 'k', 'key')), ctx.host.isUserOrigin('o'));`,
    { 'notes.entityId': 7, 'notes.isUserOrigin': 'true' },
    [['notes.entityId', ['s', 'k', 'key']], ['notes.isUserOrigin', ['o']]], ['"" false']],
  ['dueMention: low 32 bits, negatives read as 0', ['notes'],
    `const m = ctx.host.dueMention('t', -5); console.log(m.start, m.end, JSON.stringify(m.quote), m.date);`,
    { 'notes.dueMention': { start: -1, end: 2 ** 32 + 5, date: 'd' } },
    [['notes.dueMention', ['t', -5]]], ['0 5 "" d']],
  ['net.fetch: base64 body, header pairs, status kept to 16 bits', ['net'],
    `const r = ctx.net.fetch('https://x', { body: 'hi' }); console.log(r.status, JSON.stringify(r.headers), r.text());`,
    { 'net.fetch': { status: 70000, headers: [['A', 'b', 'c'], ['x'], 's', ['n', 1]], body: 'aGk=' } },
    [['net.fetch', [{ body: 'aGk=', headers: [], method: 'GET', secret: null, url: 'https://x' }]]], ['4464 {"a":"b"} hi']],
  ['steps: a step the parent has not done is computed and finished', ['steps'],
    `console.log(ctx.step('s', () => ({ n: 5 })).n);`,
    { 'steps.begin': {}, 'steps.finish': null },
    [['steps.begin', ['s']], ['steps.finish', ['s', { n: 5 }]]], ['5']],
  ['steps: a done step comes back as compact JSON text', ['steps'],
    `console.log(JSON.stringify(ctx.step('s', () => 1)));`,
    { 'steps.begin': { done: { b: 1, a: 2 } } },
    [['steps.begin', ['s']]], ['{"a":2,"b":1}']],
  ['local answers without a grant: files, thread, addressedTo, ai.available', [],
    `console.log(ctx.files.granted().length, ctx.host.thread('b').length, ctx.host.addressedTo('b'), ctx.ai.available.why.see.code);`,
    {}, [], ['0 0 null no-ai']],
  ['thread with a grant sends none as null', ['conversation'],
    `console.log(JSON.stringify(ctx.host.thread('b')));`,
    { 'conversation.thread': [{ id: 'i', text: 't', author: 'a', depth: 2 }] },
    [['conversation.thread', ['b', false, null]]], ['[{"id":"i","text":"t","author":"a","depth":2}]']],
  ['ai.available with a grant reads routes and reasons', ['ai'],
    `const a = ctx.ai.available; console.log(a.claude, a.decider, JSON.stringify(a.findPersonal), JSON.stringify(a.why));`,
    { 'ai.available': { claude: true, decider: 'm', findPersonal: { provider: 'p' }, why: { see: { code: 'c' } } } },
    [['ai.available', []]], ['true m {"provider":"p","model":"","privacy":""} {"see":{"code":"c","reason":""}}']],
  ['a stream the parent numbered: start, append, done', ['conversation'],
    `const s = ctx.streamOwnBlock({ slot: 'sl', under: 'u' }); s.append('x'); console.log(JSON.stringify(s.done()));`,
    { 'conversation.streamStart': 4, 'conversation.streamAppend': null, 'conversation.streamDone': 'blk' },
    [['conversation.streamStart', ['sl', 'u']], ['conversation.streamAppend', [4, 'x']], ['conversation.streamDone', [4]]], ['"blk"']],
  ['write: begin true runs the writer and ends; a reply that is not true skips it', ['writes'],
    `console.log(ctx.write('k', () => console.log('writing')), ctx.write('k2', () => console.log('never')));`,
    { 'writes.begin': (args) => ({ ok: args[0] === 'k' ? true : 'yes' }), 'writes.end': null },
    [['writes.begin', ['k']], ['writes.end', ['k']], ['writes.begin', ['k2']]], ['writing', 'true false']],
  ['stepEach: compute keys from the reply, finish pairs read back', ['steps'],
    `console.log(JSON.stringify(ctx.stepEach('s', ['a', 'b'], (todo) => ({ a: 1, b: { x: 2 } }))));`,
    { 'steps.beginEach': { compute: ['a', 1, 'b'] }, 'steps.finishEach': [['a', 1], ['b'], 'junk', ['c', null]] },
    [['steps.beginEach', ['s', ['a', 'b']]], ['steps.finishEach', ['s', [['a', 1], ['b', { x: 2 }]]]]],
    ['{"a":1,"b":null,"":null,"c":null}']],
  ['ai.structured: a JSON-text field that does not parse is sent as null; the result is compact JSON text', ['ai'],
    `console.log(JSON.stringify(ctx.ai.structured('p', { schema: '{bad', input: 'i', maxTokens: 5 })));`,
    { 'ai.structured': { b: 1, a: 2 } },
    [['ai.structured', [{ images: [], input: 'i', maxTokens: 5, purpose: 'p', schema: null, subjects: [], system: '' }]]],
    ['{"a":2,"b":1}']],
  ['ai.decide: enum as its name; a reply of null is the text null', ['ai'],
    `console.log(JSON.stringify(ctx.ai.decide('p', { size: 'small', questions: { q: 1 } })));`,
    { 'ai.decide': null },
    [['ai.decide', [{ purpose: 'p', questions: { q: 1 }, size: 'small', state: null, subjects: [] }]]], ['null']],
  ['ai.embed: vectors of numbers, anything else 0 or empty', ['ai'],
    `console.log(JSON.stringify(ctx.ai.embed('p', { texts: ['a'] })));`,
    { 'ai.embed': [[1, 'x', 2.5], 'no'] },
    [['ai.embed', [{ dimensions: null, kind: null, purpose: 'p', subjects: [], texts: ['a'] }]]], ['[[1,0,2.5],[]]']],
  ['ai.embed: a number beyond the float range is infinity of its sign', ['ai'],
    `console.log(ctx.ai.embed('p', { texts: ['a'] })[0].map(String).join(' '));`,
    { 'ai.embed': [[1e39, -1e300, 3.4028235e38]] },
    [['ai.embed', [{ dimensions: null, kind: null, purpose: 'p', subjects: [], texts: ['a'] }]]],
    ['Infinity -Infinity 3.4028234663852886e+38']],
  ['ai.transcribe and ai.findPersonal read their records with defaults', ['ai'],
    `const t = ctx.ai.transcribe('p', { file: 'f' }); const f = ctx.ai.findPersonal('p', { text: 'x' });
     console.log(t.text, t.language == null, JSON.stringify(t.segments), JSON.stringify(f.spans));`,
    { 'ai.transcribe': { text: 't', language: 3, segments: [{ start: 1, end: 'x', text: 's' }, 5] },
      'ai.findPersonal': { spans: [{ start: -1, end: 3, label: 'l', text: 'x' }, 7] } },
    [['ai.transcribe', [{ file: 'f', language: null, purpose: 'p', subjects: [] }]],
     ['ai.findPersonal', [{ purpose: 'p', subjects: [], text: 'x' }]]],
    ['t true [{"start":1,"end":0,"text":"s"},{"start":0,"end":0,"text":""}] [{"start":0,"end":3,"label":"l","text":"x"},{"start":0,"end":0,"label":"","text":""}]']],
  ['files: granted metadata and a read decoded from base64', ['files'],
    `const g = ctx.files.granted(); console.log(g.length, g[0].size, g[0].created_at, g[1].id === '', ctx.files.text('f1', { offset: 2, length: 10 }));`,
    { 'files.granted': [{ id: 'i', size: 5, created_at: -2 }, 'x'], 'files.read': 'aGk=' },
    [['files.granted', []], ['files.read', ['f1', 2, 10]]], ['2 5 -2 true hi']],
  ['suggest.post: the suggestion record as one object', ['suggest'],
    `console.log(ctx.suggest({ about: ['a'], because: [{ start: 1, end: 2, quote: 'q' }], kind: 'k', title: 't',
       actions: [{ label: 'l', op: 'o', args: { z: 1 } }, { label: 'm', op: 'p' }], place: 'today' }));`,
    { 'suggest.post': 's1' },
    [['suggest.post', [{ about: ['a'], actions: [{ args: { z: 1 }, label: 'l', op: 'o' }, { args: null, label: 'm', op: 'p' }],
      because: [{ end: 2, quote: 'q', start: 1 }], expires: null, kind: 'k', place: 'today', title: 't' }]]], ['s1']],
  ['propose.plugin: the manifest as a JSON value', ['propose'],
    `console.log(ctx.propose({ id: 'x' }, 'src'));`,
    { 'propose.plugin': 'p1' },
    [['propose.plugin', [{ id: 'x' }, 'src']]], ['p1']],
  ['a stream whose start was refused writes nothing; its done is not allowed', [],
    `const s = ctx.streamOwnBlock({ slot: 'sl', under: 'u' }); s.append('x'); try { s.done(); } catch (e) { console.log('refused'); }`,
    {}, [], ['refused']],
  // The QuickJS build's bindings never drop a resource handle, so this one runs on SpiderMonkey.
  ['dropping a live stream cancels it; a cancelled one is not cancelled again (SpiderMonkey)', ['conversation'],
    `const a = ctx.streamOwnBlock({ slot: 'a', under: 'u' }); a.drop();
     const b = ctx.streamOwnBlock({ slot: 'b', under: 'u' }); b.cancel();`,
    { 'conversation.streamStart': (args) => ({ ok: args[0] === 'a' ? 7 : 8 }), 'conversation.streamCancel': null },
    [['conversation.streamStart', ['a', 'u']], ['conversation.streamCancel', [7]],
     ['conversation.streamStart', ['b', 'u']], ['conversation.streamCancel', [8]]], [], componentPath('tovrin_plugin_js.wasm')],
];

describe('host functions', { skip }, () => {
  for (const [name, grant, body, replies, calls, logs, component = componentPath()] of CASES) {
    test(name, { skip: existsSync(component) ? false : 'component not built' }, async () => {
      const r = startRunner({ replies, component });
      const source = `module.exports = { id: 'p', computations: [{ id: 'c', version: 1, run(ctx) { ${body} } }] };`;
      assert.ok((await r.request(initMessage(1, source, { grant: { interfaces: grant } }), 120_000)).ok);
      const answer = await r.request(callMessage(2, 'run', { computation: 'c', items: [] }));
      assert.deepEqual(answer, { id: 2, ok: null, type: 'done' }, JSON.stringify(answer));
      assert.deepEqual(r.state.hostCalls.map((c) => [c.call, c.args]), calls);
      assert.deepEqual(r.state.frames.filter((f) => f.value.type === 'log').map((f) => f.value.message), logs);
      r.end();
      assert.deepEqual(await r.exited, { code: 0, signal: null });
    });
  }
});
