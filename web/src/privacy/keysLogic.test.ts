import { describe, expect, it } from 'vitest';
import { authDescription, canSend, keyBody, keyFormOf, newKeyForm, splitHosts, type PluginKey } from './keysLogic';

describe('plugin key form', () => {
  it('splits hosts on commas and runs of blanks', () => {
    expect(splitHosts('a.test, b.test  c.test')).toEqual(['a.test', 'b.test', 'c.test']);
    expect(splitHosts(' , \n')).toEqual([]);
  });

  it('sends only the kind’s fields: an hmac key keeps its signed string as typed and no blank timestamp header', () => {
    const form = { ...newKeyForm('s1'), name: ' Hooks ', value: 'v', hosts: 'a.test', kind: 'hmac' as const, canonical: ' {body} ', timestampHeader: '  ' };
    expect(keyBody(form)).toEqual({
      name: 'Hooks',
      value: 'v',
      hosts: ['a.test'],
      spaces: ['s1'],
      auth: { kind: 'hmac', algorithm: 'sha256', header: 'X-Signature: {signature}', canonical: ' {body} ' },
    });
    expect(keyBody({ ...form, kind: 'header', template: '  ' }).auth).toEqual({ kind: 'header' });
    expect(keyBody({ ...form, kind: 'query', param: ' key ' }).auth).toEqual({ kind: 'query', param: 'key' });
  });

  it('editing without a pasted value sends no value and may be saved; a new key needs one', () => {
    const key: PluginKey = {
      id: 'k', name: 'K', hosts: ['a.test', 'b.test'], auth: { kind: 'basic', user: 'me' }, spaces: [], set: true, problem: null,
      onlyHere: false, origin: null, usedBy: [], exposedTo: [],
    };
    const form = keyFormOf(key);
    expect(form.hosts).toBe('a.test, b.test');
    expect('value' in keyBody(form)).toBe(false);
    expect(canSend(form, true)).toBe(true);
    expect(canSend(form, false)).toBe(false);
    expect(canSend({ ...form, hosts: ' ' }, true)).toBe(false);
  });

  it('describes how each kind signs', () => {
    expect(authDescription({ kind: 'header' })).toBe('In the header its plugin names');
    expect(authDescription({ kind: 'header', template: 'Authorization: Bearer {secret}' })).toBe('Authorization: Bearer …');
    expect(authDescription({ kind: 'query', param: 'api_key' })).toBe('In the query as api_key=…');
    expect(authDescription({ kind: 'hmac', algorithm: 'sha384', header: 'X-Sig: {signature}', canonical: '' })).toBe('HMAC-SHA384 in X-Sig');
    expect(authDescription({ kind: 'sigv4', service: 's3', region: 'eu-west-1', accessKeyId: 'A' })).toBe('AWS SigV4 for s3 in eu-west-1');
  });
});
