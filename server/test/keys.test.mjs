import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { sign_request } from '../lib/plugin_keys.mjs';
import { start_server } from '../testing/server.mjs';

const hmac = { kind: 'hmac', algorithm: 'sha512', header: 'X-Sig: {signature}', canonical: ' {timestamp}.{body} ' };

describe('plugin keys', () => {
  it('keep the value out of SQLite and every answer, edit without a new value, and refuse bad input', async () => {
    const s = await start_server();
    const value = 'whsec-PLUGINKEYvalue-0042';
    try {
      const first = await s.json('GET', '/api/keys');
      assert.deepEqual(first.body.keys, []);
      assert.equal(first.body.sync, null);
      const here = first.body.here;
      const added = await s.json('POST', '/api/keys', { name: ' Weather ', value, hosts: ['API.weather.test', 'maps.weather.test'], auth: hmac, spaces: [here] });
      assert.equal(added.status, 200);
      const [key] = added.body.keys;
      assert.deepEqual(
        { name: key.name, hosts: key.hosts, auth: key.auth, spaces: key.spaces, set: key.set },
        { name: 'Weather', hosts: ['api.weather.test', 'maps.weather.test'], auth: hmac, spaces: [here], set: true },
      );
      const edited = await s.json('PUT', `/api/keys/${key.id}`, { name: 'Weather', hosts: ['api.weather.test'], auth: { kind: 'query', param: 'key' }, spaces: [] });
      assert.deepEqual(edited.body.keys[0].auth, { kind: 'query', param: 'key' });
      assert.equal(edited.body.keys[0].set, true);
      for (const answer of [added.body, edited.body, (await s.json('GET', '/api/keys')).body]) assert.ok(!JSON.stringify(answer).includes('PLUGINKEY'));
      const dir = path.join(s.dir, 'data');
      for (const f of fs.readdirSync(dir)) {
        const p = path.join(dir, f);
        if (fs.statSync(p).isFile()) assert.ok(!fs.readFileSync(p).toString('latin1').includes('PLUGINKEY'), f);
      }
      assert.ok(!s.out.join('\n').includes('PLUGINKEY'));

      for (const [method, p, body, status] of [
        ['POST', '/api/keys', { name: 'x', value: '', hosts: ['a.test'], auth: { kind: 'header' }, spaces: [] }, 400],
        ['POST', '/api/keys', { name: ' ', value: 'v', hosts: ['a.test'], auth: { kind: 'header' }, spaces: [] }, 400],
        ['POST', '/api/keys', { name: 'x', value: 'v', hosts: ['a b'], auth: { kind: 'header' }, spaces: [] }, 400],
        ['POST', '/api/keys', { name: 'x', value: 'v', hosts: ['a.test'], auth: { kind: 'hmac', algorithm: 'md5', header: 'h', canonical: 'c' }, spaces: [] }, 400],
        ['POST', '/api/keys', { name: 'x', value: 'v', hosts: ['a.test'], auth: { kind: 'oauth' }, spaces: [] }, 400],
        ['PUT', '/api/keys/nope', { name: 'x', hosts: ['a.test'], auth: { kind: 'header' }, spaces: [] }, 404],
        ['PUT', '/api/keys/sync', { on: true }, 409],
        ['POST', `/api/keys/${key.id}/keep`, {}, 409],
      ]) {
        assert.equal((await s.json(method, p, body)).status, status, `${method} ${p} ${JSON.stringify(body)}`);
      }
      const gone = await s.json('DELETE', `/api/keys/${key.id}`);
      assert.deepEqual(gone.body.keys, []);
    } finally {
      await s.stop();
    }
  });
});

describe('signing a request with a key', () => {
  it("AWS SigV4 gives the signatures of AWS's published examples", () => {
    const auth = { kind: 'sigv4', service: 'service', region: 'us-east-1', accessKeyId: 'AKIDEXAMPLE' };
    const secret = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';
    for (const [path, signature] of [
      ['/', '5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31'],
      ['/?Param2=value2&Param1=value1', 'b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500'],
    ]) {
      const headers = new Headers();
      sign_request(auth, secret, { method: 'GET', url: new URL(`https://example.amazonaws.com${path}`), headers, now: Date.UTC(2015, 7, 30, 12, 36, 0) });
      assert.equal(headers.get('x-amz-date'), '20150830T123600Z');
      assert.equal(
        headers.get('authorization'),
        `AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, Signature=${signature}`,
      );
    }
  });

  it('fills only its own placeholders, so a body that holds one is signed as it stands', () => {
    const headers = new Headers();
    const auth = { kind: 'hmac', algorithm: 'sha1', header: 'X-Sig: {signature}', canonical: '{method} {body}' };
    sign_request(auth, 'k', { method: 'POST', url: new URL('https://a.test/'), headers, body: Buffer.from('{timestamp}{secret}'), now: 0 });
    assert.equal(headers.get('x-sig'), crypto.createHmac('sha1', 'k').update('POST {timestamp}{secret}').digest('hex'));
  });
});
