// From what a plugin asks for and what the person approved to the interfaces its runner lets it call.
// The page never works this out: the server alone turns a grant into what is enforced.

/** The asks that count: the manifest file's win over the ones in the plugin's code; without either it reads every note and sends nothing. */
export function asks_of(manifest, info) {
  const asks = manifest?.asks ?? info?.asks;
  if (asks && typeof asks === 'object' && !Array.isArray(asks)) return asks;
  return { read: { all: true }, net: [] };
}

/** The hosts the plugin may reach: those of `asks.net` (and of `dev.net`, which only a local plugin has). */
export function granted_hosts(manifest, info) {
  const asks = asks_of(manifest, info);
  const hosts = new Set();
  for (const entry of Array.isArray(asks.net) ? asks.net : []) {
    if (entry && typeof entry.host === 'string' && entry.host !== '') hosts.add(entry.host.toLowerCase());
  }
  const dev = manifest?.dev ?? info?.dev;
  for (const host of Array.isArray(dev?.net) ? dev.net : []) {
    if (typeof host === 'string' && host !== '') hosts.add(host.toLowerCase());
  }
  return [...hosts].sort();
}

/**
 * The interface names of the runner's init message for an approved grant:
 * - `store`, `writes` and `steps` always: its own store, its own facts and paragraphs (each checked again when
 *   it writes) and its memoized steps;
 * - `notes` unless it asks to read nothing;
 * - `net` when it names a host; `files` when it asks for files; `ai` and `suggest` when it asks for them;
 * - `conversation` when it takes questions from the editor (a mention entry);
 * - `propose` only when it can hold the agent slot and the person gave it;
 * - never `act`, which no grant gives yet.
 */
export function grant_interfaces(manifest, info, grant) {
  const asks = asks_of(manifest, info);
  const names = new Set(['store', 'writes', 'steps']);
  if (!(asks.read && typeof asks.read === 'object' && asks.read.none === true)) names.add('notes');
  if (granted_hosts(manifest, info).length > 0) names.add('net');
  if (asks.files === 'picked' || asks.files === 'attached') names.add('files');
  if (asks.ai && typeof asks.ai === 'object') names.add('ai');
  if (asks.suggest && typeof asks.suggest === 'object') names.add('suggest');
  if (manifest?.contributes?.mention && typeof manifest.contributes.mention === 'object') names.add('conversation');
  if ((manifest?.agent === true || info?.agent === true) && grant?.agent === true) names.add('propose');
  return [...names].sort();
}
