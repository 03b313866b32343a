// /auth/...: signing in. The page asks for the sign-in address and opens it in the browser; the sign-in provider
// (played here by /auth/provider) sends the browser to the desktop's sign-in link, and the desktop program posts
// that link's code and state to /auth/complete, which records what arrived and finishes the sign-in. A state is
// good for one sign-in started here; a code for one use.
import crypto from 'node:crypto';
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';

const MAX_VALUE_LENGTH = 4096;
const STATE_LIFETIME = 10 * 60_000;
const CODE_LIFETIME = 5 * 60_000;
const KEPT_STATES = 5;
const EMAIL_RE = /^[^\s@<>"']{1,64}@[^\s@<>"']{1,190}$/;
const CALLBACK = 'tovrin://auth/callback';

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

function text_or_null(body, key) {
  const value = body[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw new InputError(`${key} must be text or null`);
  if (value.length > MAX_VALUE_LENGTH) throw new InputError(`${key} is too long`);
  return value;
}

const html_escape = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

export default function auth_routes(router, { store, cloud, accounts }) {
  // Sign-ins started here and not finished: hashes of their states, newest last.
  const pending = () => (store.setting('sign_in_states') ?? []).filter((s) => s.expires_at > Date.now());

  router.add(
    'GET',
    '/auth/signin-url',
    ({ req }) => {
      const state = crypto.randomBytes(16).toString('hex');
      const kept = [...pending(), { hash: sha256(state), expires_at: Date.now() + STATE_LIFETIME }].slice(-KEPT_STATES);
      store.set_setting('sign_in_states', kept);
      const url = new URL(`http://127.0.0.1:${req.socket.localPort}/auth/provider`);
      url.searchParams.set('state', state);
      return { url: url.href };
    },
    { writes: true },
  );

  // The stand-in sign-in provider, reached by the person's browser (which holds no access token): a form asking
  // for the e-mail, then a redirect to the desktop's sign-in link with a one-time code.
  router.add(
    'GET',
    '/auth/provider',
    ({ res, url }) => {
      const state = url.searchParams.get('state') ?? '';
      const email = (url.searchParams.get('email') ?? '').trim().toLowerCase();
      if (!/^[0-9a-f]{32}$/.test(state)) throw new InputError('This sign-in link is broken. Start again from Tovrin.');
      if (email === '' || !EMAIL_RE.test(email)) {
        const body =
          '<!doctype html><meta charset="utf-8"><title>Sign in to Tovrin</title>' +
          '<form method="get"><label>E-mail <input name="email" type="email" required></label>' +
          `<input type="hidden" name="state" value="${html_escape(state)}"><button>Sign in</button></form>`;
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end(body);
        return undefined;
      }
      const code = crypto.randomBytes(24).toString('hex');
      cloud.add_sign_in_code(sha256(code), email, Date.now() + CODE_LIFETIME);
      const to = new URL(CALLBACK);
      to.searchParams.set('code', code);
      to.searchParams.set('state', state);
      res.writeHead(302, { location: to.href, 'cache-control': 'no-store' });
      res.end();
      return undefined;
    },
    { public: true },
  );

  router.add('POST', '/auth/complete', async ({ req }) => {
    const body = await read_json(req);
    const code = text_or_null(body, 'code');
    const state = text_or_null(body, 'state');
    store.add_sign_in_completion(code, state);
    if (code === null || state === null) throw new InputError('The sign-in link had no code or state. Sign in again.');
    const states = pending();
    const at = states.findIndex((s) => s.hash === sha256(state));
    if (at < 0) throw new InputError("That sign-in wasn't started here, or it took too long. Sign in again.");
    store.set_setting('sign_in_states', states.filter((_, i) => i !== at));
    const email = cloud.take_sign_in_code(sha256(code), Date.now());
    if (email === null) throw new InputError('That sign-in code has expired. Sign in again.');
    accounts.sign_in(email);
    return {};
  });
}
