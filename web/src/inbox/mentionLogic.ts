// The rules of mentions and the inbox without a browser: the "@" query before the caret, the picker's options, the
// default assistant, what a pick leaves in the paragraph, and how a notice reads.
import type { Conversations, Notice } from '../store/slices/inbox';

export const ASSISTANT_ID = 'net.tovrin.assistant';
export const MAX_OPTIONS = 8;
export const NOTICE_TEXT_LIMIT = 180;

const QUERY = /(?:^|\s)@([\p{L}\p{N}_.-]*)$/u;

export interface MentionPlugin {
  id: string;
  name: string;
  plugin: unknown;
}

/** The query of an "@" at the start or after white space up to the caret, or null when there is none. */
export function mentionQuery(text: string, caret: number): string | null {
  const m = QUERY.exec(text.slice(0, caret));
  return m ? m[1] : null;
}

/** The enabled plugins of the listing that take questions (a `mention` entry in their `ui`). */
export function mentionPlugins(plugins: unknown, enabled: (id: string) => boolean): MentionPlugin[] {
  const list = Array.isArray((plugins as { plugins?: unknown } | null)?.plugins)
    ? ((plugins as { plugins: unknown[] }).plugins)
    : [];
  const out: MentionPlugin[] = [];
  for (const p of list) {
    const entry = p as { id?: unknown; name?: unknown; enabled?: unknown; ui?: { mention?: unknown } | null } | null;
    if (!entry || typeof entry.id !== 'string' || !entry.ui?.mention) continue;
    if (entry.enabled === false || !enabled(entry.id)) continue;
    out.push({ id: entry.id, name: typeof entry.name === 'string' && entry.name !== '' ? entry.name : entry.id, plugin: p });
  }
  return out;
}

/** The plugins whose "<name> <id>" holds the query, ignoring case; at most eight. */
export function mentionOptions(plugins: MentionPlugin[], query: string): MentionPlugin[] {
  const q = query.toLowerCase();
  return plugins.filter((p) => `${p.name} ${p.id}`.toLowerCase().includes(q)).slice(0, MAX_OPTIONS);
}

/** The inbox's choice, else the Tovrin assistant, else none. */
export function defaultAssistant(plugins: MentionPlugin[], chosen: unknown): MentionPlugin | null {
  return plugins.find((p) => p.id === chosen) ?? plugins.find((p) => p.id === ASSISTANT_ID) ?? null;
}

/**
 * A pick of `name` for the "@" query ending at the caret: the new text and caret, and the question the ask form
 * starts with (the words around the mention).
 */
export function applyPick(text: string, caret: number, name: string): { text: string; caret: number; question: string } {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('@');
  const head = text.slice(0, at);
  const tail = text.slice(caret);
  const mention = `@${name}`;
  return {
    text: `${head}${mention}${tail}`,
    caret: head.length + mention.length,
    question: `${head.trim()} ${tail.trim()}`.trim(),
  };
}

/** A fresh request id. */
export function newRequestId(): string {
  return `mention_${crypto.randomUUID()}`;
}

/** Whether a notice shows the unread mark: unread, and its plugin not muted. */
export function showsUnread(notice: Notice, conversations: Pick<Conversations, 'muted'>): boolean {
  return !notice.read && !conversations.muted.includes(notice.plugin);
}

/** Who did what, as a notice's button says it after the mark. */
export function noticeHead(notice: Notice, name: string): string {
  return `${name}${notice.kind === 'tag' ? ' mentioned you' : ' replied'}`;
}

/** The listed name of a plugin, else its id. */
export function pluginName(plugins: unknown, id: string): string {
  const list = Array.isArray((plugins as { plugins?: unknown } | null)?.plugins)
    ? ((plugins as { plugins: unknown[] }).plugins)
    : [];
  const entry = list.find((p) => (p as { id?: unknown } | null)?.id === id) as { name?: unknown } | undefined;
  return typeof entry?.name === 'string' && entry.name !== '' ? entry.name : id;
}
