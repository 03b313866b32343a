// Mentions and the inbox: a question about a paragraph runs the plugin's mention computation on the real runner,
// its answer under the paragraph becomes a reply and its tag a mention of the person; read, mute and the default
// assistant are kept; bad requests are refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { write_asked_plugin } from '../testing/asked_plugin.mjs';
import { start_server, ulid_like, until } from '../testing/server.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const RUNNER = process.env.TOVRIN_RUNNER ?? path.join(repo, 'build/plugin-runner/tovrin-plugin-runner');
const RUNTIME = path.join(repo, 'plugin-runtime/dist/tovrin_plugin_qjs.wasm');
const built = fs.existsSync(RUNNER) && fs.existsSync(RUNTIME);


const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    fs.rmSync(s.dir, { recursive: true, force: true });
  }
});

async function server_with_plugin(env = {}) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR ?? '/tmp'), 'tovrin-conversations-test-'));
  write_asked_plugin(path.join(dir, 'data'));
  const server = await start_server({ dir, env: { TOVRIN_PLUGIN_RUNNER_BIN: RUNNER, TOVRIN_PLUGIN_RUNTIME: RUNTIME, ...env } });
  servers.push(server);
  return server;
}


const request_id = () => `mention_${crypto.randomUUID()}`;
const asks = async (server) => (await server.json('GET', '/api/plugins')).body.plugins.find((p) => p.id === 'you.asked')?.ui?.asks;
const inbox = async (server) => (await server.json('GET', '/api/conversations')).body;

async function note_with_paragraph(server, text) {
  const [note, paragraph] = [ulid_like(), ulid_like()];
  const res = await server.json('POST', '/api/ops', {
    ops: [
      { type: 'create', id: note, parent_id: null, order_key: 'a0', text: 'Trip', entry_id: null },
      { type: 'create', id: paragraph, parent_id: note, order_key: 'a0', text, entry_id: null },
    ],
  });
  assert.equal(res.status, 200);
  return paragraph;
}

describe('mentions and the inbox', { skip: built ? false : 'the plugin runner or the QuickJS component is not built' }, () => {
  test('a mention runs the plugin on the paragraph; its answer is a reply, its tag a mention; read and mute are kept', async () => {
    const server = await server_with_plugin();
    await until(async () => (await asks(server)) !== undefined, 60_000, 'the listing');
    const paragraph = await note_with_paragraph(server, '@Asked where to stay?');

    // Not approved yet: the plugin isn't running.
    const early = await server.json('POST', '/api/plugins/you.asked/mention', {
      block: paragraph, text: '@Asked where to stay?', question: 'where to stay?', request: request_id(), retry: false,
    });
    assert.equal(early.status, 409);
    assert.match(early.body.error, /Asked isn't running/);

    await server.json('POST', '/api/plugins/you.asked/grant', {});
    await until(async () => (await server.json('GET', '/api/plugins')).body.plugins[0].runner.state === 'running');
    assert.deepEqual(await inbox(server), { notices: [], muted: [], assistant: null });

    const request = request_id();
    const body = { block: paragraph, text: '@Asked where to stay?', question: 'where to stay? tag it', request, retry: false };
    const sent = await server.json('POST', '/api/plugins/you.asked/mention', body);
    assert.equal(sent.status, 200, JSON.stringify(sent.body));
    assert.deepEqual(sent.body.request.mention, { block: paragraph });
    const done = await until(async () => (await asks(server))?.find((a) => a.id === request && a.done !== null), 60_000, 'the answer');
    assert.equal(done.error, null);
    assert.equal(done.text, 'where to stay? tag it');

    const state = (await server.json('GET', '/api/state')).body.blocks;
    const reply = state.find((b) => b.parent_id === paragraph);
    assert.equal(reply.text, 'answer to where to stay? tag it (user)');
    assert.equal(reply.made_by, 'you.asked');
    const { notices } = await inbox(server);
    const by_kind = Object.fromEntries(notices.map((n) => [n.kind, n]));
    assert.deepEqual(
      { plugin: by_kind.reply.plugin, id: by_kind.reply.id, block: by_kind.reply.block, source: by_kind.reply.source, read: by_kind.reply.read },
      { plugin: 'you.asked', id: request, block: reply.id, source: paragraph, read: false },
    );
    assert.equal(by_kind.tag.block, paragraph);
    assert.equal(notices.length, 2);

    // The same request sent again is the same request: nothing runs again, no notice is added.
    const again = await server.json('POST', '/api/plugins/you.asked/mention', body);
    assert.equal(again.status, 200);
    assert.notEqual(again.body.request.done, null);
    assert.equal((await inbox(server)).notices.length, 2);

    // Once the request is over, the paragraph is no longer addressed to the plugin: a rerun answers nothing.
    assert.equal((await server.json('POST', '/api/conversations/preferences', { kind: 'read', plugin: 'you.asked', id: request })).status, 200);
    assert.equal((await server.json('POST', '/api/conversations/preferences', { kind: 'mute', plugin: 'you.asked', value: true })).status, 200);
    assert.equal((await server.json('POST', '/api/conversations/preferences', { kind: 'default', plugin: 'you.asked' })).status, 200);
    const after_prefs = await inbox(server);
    assert.ok(after_prefs.notices.every((n) => n.read));
    assert.deepEqual(after_prefs.muted, ['you.asked']);
    assert.equal(after_prefs.assistant, 'you.asked');
    await server.json('POST', '/api/conversations/preferences', { kind: 'mute', plugin: 'you.asked', value: false });
    assert.deepEqual((await inbox(server)).muted, []);

    // A failing run leaves the request with the plugin's error, and "Try again" (retry) runs it again.
    const failing = request_id();
    await server.json('POST', '/api/plugins/you.asked/mention', { ...body, question: 'fail', request: failing });
    const failed = await until(async () => (await asks(server))?.find((a) => a.id === failing && a.done !== null), 60_000, 'the failed run');
    assert.match(failed.error, /cannot answer that/);
    await server.json('POST', '/api/plugins/you.asked/mention', { ...body, question: 'fine', request: failing, retry: true });
    const retried = await until(async () => (await asks(server))?.find((a) => a.id === failing && a.done !== null), 60_000, 'the retry');
    assert.equal(retried.error, null);
    assert.equal(retried.text, 'fine');
  });

  test('bad mentions and preferences are refused and change nothing', async () => {
    const server = await server_with_plugin();
    await until(async () => (await asks(server)) !== undefined, 60_000, 'the listing');
    await server.json('POST', '/api/plugins/you.asked/grant', {});
    await until(async () => (await server.json('GET', '/api/plugins')).body.plugins[0].runner.state === 'running');
    const paragraph = await note_with_paragraph(server, 'hello');
    const good = { block: paragraph, text: 'hello', question: 'q', request: request_id(), retry: false };
    const cases = [
      ['/api/plugins/you.none/mention', good, 404],
      ['/api/plugins/you.asked/mention', { ...good, block: ulid_like() }, 404],
      ['/api/plugins/you.asked/mention', { ...good, request: 'mention_1; DROP TABLE' }, 400],
      ['/api/plugins/you.asked/mention', { ...good, question: 'x'.repeat(8001) }, 400],
      ['/api/plugins/you.asked/mention', { ...good, question: 7 }, 400],
      ['/api/plugins/you.asked/mention', { ...good, retry: 'yes' }, 400],
      ['/api/conversations/preferences', { kind: 'read', plugin: 'you.asked', id: 'mention_unknown' }, 404],
      ['/api/conversations/preferences', { kind: 'mute', plugin: 'you.asked', value: 'yes' }, 400],
      ['/api/conversations/preferences', { kind: 'default', plugin: 'you.none' }, 409],
      ['/api/conversations/preferences', { kind: 'shout', plugin: 'you.asked' }, 400],
    ];
    for (const [url, body, status] of cases) {
      const res = await server.json('POST', url, body);
      assert.equal(res.status, status, `${url} ${JSON.stringify(body).slice(0, 120)}: ${JSON.stringify(res.body)}`);
    }
    assert.deepEqual(await asks(server), []);
    assert.deepEqual(await inbox(server), { notices: [], muted: [], assistant: null });
    assert.equal((await server.json('DELETE', `/api/plugins/you.asked/asks/${good.request}`)).status, 404);
  });
});
