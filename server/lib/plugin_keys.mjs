// The person's plugin keys as plugins use them. SQLite keeps each key's name, hosts, how it signs and the spaces
// where it works (a setting); its value lives only in the secret broker (ns "plugin-key", id the key's id). A
// plugin's grant names the key that fills each of its secrets (`keys`: secret name to key id), never a value.
import crypto from 'node:crypto';

const KEYS = 'plugin_keys';
const NAME_MAX = 100;

export const key_list = (store) => store.setting(KEYS) ?? [];
export const save_keys = (store, keys) => store.set_setting(KEYS, keys);
export const key_secret = (id) => `plugin-key:${id}`;

/** Saves a new key: its value to the secret broker first, then what SQLite keeps. Gives the key. */
export async function add_key(store, broker, { name, hosts, auth, spaces, value, origin }) {
  const key = { id: crypto.randomBytes(9).toString('base64url'), name: name.slice(0, NAME_MAX), hosts, auth, spaces };
  await broker.change('plugin-key', key.id, value);
  save_keys(store, [...key_list(store), { ...key, origin, saved_at: Date.now(), kept_at: null, only_here: false }]);
  return key;
}

/** Adds a space to the spaces where a key works. */
export function add_key_space(store, id, space) {
  save_keys(store, key_list(store).map((k) => (k.id === id && !k.spaces.includes(space) ? { ...k, spaces: [...k.spaces, space] } : k)));
}

/** The host name of a host as a plugin declares it ("api.example" or "127.0.0.1:8080"), lower case, or null. */
export function host_name(host) {
  try {
    return new URL(`https://${host}`).hostname.toLowerCase();
  } catch {
    return null;
  }
}

/** Whether a key may go to this host name. */
export const key_serves = (key, hostname) => Array.isArray(key.hosts) && key.hosts.includes(hostname.toLowerCase());

/** The plugins whose grants use a key: each `plugin` (its id) and `secret` (the secret the key fills). */
export function key_users(grants, id) {
  const out = [];
  // A plugin granted in several spaces uses the key once for each secret.
  const seen = new Set();
  for (const { plugin, grant } of grants) {
    for (const [secret, key] of Object.entries(grant?.keys ?? {})) {
      if (key !== id || seen.has(`${plugin}\u0000${secret}`)) continue;
      seen.add(`${plugin}\u0000${secret}`);
      out.push({ plugin, secret });
    }
  }
  return out.sort((a, b) => a.plugin.localeCompare(b.plugin) || a.secret.localeCompare(b.secret));
}

/** Splits a header template ("Name: value with {secret}") into its name and value; null without a colon. */
function header_of(template) {
  const colon = typeof template === 'string' ? template.indexOf(':') : -1;
  if (colon <= 0) return null;
  return [template.slice(0, colon).trim(), template.slice(colon + 1).trim()];
}

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(values, name) ? values[name] : whole));

/**
 * Signs one request with a key, as the key's `auth` says: `url` (a URL, changed in place for a query key) and
 * `headers` (a Headers, changed in place). `plugin_header` is the header the plugin names for the secret, used by
 * a header key without a template of its own. `body` is the request's bytes or undefined; `now` the time in ms.
 */
export function sign_request(auth, value, { method, url, headers, body, plugin_header, now }) {
  switch (auth?.kind) {
    case 'header': {
      const [name, template] = header_of(auth.template) ?? header_of(plugin_header) ?? ['Authorization', 'Bearer {secret}'];
      headers.set(name, fill(template, { secret: value }));
      return;
    }
    case 'query':
      url.searchParams.set(auth.param, value);
      return;
    case 'basic':
      headers.set('Authorization', `Basic ${Buffer.from(`${auth.user ?? ''}:${value}`).toString('base64')}`);
      return;
    case 'hmac': {
      const timestamp = String(Math.floor(now / 1000));
      const signed = fill(auth.canonical, {
        timestamp,
        method,
        path: url.pathname + url.search,
        body: body ? Buffer.from(body).toString('utf8') : '',
      });
      const signature = crypto.createHmac(auth.algorithm, value).update(signed).digest('hex');
      const [name, template] = header_of(auth.header) ?? ['X-Signature', '{signature}'];
      headers.set(name, fill(template, { signature, timestamp }));
      if (auth.timestampHeader) headers.set(auth.timestampHeader, timestamp);
      return;
    }
    case 'sigv4':
      sign_sigv4(auth, value, { method, url, headers, body, now });
      return;
    default:
      throw new Error(`a key that signs by ${String(auth?.kind)} cannot sign`);
  }
}

// RFC 3986 encoding, as AWS canonical query strings need it.
const aws_encode = (text) => encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const sha256_hex = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();

/** AWS Signature Version 4 in the Authorization header (with X-Amz-Date; S3 also gets X-Amz-Content-Sha256). */
export function sign_sigv4(auth, secret, { method, url, headers, body, now }) {
  const stamp = new Date(now).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const day = stamp.slice(0, 8);
  const payload = sha256_hex(body ?? Buffer.alloc(0));
  headers.set('X-Amz-Date', stamp);
  if (auth.service === 's3') headers.set('X-Amz-Content-Sha256', payload);
  const signed = new Map([['host', url.host]]);
  for (const [name, value] of headers) {
    if (name === 'content-type' || name.startsWith('x-amz-')) signed.set(name, value.trim().replace(/\s+/g, ' '));
  }
  const names = [...signed.keys()].sort();
  const query = [...url.searchParams]
    .map(([k, v]) => [aws_encode(k), aws_encode(v)])
    .sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  const canonical = [method, url.pathname || '/', query, ...names.map((n) => `${n}:${signed.get(n)}`), '', names.join(';'), payload].join('\n');
  const scope = `${day}/${auth.region}/${auth.service}/aws4_request`;
  const to_sign = ['AWS4-HMAC-SHA256', stamp, scope, sha256_hex(canonical)].join('\n');
  const signing_key = hmac(hmac(hmac(hmac(`AWS4${secret}`, day), auth.region), auth.service), 'aws4_request');
  const signature = crypto.createHmac('sha256', signing_key).update(to_sign).digest('hex');
  headers.set('Authorization', `AWS4-HMAC-SHA256 Credential=${auth.accessKeyId}/${scope}, SignedHeaders=${names.join(';')}, Signature=${signature}`);
}
