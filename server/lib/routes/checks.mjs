// Input checks shared by the route modules.
import { ID_RE, InputError } from '../store.mjs';

// A path parameter that names a block, file or other record: decoded, then held to the id alphabet.
export function path_id(value, what = 'id') {
  let decoded;
  try {
    decoded = decodeURIComponent(value);
  } catch {
    throw new InputError(`${what} is not a valid id`);
  }
  if (!ID_RE.test(decoded)) throw new InputError(`${what} is not a valid id`);
  return decoded;
}
