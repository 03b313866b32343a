// The plugins folder: one folder per plugin, each holding the plugin's bundled CommonJS script
// `background.js` and, optionally, its manifest `tovrin.json`. Reading it never runs any of the plugin's code.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const SOURCE_FILE = 'background.js';
export const MANIFEST_FILE = 'tovrin.json';
// A plugin's source is evaluated whole by the runtime; anything larger is not a plugin.
const MAX_SOURCE = 8 * 1024 * 1024;
const MAX_MANIFEST = 1024 * 1024;

export const PLUGIN_ID_RE = /^[a-z0-9][a-z0-9._-]{0,127}$/i;

export function sha256_hex(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

function read_limited(file, limit) {
  const stat = fs.statSync(file);
  if (!stat.isFile()) throw new Error(`${path.basename(file)} is not a file`);
  if (stat.size > limit) throw new Error(`${path.basename(file)} is larger than ${limit} bytes`);
  return fs.readFileSync(file, 'utf8');
}

/**
 * Reads one plugin folder. Gives { name, dir, source, sha256, manifest } or { name, dir, error }.
 * `manifest` is the parsed tovrin.json, or null when there is none.
 */
export function read_plugin_folder(dir) {
  const name = path.basename(dir);
  const fail = (error) => ({ name, dir, error });
  let source;
  try {
    source = read_limited(path.join(dir, SOURCE_FILE), MAX_SOURCE);
  } catch (err) {
    if (err.code === 'ENOENT') return fail(`it has no ${SOURCE_FILE} (the plugin bundled as one CommonJS script)`);
    return fail(`couldn't read ${SOURCE_FILE}: ${err.message}`);
  }
  let manifest = null;
  const manifest_file = path.join(dir, MANIFEST_FILE);
  if (fs.existsSync(manifest_file)) {
    try {
      manifest = JSON.parse(read_limited(manifest_file, MAX_MANIFEST));
    } catch (err) {
      return fail(`${MANIFEST_FILE} isn't valid: ${err.message}`);
    }
    if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
      return fail(`${MANIFEST_FILE} must hold one object`);
    }
    if (typeof manifest.id !== 'string' || !PLUGIN_ID_RE.test(manifest.id)) {
      return fail(`${MANIFEST_FILE} needs an id such as "you.reading-list"`);
    }
  }
  return { name, dir, source, sha256: sha256_hex(source), manifest };
}

/** Every folder under `root`, read; a missing root is an empty folder. Sorted by folder name. */
export function scan_plugins_folder(root) {
  let entries;
  try {
    entries = fs.readdirSync(root, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  return entries
    .filter((e) => e.isDirectory() && !e.name.startsWith('.'))
    .map((e) => e.name)
    .sort()
    .map((name) => read_plugin_folder(path.join(root, name)));
}
