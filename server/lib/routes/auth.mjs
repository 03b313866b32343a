// /auth/...: the end of a sign-in. The desktop program posts the code and state of the sign-in link it was
// opened with; finishing the sign-in with the provider is outside this stand-in, which records what arrived.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';

const MAX_VALUE_LENGTH = 4096;

function text_or_null(body, key) {
  const value = body[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw new InputError(`${key} must be text or null`);
  if (value.length > MAX_VALUE_LENGTH) throw new InputError(`${key} is too long`);
  return value;
}

export default function auth_routes(router, { store }) {
  router.add('POST', '/auth/complete', async ({ req }) => {
    const body = await read_json(req);
    store.add_sign_in_completion(text_or_null(body, 'code'), text_or_null(body, 'state'));
    return {};
  });
}
