// What the history views need without a browser: the change kinds with their categories and labels, the words of
// each change, the versions of a paragraph with what each one restores, and the grouping of changes by day.
import { longDay, truncate } from '../lib/format';

export type Category = 'writing' | 'structure' | 'links' | 'concepts' | 'files';

export const KINDS: Readonly<Record<string, { category: Category; label: string }>> = {
  created: { category: 'writing', label: 'Written' },
  edited: { category: 'writing', label: 'Edited' },
  restored: { category: 'writing', label: 'Restored an earlier version' },
  deleted: { category: 'writing', label: 'Deleted' },
  undeleted: { category: 'writing', label: 'Brought back' },
  kept: { category: 'writing', label: 'Set aside for a newer change' },
  moved: { category: 'structure', label: 'Moved' },
  attached: { category: 'files', label: 'Attached' },
  detached: { category: 'files', label: 'Removed file' },
  file_edited: { category: 'files', label: 'Edited file' },
  linked: { category: 'links', label: 'Linked' },
  unlinked: { category: 'links', label: 'Link ended' },
  referenced: { category: 'links', label: 'Referenced by' },
  related: { category: 'links', label: 'Related' },
  unrelated: { category: 'links', label: 'Relation ended' },
  link_rejected: { category: 'links', label: 'Rejected link' },
  joined_concept: { category: 'concepts', label: 'Joined concept' },
  left_concept: { category: 'concepts', label: 'Left concept' },
};

export function kindOf(kind: string): { category: Category; label: string } {
  return KINDS[kind] ?? { category: 'writing', label: kind };
}

/** Relation words by edge type: outgoing, incoming. */
export const RELATION_WORDS: Readonly<Record<string, [string, string]>> = {
  elaborates: ['elaborates on', 'elaborated by'],
  supports: ['supports', 'supported by'],
  contradicts: ['contradicts', 'contradicted by'],
  answers: ['answers', 'answered by'],
  revises: ['revises', 'revised by'],
};

/** One entry of a paragraph's history, or of the changes page (with `block_id`, `current_text`, `deleted`). */
export interface ChangeEntry {
  kind: string;
  hlc: string;
  text: string | null;
  at: number;
  until: number;
  from_id?: string | null;
  to_id?: string | null;
  other_id?: string | null;
  detail?: string | null;
  source?: string | null;
  confidence?: number | null;
  note?: string | null;
  block_id?: string;
  current_text?: string | null;
  deleted?: boolean;
}

export interface TrashEntry {
  id: string;
  text: string;
  children: number;
  deleted_at: number;
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

/** "<n> versions · <m> other changes" for a paragraph's history. */
export function historyHeader(entries: readonly ChangeEntry[]): string {
  const versions = entries.filter((e) => e.text !== null).length;
  return `${plural(versions, 'version')} · ${plural(entries.length - versions, 'other change')}`;
}

export interface VersionView {
  entry: ChangeEntry;
  /** The text this version is compared with: the next older version's, or null for the oldest. */
  older: string | null;
  current: boolean;
  restorable: boolean;
}

/**
 * Each entry with what its body compares, whether it is the current text and whether it can be restored. Words set
 * aside for a newer change (sent again after it) never became the text: they are never the current one.
 */
export function versionViews(entries: readonly ChangeEntry[], presentText: string): VersionView[] {
  const newest = entries.findIndex((e) => e.text !== null && e.kind !== 'kept');
  return entries.map((entry, i) => {
    if (entry.text === null) return { entry, older: null, current: false, restorable: false };
    const next = entries.slice(i + 1).find((e) => e.text !== null);
    return {
      entry,
      older: next ? next.text : null,
      current: i === newest,
      restorable: i !== newest && entry.text !== presentText,
    };
  });
}

/** How the words of a change name the blocks it mentions. */
export interface Names {
  /** A block's name (its AI gist or text, cut), or null when it no longer exists. */
  block: (id: string, cut: number) => string | null;
}

/** One part of a change's words: plain text, or the name of a block that the views may link. */
export type Part = string | { id: string; text: string };

function place(id: string | null | undefined, names: Names): Part {
  if (!id) return 'top level';
  const name = names.block(id, 60);
  return name === null ? 'a deleted note' : { id, text: name === '' ? '(file)' : name };
}

function other(id: string | null | undefined, names: Names): Part {
  if (!id) return 'a deleted note';
  const name = names.block(id, 60);
  return name === null ? 'a deleted note' : { id, text: name === '' ? '(file)' : name };
}

const by = (source: string | null | undefined) =>
  source === 'user' ? ' · by you' : source === 'ai' ? ' · by Tovrin' : '';

/** The words of a change that is not a version; empty for deleted and undeleted. */
export function describeChange(e: ChangeEntry, names: Names): Part[] {
  const detail = e.detail ?? '';
  switch (e.kind) {
    case 'moved':
      return ['from ', place(e.from_id, names), ' to ', place(e.to_id, names)];
    case 'linked':
    case 'unlinked':
      return [`“${truncate(detail, 50)}” → `, other(e.other_id, names), by(e.source)];
    case 'referenced':
      return [other(e.other_id, names), ` (“${truncate(detail, 40)}”)`];
    case 'related':
    case 'unrelated': {
      const [type, direction] = detail.split(':');
      const words = RELATION_WORDS[type]?.[direction === 'in' ? 1 : 0] ?? type;
      const sure =
        e.kind === 'related' && typeof e.confidence === 'number' ? ` · ${Math.round(e.confidence * 100)}%` : '';
      return [`${words} `, other(e.other_id, names), sure, by(e.source)];
    }
    case 'link_rejected':
      return [`“${truncate(detail, 50)}” is not `, other(e.other_id, names)];
    case 'joined_concept':
    case 'left_concept':
    case 'attached':
    case 'detached':
    case 'file_edited':
      return [e.note ?? ''];
    default:
      return [];
  }
}

/** The words as plain text, as the changes page shows them. */
export function plainText(parts: readonly Part[]): string {
  return parts.map((p) => (typeof p === 'string' ? p : p.text)).join('');
}

export const FILTERS = [
  { id: 'all', label: 'All' },
  { id: 'writing', label: 'Writing' },
  { id: 'structure', label: 'Structure' },
  { id: 'links', label: 'Links' },
  { id: 'concepts', label: 'Concepts' },
  { id: 'files', label: 'Files' },
] as const;

export type Filter = (typeof FILTERS)[number]['id'];

export function filtered(changes: readonly ChangeEntry[], filter: Filter): ChangeEntry[] {
  return filter === 'all' ? [...changes] : changes.filter((c) => kindOf(c.kind).category === filter);
}

/** The trash shows under "All" and "Writing" only. */
export function trashShown(filter: Filter, trash: readonly TrashEntry[]): boolean {
  return (filter === 'all' || filter === 'writing') && trash.length > 0;
}

const dayKey = (t: number) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

/** The changes grouped by the day of `until`: "Today", "Yesterday" or the long weekday with month and day. */
export function byDay(changes: readonly ChangeEntry[], now = Date.now()): { label: string; changes: ChangeEntry[] }[] {
  const today = dayKey(now);
  const yesterday = dayKey(new Date(now).setDate(new Date(now).getDate() - 1));
  const groups: { key: string; label: string; changes: ChangeEntry[] }[] = [];
  for (const change of changes) {
    const key = dayKey(change.until);
    let group = groups[groups.length - 1];
    if (!group || group.key !== key) {
      const label = key === today ? 'Today' : key === yesterday ? 'Yesterday' : longDay(change.until);
      group = { key, label, changes: [] };
      groups.push(group);
    }
    group.changes.push(change);
  }
  return groups.map(({ label, changes: list }) => ({ label, changes: list }));
}

/** A text's first line, trimmed. */
export function firstLineOf(text: string | null | undefined): string {
  return (text ?? '').split('\n')[0].trim();
}
