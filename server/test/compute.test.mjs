import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { enrol } from '../testing/account.mjs';
import { start_server } from '../testing/server.mjs';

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
    assert.equal((await s.json('PUT', '/api/compute/phone', { ask: true })).status, 403);
    assert.deepEqual((await s.json('GET', '/api/compute/phone')).body, { settings: { ask: false, auto: false } });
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

  it("keeps the phone's approval switches: background approval only while it asks here", async () => {
    for (const bad of [{}, { ask: 'yes' }, { auto: 1 }]) assert.equal((await s.json('PUT', '/api/compute/phone', bad)).status, 400, JSON.stringify(bad));
    assert.equal((await s.json('PUT', '/api/compute/phone', { auto: true })).status, 409);
    assert.deepEqual((await s.json('PUT', '/api/compute/phone', { ask: true })).body, { settings: { ask: true, auto: false } });
    assert.deepEqual((await s.json('PUT', '/api/compute/phone', { auto: true })).body, { settings: { ask: true, auto: true } });
    assert.deepEqual((await s.json('PUT', '/api/compute/phone', { ask: false })).body, { settings: { ask: false, auto: true } });
    assert.deepEqual((await s.json('GET', '/api/compute/phone')).body, { settings: { ask: false, auto: true } });
  });

  it("lists the open space's checked containers and cloud sends as activity, and the sends in the network view", async () => {
    const weather = { id: 'you.weather', name: 'Weather', asks: { net: [{ host: 'api.weather.test', why: 'Forecasts' }] } };
    assert.equal((await s.json('POST', '/api/test/fixture', { plugins: [weather] })).status, 200);
    const other = (await s.json('POST', '/api/spaces', { name: 'Elsewhere' })).body.space;
    const here = await cloud({ action: 'request', kind: 'plugins', plugins: [{ id: 'you.weather' }] });
    const there = await cloud({ action: 'request', space: other.id, kind: 'plugins', plugins: [{ id: 'you.weather' }] });
    for (const r of [here, there]) assert.equal((await s.json('POST', `/api/compute/requests/${r.reqId}/approve`, {})).status, 200);
    const send = { plugin: 'you.weather', host: 'api.weather.test', method: 'POST', bytes_out: 2048 };
    for (const bad of [[{ ...send, host: 'not a host' }], [{ ...send, bytes_out: -1 }], [{ ...send, plugin: '' }], 'api.weather.test']) {
      const res = await s.json('POST', '/api/test/compute', { action: 'advance', job: here.job, state: 'done', sent: bad });
      assert.equal(res.status, 400, JSON.stringify(bad));
    }
    assert.equal((await s.json('GET', '/api/compute')).body.jobs.find((j) => j.id === here.job).state, 'running', 'a bad send changes nothing');
    await cloud({ action: 'advance', job: here.job, state: 'done', sent: [send] });
    await cloud({ action: 'advance', job: there.job, state: 'done', sent: [send, send] });

    const rows = (await s.json('GET', '/api/activity')).body.rows.filter((r) => r.where === 'cloud');
    assert.deepEqual(
      rows.slice(0, 2).map((r) => [r.kind, r.plugin, r.what, r.proof]),
      [
        ['cloud-sent', 'you.weather', 'POST api.weather.test', 'job-signed'],
        ['checked', null, 'Checked a container before its keys: Dev TEE, passed, not verified', 'checked-here'],
      ],
    );
    // Every container checked for a job of the open space, and nothing of the other space.
    const compute = (await s.json('GET', '/api/compute')).body;
    const open_jobs = new Set(compute.jobs.filter((j) => j.space !== other.id).map((j) => j.id));
    const trust = (await s.json('GET', '/api/compute/trust?limit=500')).body.entries;
    const checked_here = trust.filter((t) => t.what === 'checked' && open_jobs.has(t.job)).length;
    assert.ok(trust.some((t) => t.what === 'checked' && t.job === there.job));
    assert.deepEqual(
      [rows.filter((r) => r.kind === 'checked').length, rows.filter((r) => r.kind === 'cloud-sent').length],
      [checked_here, 1],
    );
    const row = (await s.json('GET', '/api/network')).body.plugins.find((r) => r.plugin === 'you.weather');
    assert.deepEqual([row.last30, row.cloud30], [{ requests: 0, bytesOut: 0, refused: 0 }, { requests: 1, bytesOut: 2048, refused: 0 }]);
  });
});
