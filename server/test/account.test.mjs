import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { validateMnemonic } from '@scure/bip39';
import { wordlist } from '@scure/bip39/wordlists/english.js';
import { set_up, sign_in } from '../testing/account.mjs';
import { start_server, temp_dir } from '../testing/server.mjs';

const post = async (s, p, body = {}) => s.json('POST', p, body);

describe('sign-in', () => {
  it('takes a state only once and a code only once, and refuses states it never made', async () => {
    const s = await start_server();
    try {
      assert.equal((await s.json('GET', '/api/sync/account')).status, 401);
      const link = await sign_in(s, 'ada@example.com');
      const again = await post(s, '/auth/complete', { code: link.searchParams.get('code'), state: link.searchParams.get('state') });
      assert.equal(again.status, 400);
      const forged = await post(s, '/auth/complete', { code: 'c1', state: 'f'.repeat(32) });
      assert.equal(forged.status, 400);
      const { body } = await s.json('GET', '/api/account');
      assert.equal(body.signedIn, true);
      assert.equal(body.user.email, 'ada@example.com');
      assert.equal((await post(s, '/api/account/signout')).body.logoutUrl, null);
      assert.equal((await s.json('GET', '/api/account')).body.signedIn, false);
      // The provider page needs no token; the rest of /auth does.
      assert.equal((await s.request('GET', '/auth/signin-url', { auth: false })).status, 401);
    } finally {
      await s.stop();
    }
  });
});

describe('two devices of one account', () => {
  let dir;
  let first;
  let second;
  before(async () => {
    dir = temp_dir();
    const cloud = path.join(dir, 'cloud.db');
    first = await start_server({ env: { K3LTO_CLOUD_DB: cloud, K3LTO_DEVICE_NAME: 'Desk' } });
    second = await start_server({ env: { K3LTO_CLOUD_DB: cloud, K3LTO_DEVICE_NAME: 'Laptop' } });
    await sign_in(first, 'grace@example.com');
    await sign_in(second, 'grace@example.com');
  });
  after(async () => {
    await first?.stop();
    await second?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('sets up the first device with a code checked at three positions, keeping no words in the clear', async () => {
    assert.equal((await s_state(first)), 'new');
    const { body: made } = await post(first, '/api/sync/account/setup', {});
    assert.equal(made.words.length, 24);
    assert.deepEqual([...made.confirm].sort((a, b) => a - b), made.confirm);
    assert.equal(new Set(made.confirm).size, 3);
    assert.ok(made.confirm.every((p) => p >= 0 && p < 24));
    const wrong = await post(first, '/api/sync/account/setup/confirm', {
      answers: Object.fromEntries(made.confirm.map((p, i) => [p, i === 1 ? 'zoo' : made.words[p]])),
    });
    if (made.words[made.confirm[1]] !== 'zoo') {
      assert.equal(wrong.status, 400);
      assert.equal(wrong.body.error, `That isn't word ${made.confirm[1] + 1}`);
    }
    const answers = Object.fromEntries(made.confirm.map((p) => [p, ` ${made.words[p].toUpperCase()} `]));
    const { body: account } = await post(first, '/api/sync/account/setup/confirm', { answers });
    assert.equal(account.state, 'enrolled');
    assert.equal(account.recovery, true);
    assert.deepEqual(account.holders.map((h) => [h.kind, h.approvedBy === 'self']), [['device', true], ['recovery', false]]);
    const code = account.holders[1];
    assert.equal(code.rootFrom - code.addedAt, 72 * 3_600_000);
    // Neither database holds a word of the code.
    for (const file of fs.readdirSync(dir, { recursive: true })) {
      const full = path.join(dir, file);
      if (!fs.statSync(full).isFile()) continue;
      const text = fs.readFileSync(full).toString('latin1');
      assert.ok(!text.includes(made.words.slice(0, 3).join(' ')), `${file} holds the code`);
    }
    assert.equal((await post(first, '/api/sync/account/recovery-code/check', { code: made.words.join('\n') })).body.ok, true);
  });

  it('lets the second device join with five words that only the right words approve', async () => {
    assert.equal(await s_state(second), 'not-enrolled');
    const { body: waiting } = await post(second, '/api/sync/account/join', { name: 'Laptop' });
    assert.equal(waiting.state, 'waiting');
    assert.equal(waiting.join.words.length, 5);
    const again = await post(second, '/api/sync/account/join', {});
    assert.equal(again.body.join.reqId, waiting.join.reqId, 'one request at a time');
    const { body: seen } = await first.json('GET', '/api/sync/account');
    assert.deepEqual(seen.requests.map((r) => [r.reqId, r.words]), [[waiting.join.reqId, waiting.join.words]]);
    const wrong = await post(first, `/api/sync/devices/requests/${waiting.join.reqId}/approve`, { words: ['zoo', 'zoo', 'zoo', 'zoo', 'zoo'] });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.body.error, "Those aren't the words Laptop shows.");
    const ok = await post(first, `/api/sync/devices/requests/${waiting.join.reqId}/approve`, { words: waiting.join.words });
    assert.equal(ok.status, 200);
    assert.equal(await s_state(second), 'enrolled');
    const { body: both } = await second.json('GET', '/api/sync/account');
    assert.deepEqual(both.devices.map((d) => [d.name, d.thisDevice]), [['Desk', false], ['Laptop', true]]);
    // The approving device made the alert, so only the other device is told.
    assert.equal((await first.json('GET', '/api/sync/account')).body.alerts.length, 0);
  });

  it('replaces the code later without it, and the other device or the old code can cancel that', async () => {
    const { body: made } = await post(first, '/api/sync/account/recovery-code', {});
    assert.equal(made.words.length, 24);
    assert.match(made.change, /^[0-9a-f]{32}$/);
    const { body: seen } = await second.json('GET', '/api/sync/account');
    const [change] = seen.pendingRecoveryChanges;
    assert.equal(change.id, made.change);
    assert.equal(change.dueAt - change.requestedAt, 72 * 3_600_000);
    assert.deepEqual(seen.alerts.filter((a) => a.kind === 'recovery-change').map((a) => a.rid), [made.change]);
    const { body: after_cancel } = await post(second, `/api/sync/account/recovery-change/${made.change}/cancel`, {});
    assert.deepEqual(after_cancel.pendingRecoveryChanges, []);
    // The new code it added still works.
    assert.equal((await post(first, '/api/sync/account/recovery-code/check', { code: made.words.join(' ') })).body.ok, true);
  });

  it('renames and removes a device, re-keying the account', async () => {
    const { body: seen } = await first.json('GET', '/api/sync/account');
    const laptop = seen.devices.find((d) => !d.thisDevice);
    const blank = await post(first, `/api/sync/devices/${laptop.id}/rename`, { name: '   ' });
    assert.equal(blank.status, 400);
    const { body: renamed } = await post(first, `/api/sync/devices/${laptop.id}/rename`, { name: ' Old laptop ' });
    assert.equal(renamed.devices.find((d) => d.id === laptop.id).name, 'Old laptop');
    const self = await post(first, `/api/sync/devices/${seen.devices.find((d) => d.thisDevice).id}/revoke`, { reason: 'lost' });
    assert.equal(self.status, 409);
    const { body: removed } = await post(first, `/api/sync/devices/${laptop.id}/revoke`, { reason: 'replaced' });
    assert.deepEqual(removed.rekeying, { from: seen.g, to: seen.g + 1, revoked: [laptop.id] });
    assert.equal(removed.holders.find((h) => h.id === laptop.id).revokeReason, 'replaced');
    assert.equal(await s_state(second), 'revoked');
  });
});

describe('typed recovery codes', () => {
  it('name what is wrong: the count, an unknown word, or the checksum', async () => {
    const s = await start_server();
    try {
      await sign_in(s, 'lin@example.com');
      const { words } = await set_up(s);
      // A last word that breaks the checksum (one in 256 last words would keep it).
      const last = wordlist.find((w) => !validateMnemonic([...words.slice(0, 23), w].join(' '), wordlist));
      const cases = [
        [words.slice(0, 23).join(' '), 'count', 'A recovery code has 24 words; that has 23.'],
        [['qqq', ...words.slice(1)].join(' '), 'word', '“qqq” isn\'t a recovery code word.'],
        [[...words.slice(0, 23), last].join(' '), 'checksum', null],
      ];
      for (const [code, problem, message] of cases) {
        const { status, body } = await post(s, '/api/sync/account/recover', { code });
        assert.equal(status, 400);
        assert.equal(body.problem, problem);
        if (message) assert.equal(body.error, message);
      }
      // A numbered list, as the person might type it, is the same code.
      const numbered = words.map((w, i) => `${i + 1}. ${w}`).join(', ');
      assert.equal((await post(s, '/api/sync/account/recovery-code/check', { code: numbered })).body.ok, true);
    } finally {
      await s.stop();
    }
  });
});

describe('the other-device control', () => {
  it('is refused outside test mode', async () => {
    const s = await start_server();
    try {
      await sign_in(s, 'kim@example.com');
      const { status } = await post(s, '/api/test/other-device', { action: 'join' });
      assert.equal(status, 403);
    } finally {
      await s.stop();
    }
  });
});

async function s_state(s) {
  return (await s.json('GET', '/api/sync/account')).body.state;
}
