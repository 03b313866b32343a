// Signs a test server's device in at the stand-in account service and sets up the account, the way the desktop does.
import assert from 'node:assert/strict';

/** Signs the server's device in as `email` the way the desktop does: provider redirect, then /auth/complete. */
export async function sign_in(s, email) {
  const { body } = await s.json('GET', '/auth/signin-url');
  const url = new URL(body.url);
  url.searchParams.set('email', email);
  const res = await fetch(url, { redirect: 'manual' });
  assert.equal(res.status, 302);
  const link = new URL(res.headers.get('location'));
  assert.equal(`${link.protocol}//${link.host}${link.pathname}`, 'tovrin://auth/callback');
  const done = await s.json('POST', '/auth/complete', { code: link.searchParams.get('code'), state: link.searchParams.get('state') });
  assert.equal(done.status, 200, JSON.stringify(done.body));
  return link;
}

/** Sets up the signed-in person's account: makes the recovery words and confirms them. */
export async function set_up(s) {
  const { body: made } = await s.json('POST', '/api/sync/account/setup', {});
  const answers = Object.fromEntries(made.confirm.map((p) => [p, made.words[p]]));
  const { status, body } = await s.json('POST', '/api/sync/account/setup/confirm', { answers });
  assert.equal(status, 200, JSON.stringify(body));
  return { words: made.words, account: body };
}

/** Signs the device in as `email` and sets up the account, so that this device may approve (cloud jobs, devices). */
export async function enrol(s, email) {
  await sign_in(s, email);
  return set_up(s);
}
