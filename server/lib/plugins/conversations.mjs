// Requests to plugins and the inbox of their answers. A mention asks a plugin's interactive computation (its
// mention entry's `run`) about a paragraph: the paragraph is the key, the question waits in the plugin's store under
// "asks/<request id>" ({text, block}), and `conversation.addressedTo` names the plugin while the request is open. A
// view's input is a request run with its id as the key and its text under "asks/<request id>". When the run ends,
// the request is done (or carries the run's error) and a mention's question leaves the store; the blocks the plugin wrote under the paragraph meanwhile are
// replies, and the paragraphs its facts tagged meanwhile are mentions of the person: both become notices.
import { randomUUID } from 'node:crypto';
import { ConversationRecords } from './records.mjs';

const ASSISTANT_KEY = 'assistant';

export class Conversations {
  constructor({ store, records, hub }) {
    this.store = store;
    this.records = records;
    this.hub = hub;
    this.db = new ConversationRecords(store.db);
  }

  /** The requests the listing shows as the plugin's `ui.asks`. */
  asks_of(plugin) {
    return this.db.asks(plugin).map(public_ask);
  }

  /**
   * Opens a mention request (or opens it again on `retry`). A request sent again under its id without `retry` is
   * the same request and is answered as it stands. Answers { request, fresh }.
   */
  mention(plugin, { block, question, request, retry }) {
    const existing = this.db.ask(plugin, request);
    if (existing && (existing.kind !== 'mention' || existing.block !== block)) return { conflict: true };
    if (existing && !retry) return { request: public_ask(existing), fresh: false };
    const at = this.store.now();
    this.db.put_ask({ plugin, id: request, kind: 'mention', block, text: question, seq: this.store.seq(), at });
    this.records.kv_set(plugin, `asks/${request}`, { text: question, block });
    return { request: public_ask(this.db.ask(plugin, request)), fresh: true };
  }

  /** Opens a request of a view's input; its id is made here. */
  view_ask(plugin, view, text) {
    const id = `ask_${randomUUID()}`;
    this.db.put_ask({ plugin, id, kind: 'view', view, text, seq: this.store.seq(), at: this.store.now() });
    this.records.kv_set(plugin, `asks/${id}`, text);
    return public_ask(this.db.ask(plugin, id));
  }

  /** Forgets a request and its text in the plugin's store; answers whether there was one. */
  forget(plugin, id) {
    this.records.kv_set(plugin, `asks/${id}`, null);
    return this.db.drop_ask(plugin, id);
  }

  /** Marks a request finished with an error (it could not be run). */
  fail(plugin, id, error) {
    this.db.finish(plugin, id, this.store.now(), error);
  }

  /** Who a paragraph was written to: the plugin, while a mention of it on the paragraph is open. */
  addressed_to(plugin, block) {
    return this.db.open_on(plugin, block).length > 0 ? { plugin, p: null, by: 'user' } : null;
  }

  /**
   * A plugin's computation ran for `keys` (with the run's error, or null): its open requests among them are done,
   * and what it wrote in answer to a mention becomes notices. Answers whether a request finished.
   */
  ran(plugin, computation, keys, error) {
    let changed = false;
    const at = this.store.now();
    for (const key of keys) {
      const open = this.db.ask(plugin, key);
      if (open && open.done === null && open.kind === 'view') {
        this.db.finish(plugin, key, at, error);
        changed = true;
      }
      for (const ask of this.db.open_on(plugin, key)) {
        this.db.finish(plugin, ask.id, at, error);
        this.records.kv_set(plugin, `asks/${ask.id}`, null);
        changed = true;
        if (error !== null) continue;
        for (const block of this.#replies(plugin, key, ask.seq)) {
          this.db.add_notice({ plugin, id: ask.id, block, kind: 'reply', source: key, at });
        }
        for (const block of this.db.tagged_since(`computation:${computation}@`, ask.at)) {
          this.db.add_notice({ plugin, id: ask.id, block, kind: 'tag', source: key, at });
        }
      }
    }
    return changed;
  }

  // The plugin's live blocks under the paragraph that changed after the request was made.
  #replies(plugin, under, since) {
    return this.store.q.live_children
      .all(under)
      .map((c) => this.store.q.block.get(c.id))
      .filter((b) => b && b.made_by === plugin && b.seq > since)
      .map((b) => b.id);
  }

  /** The inbox: every notice, the muted plugins and the default assistant. */
  inbox() {
    return {
      notices: this.db.notices().map((n) => ({
        plugin: n.plugin,
        id: n.id,
        kind: n.kind,
        block: n.block,
        source: n.source,
        read: n.read === 1,
        at: n.at,
      })),
      muted: this.db.muted(),
      assistant: this.db.setting(ASSISTANT_KEY),
    };
  }

  mark_read(plugin, id) {
    return this.db.mark_read(plugin, id);
  }

  set_muted(plugin, muted) {
    this.db.set_muted(plugin, muted);
  }

  set_assistant(plugin) {
    this.db.put_setting(ASSISTANT_KEY, plugin);
  }

}

function public_ask(a) {
  return {
    id: a.id,
    text: a.text,
    at: a.at,
    done: a.done,
    error: a.error,
    ...(a.kind === 'mention' ? { mention: { block: a.block } } : { view: a.view }),
  };
}
