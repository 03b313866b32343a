// The page's only road to the notes server: one request function with one error model, the special transfers and
// the URL rule for links that cannot carry headers.
import { hostInfo, type HostInfo } from '../host/host';

let host: HostInfo | undefined = hostInfo;

/** Replaces the host the client talks to; the page never calls it, tests do. */
export function setApiHost(next: HostInfo | undefined): void {
  host = next;
}

export function currentApiHost(): HostInfo | undefined {
  return host;
}

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

/** The server URL of a path; with `withToken` the token rides in the query for links that cannot send headers. */
export function apiUrl(path: string, withToken = false): string {
  if (!host) return path;
  let url = host.base + path;
  if (withToken) url += (path.includes('?') ? '&t=' : '?t=') + encodeURIComponent(host.token);
  return url;
}

export function authHeaders(headers: Record<string, string> = {}): Record<string, string> {
  if (!host) return headers;
  return { ...headers, authorization: `Bearer ${host.token}` };
}

/**
 * One path segment built from an id or a name. Ids of the page's own form pass through unchanged; anything that
 * could change the path (a slash, a query, a dot segment) is encoded or refused.
 */
export function seg(value: string | number): string {
  const text = String(value);
  const encoded = encodeURIComponent(text);
  if (encoded === '' || encoded === '.' || encoded === '..') {
    throw new Error(`"${text}" can't be used in a request path.`);
  }
  return encoded;
}

async function parseJsonOrNull(res: Response): Promise<unknown> {
  try {
    return JSON.parse(await res.text());
  } catch {
    return null;
  }
}

function errorText(body: unknown): string | null {
  if (body && typeof body === 'object' && 'error' in body) {
    const e = (body as { error: unknown }).error;
    if (typeof e === 'string' && e !== '') return e;
  }
  return null;
}

export async function apiRequest<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const hasBody = options.body !== undefined && options.body !== null;
  const headers = authHeaders(hasBody ? { 'content-type': 'application/json' } : {});
  const res = await fetch(apiUrl(path), { ...options, headers });
  if (!res.ok) {
    const body = await parseJsonOrNull(res);
    throw new ApiError(errorText(body) ?? `${res.status} ${res.statusText}`, res.status, body);
  }
  return JSON.parse(await res.text()) as T;
}

export function get<T = unknown>(path: string): Promise<T> {
  return apiRequest<T>(path);
}

export function post<T = unknown>(path: string, value?: unknown): Promise<T> {
  return apiRequest<T>(path, { method: 'POST', body: JSON.stringify(value ?? {}) });
}

export function put<T = unknown>(path: string, value?: unknown): Promise<T> {
  return apiRequest<T>(path, value === undefined ? { method: 'PUT' } : { method: 'PUT', body: JSON.stringify(value) });
}

export function patch<T = unknown>(path: string, value?: unknown): Promise<T> {
  return apiRequest<T>(
    path,
    value === undefined ? { method: 'PATCH' } : { method: 'PATCH', body: JSON.stringify(value) },
  );
}

export function del<T = unknown>(path: string, value?: unknown): Promise<T> {
  return apiRequest<T>(
    path,
    value === undefined ? { method: 'DELETE' } : { method: 'DELETE', body: JSON.stringify(value) },
  );
}

export interface FileRecord {
  id: string;
  name: string;
  mime: string;
  size: number;
  created_at: number;
  [key: string]: unknown;
}

export async function uploadFile(file: Blob & { name?: string }): Promise<FileRecord> {
  const name = file.name ? file.name : 'pasted';
  const res = await fetch(apiUrl(`/api/files?name=${encodeURIComponent(name)}`), {
    method: 'POST',
    headers: authHeaders({ 'content-type': file.type || 'application/octet-stream' }),
    body: file,
  });
  if (!res.ok) {
    const body = await parseJsonOrNull(res);
    throw new ApiError(errorText(body) ?? `Upload failed (${res.status})`, res.status, body);
  }
  return (await res.json()) as FileRecord;
}

export async function saveFileContent(fileId: string, content: Blob | string): Promise<FileRecord> {
  const res = await fetch(apiUrl(`/api/files/${seg(fileId)}/content`), {
    method: 'PUT',
    headers: authHeaders(),
    body: content,
  });
  if (!res.ok) throw new ApiError(`Save failed (${res.status})`, res.status, null);
  return ((await res.json()) as { file: FileRecord }).file;
}

export function rawFileUrl(fileId: string, download = false): string {
  return apiUrl(`/api/files/${seg(fileId)}/raw${download ? '?download=1' : ''}`, true);
}

/** Sends the last queued ops as a keep-alive request that outlives the page; the outcome is not awaited. */
export function sendOpsOnExit(ops: unknown[], space?: string): void {
  try {
    void fetch(apiUrl('/api/ops'), {
      method: 'POST',
      keepalive: true,
      headers: authHeaders({ 'content-type': 'application/json' }),
      body: JSON.stringify(space === undefined ? { ops } : { ops, space }),
    }).catch(() => undefined);
  } catch {
    // The page is going away; nothing can be done.
  }
}
