// The replies-and-mentions inbox and its device alert.
import type { AppStore } from './surface';
import type { InterfaceApi } from '../model/api';
import { readKey } from '../../lib/storage';

export interface Notice {
  id: string;
  plugin: string;
  read?: boolean;
  [key: string]: unknown;
}

export interface Conversations {
  notices: Notice[];
  muted: string[];
  assistant: unknown;
}

export const INBOX_MEMBERS = ['conversations', 'pageAway', 'loadInbox'] as const satisfies readonly (keyof InboxSlice)[];

export class InboxSlice {
  conversations: Conversations = { notices: [], muted: [], assistant: null };
  /** Whether the page is hidden or the window lacks focus; tests replace it. */
  pageAway: () => boolean = () =>
    typeof document !== 'undefined' && (document.hidden || (typeof document.hasFocus === 'function' && !document.hasFocus()));
  private inboxSeq = 0;
  private inboxLoaded = false;

  constructor(
    private readonly app: AppStore,
    private readonly ui: InterfaceApi,
  ) {}

  async loadInbox(): Promise<void> {
    const seq = ++this.inboxSeq;
    let reply: { notices?: unknown; muted?: unknown; assistant?: unknown } | null;
    try {
      reply = (await this.ui.getConversations()) as typeof reply;
    } catch {
      return;
    }
    if (seq !== this.inboxSeq || !Array.isArray(reply?.notices)) return;
    const notices = reply.notices as Notice[];
    const muted = Array.isArray(reply.muted) ? (reply.muted as string[]) : [];
    const key = (n: Notice) => `${n.plugin}:${n.id}`;
    if (this.inboxLoaded) {
      const before = new Set(this.conversations.notices.map(key));
      const fresh = notices.some((n) => !n.read && !muted.includes(n.plugin) && !before.has(key(n)));
      if (fresh && readKey('tovrin.inbox.alerts') === 'on' && this.pageAway()) {
        this.ui.notify({ kind: 'reply' }).catch(() => {});
      }
    }
    const next = { notices, muted, assistant: reply.assistant ?? null };
    // The inbox is asked again after every save; an answer like the one held changes nothing on the page.
    if (this.inboxLoaded && JSON.stringify(next) === JSON.stringify(this.conversations)) return;
    this.inboxLoaded = true;
    this.conversations = next;
    this.app.changed();
  }
}
