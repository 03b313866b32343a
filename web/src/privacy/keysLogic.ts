// Plugin keys without a browser: the answer's shape, how a key signs in words, and the key form's rules.

export type AuthKind = 'header' | 'query' | 'basic' | 'hmac' | 'sigv4';
export type Algorithm = 'sha256' | 'sha384' | 'sha512' | 'sha1';

export type KeyAuth =
  | { kind: 'header'; template?: string }
  | { kind: 'query'; param: string }
  | { kind: 'basic'; user: string }
  | { kind: 'hmac'; algorithm: Algorithm; header: string; canonical: string; timestampHeader?: string }
  | { kind: 'sigv4'; service: string; region: string; accessKeyId: string };

export interface PluginKey {
  id: string;
  name: string;
  hosts: string[];
  auth: KeyAuth;
  spaces: string[];
  set: boolean;
  problem: string | null;
  onlyHere: boolean;
  origin: { name: string; at?: number | null } | null;
  usedBy: { plugin: string; secret: string }[];
  exposedTo: { name: string }[];
}

export interface KeysReply {
  keys: PluginKey[];
  spaces: { id: string; name: string }[];
  here: string | null;
  sync: { on: boolean; notice: boolean; problem: string | null; remoteOffPending: number } | null;
}

export const AUTH_LABELS: Readonly<Record<AuthKind, string>> = {
  header: 'In a header',
  query: "In the URL's query",
  basic: 'HTTP Basic',
  hmac: 'An HMAC signature',
  sigv4: 'AWS Signature V4',
};

/** How a key signs, in words. */
export function authDescription(auth: KeyAuth): string {
  switch (auth.kind) {
    case 'header':
      return auth.template ? auth.template.replaceAll('{secret}', '…') : 'In the header its plugin names';
    case 'query':
      return `In the query as ${auth.param}=…`;
    case 'basic':
      return `HTTP Basic as ${auth.user}`;
    case 'hmac':
      return `HMAC-${auth.algorithm.toUpperCase()} in ${auth.header.split(':')[0]}`;
    case 'sigv4':
      return `AWS SigV4 for ${auth.service} in ${auth.region}`;
  }
}

export interface KeyForm {
  name: string;
  value: string;
  hosts: string;
  spaces: string[];
  kind: AuthKind;
  template: string;
  param: string;
  user: string;
  algorithm: Algorithm;
  header: string;
  canonical: string;
  timestampHeader: string;
  service: string;
  region: string;
  accessKeyId: string;
}

export function newKeyForm(here: string | null): KeyForm {
  return {
    name: '',
    value: '',
    hosts: '',
    spaces: here ? [here] : [],
    kind: 'header',
    template: '',
    param: 'api_key',
    user: '',
    algorithm: 'sha256',
    header: 'X-Signature: {signature}',
    canonical: '{timestamp}.{body}',
    timestampHeader: '',
    service: '',
    region: 'us-east-1',
    accessKeyId: '',
  };
}

export function keyFormOf(key: PluginKey): KeyForm {
  const form = { ...newKeyForm(null), name: key.name, hosts: key.hosts.join(', '), spaces: [...key.spaces], kind: key.auth.kind };
  const a = key.auth;
  if (a.kind === 'header') form.template = a.template ?? '';
  if (a.kind === 'query') form.param = a.param;
  if (a.kind === 'basic') form.user = a.user;
  if (a.kind === 'hmac') Object.assign(form, { algorithm: a.algorithm, header: a.header, canonical: a.canonical, timestampHeader: a.timestampHeader ?? '' });
  if (a.kind === 'sigv4') Object.assign(form, { service: a.service, region: a.region, accessKeyId: a.accessKeyId });
  return form;
}

/** The hosts typed: split on white space and commas, blanks dropped. */
export function splitHosts(text: string): string[] {
  return text.split(/[\s,]+/).filter((h) => h !== '');
}

/** The `auth` object of the form: only its kind's fields. */
export function authOf(form: KeyForm): KeyAuth {
  switch (form.kind) {
    case 'header':
      return form.template.trim() !== '' ? { kind: 'header', template: form.template.trim() } : { kind: 'header' };
    case 'query':
      return { kind: 'query', param: form.param.trim() };
    case 'basic':
      return { kind: 'basic', user: form.user.trim() };
    case 'hmac': {
      const out: KeyAuth = { kind: 'hmac', algorithm: form.algorithm, header: form.header.trim(), canonical: form.canonical };
      if (form.timestampHeader.trim() !== '') out.timestampHeader = form.timestampHeader.trim();
      return out;
    }
    case 'sigv4':
      return { kind: 'sigv4', service: form.service.trim(), region: form.region.trim(), accessKeyId: form.accessKeyId.trim() };
  }
}

/** Whether the form may be sent: a name and hosts, and for a new key a pasted value. */
export function canSend(form: KeyForm, editing: boolean): boolean {
  return form.name.trim() !== '' && splitHosts(form.hosts).length > 0 && (editing || form.value !== '');
}

/** The request body: `value` only when one was pasted. */
export function keyBody(form: KeyForm): Record<string, unknown> {
  const body: Record<string, unknown> = { name: form.name.trim(), hosts: splitHosts(form.hosts), auth: authOf(form), spaces: form.spaces };
  if (form.value !== '') body.value = form.value;
  return body;
}
