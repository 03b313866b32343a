// Local-storage access with safe defaults: storage that fails reads as empty and writes are dropped.

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The key's value read as JSON; undefined when it is absent (a first start has none: nothing is parsed or thrown). */
function readJson(key: string): unknown {
  const text = readKey(key);
  return text === null ? undefined : JSON.parse(text);
}

export function readJsonObject(key: string): Record<string, unknown> {
  try {
    const value = readJson(key);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readTextList(key: string): string[] {
  try {
    const value = readJson(key);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

export function writeKey(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Preferences are best effort.
  }
}

export function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Preferences are best effort.
  }
}
