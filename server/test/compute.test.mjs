import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_server } from '../testing/server.mjs';

/** Signs the device in through the stand-in provider and sets up the account, so this device may approve. */
async function enrol(s, email) {
  const url = new URL((await s.json('GET', '/auth/signin-url')).body.url);
  url.searchParams.set('email', email);
  const link = new URL((await fetch(url, { redirect: 'manual' })).headers.get('location'));
  await s.json('POST', '/auth/complete', { code: link.searchParams.get('code'), state: link.searchParams.get('state') });
  const made = (await s.json('POST', '/api/sync/account/setup', {})).body;
  const answers = Object.fromEntries(made.confirm.map((p) => [p, made.words[p]]));
  assert.equal((await s.json('POST', '/api/sync/account/setup/confirm', { answers })).status, 200);
}

describe('cloud compute', () => {
  let s;
  before(async () => {
    s = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
  });
  after(async () => s.stop());

  const cloud = async (body) => {
    const res = await s.json('POST', '/api/test/compute', body);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body;
  };

  it('lets only a device of the account answer, and the control answers only in test mode', async () => {
    const plain = await start_server();
    try {
      assert.equal((await plain.json('POST', '/api/test/compute', { action: 'request' })).status, 403);
    } finally {
      await plain.stop();
    }
    const { reqId } = await cloud({ action: 'request', why: 'Read new notes' });
    const view = (await s.json('GET', '/api/compute')).body;
    assert.deepEqual([view.ready, view.available], [false, false]);
    assert.deepEqual(view.asking.map((r) => r.reqId), [reqId]);
    assert.equal((await s.json('POST', `/api/compute/requests/${reqId}/approve`, {})).status, 403);
    assert.equal((await s.json('GET', '/api/compute')).body.asking[0].state, 'asking', 'nothing changed');
  });

  it('approves, denies, cancels and keeps standing approvals by revision', async () => {
    await enrol(s, 'ada@example.com');
    const before = (await s.json('GET', '/api/compute')).body;
    assert.deepEqual([before.ready, before.available, before.online], [true, true, true]);
    const pending = before.asking[0];

    const approved = await s.json('POST', `/api/compute/requests/${pending.reqId}/approve`, {});
    assert.equal(approved.status, 200);
    const job = approved.body.jobs.find((j) => j.id === pending.job);
    assert.deepEqual([job.state, job.request.state, job.request.approval], ['running', 'granted', 'person']);
    assert.equal(approved.body.asking.length, 0);
    assert.equal(approved.body.grants[0].job, job.id);
    assert.equal((await s.json('POST', `/api/compute/requests/${pending.reqId}/approve`, {})).status, 409, 'answered once');

    await cloud({ action: 'advance', job: job.id, state: 'running', log: { plugin: 'tovrin', computation: 'enrich', lines: [{ t: 250, level: 'info', text: 'started' }] } });
    const logs = (await s.json('GET', `/api/plugin-logs?device=x_${job.id}`)).body;
    assert.deepEqual(logs.logs.map((l) => l.lines[0].text), ['started']);
    const cancelled = (await s.json('POST', `/api/compute/jobs/${job.id}/cancel`, {})).body;
    assert.deepEqual(cancelled.jobs.find((j) => j.id === job.id).state, 'cancelled');
    assert.equal((await s.json('POST', `/api/compute/jobs/${job.id}/cancel`, {})).status, 409);

    const second = await cloud({ action: 'request' });
    const denied = (await s.json('POST', `/api/compute/requests/${second.reqId}/deny`, {})).body;
    assert.deepEqual([denied.jobs.find((j) => j.id === second.job).error], ['denied']);

    // Standing approvals: the revision read must be the one in force.
    const third = await cloud({ action: 'request' });
    const space = pending.space;
    const rev = (await s.json('GET', '/api/compute')).body.approvalRevisions[space];
    assert.equal((await s.json('PUT', `/api/compute/approvals/${space}`, { lasts: 'day', expected: 'stale', plugins: false })).status, 409);
    const standing = await s.json('PUT', `/api/compute/approvals/${space}`, { lasts: 'day', expected: rev, plugins: false, request: third.reqId });
    assert.equal(standing.status, 200, JSON.stringify(standing.body));
    const approval = standing.body.approvals.find((a) => a.space === space);
    assert.notEqual(approval.revision, rev);
    assert.equal(standing.body.jobs.find((j) => j.id === third.job).request.approval, 'auto');
    assert.equal((await s.json('DELETE', `/api/compute/approvals/${space}`, { expected: rev })).status, 409, 'an old revision changes nothing');
    const gone = await s.json('DELETE', `/api/compute/approvals/${space}`, { expected: approval.revision });
    assert.deepEqual(gone.body.approvals, []);
    const entries = (await s.json('GET', '/api/compute/trust?limit=100')).body.entries;
    assert.ok(entries.some((e) => e.what === 'granted') && entries.some((e) => e.what === 'denied'));
  });
});
