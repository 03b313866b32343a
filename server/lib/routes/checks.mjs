// Input checks shared by the route modules.
import { ID_RE, InputError } from '../store.mjs';

// A path parameter, decoded, when it matches `re`; else the error names what it should have been.
function decoded_param(value, re, refusal) {
  let decoded;
  try {
    decoded = decodeURIComponent(value);
  } catch {
    throw new InputError(refusal);
  }
  if (!re.test(decoded)) throw new InputError(refusal);
  return decoded;
}

// A path parameter that names a block, file or other record: decoded, then held to the id alphabet.
export function path_id(value, what = 'id') {
  return decoded_param(value, ID_RE, `${what} is not a valid id`);
}

// A path parameter that names something by a dotted name (a plugin, a computation, an action): decoded, visible
// ASCII without slashes, at most 200 characters.
export function path_text(value, what = 'name') {
  return decoded_param(value, /^[\x21-\x2e\x30-\x7e]{1,200}$/, `${what} is not a valid name`);
}
